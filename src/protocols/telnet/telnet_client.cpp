#include "protocols/telnet/telnet_client.h"

#include <cstddef>
// libtelnet.h needs size_t before it is included.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libtelnet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace telnet {

namespace {

// A line terminal needs nothing beyond the peer's echo and suppress-go-ahead;
// every other option the peer asks for is refused by the library.
const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};
// A full terminal also tells its type and its size.
const telnet_telopt_t kFullTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

// A name for TTYPE: printable ASCII only, at most 40 characters (RFC 1091).
std::string clean_type(const std::string& type) {
    std::string out;
    for (const char c : type)
        if (c > 0x20 && c < 0x7f && out.size() < 40) out += c;
    return out;
}

std::string errno_text(int e) {
    return std::strerror(e);
}

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so 0.9 ms left counts as 0. Never negative, because poll
// would take that as waiting without limit.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

struct TelnetClient::State {
    int fd = -1;
    telnet_t* tn = nullptr;
    std::string pending;     // decoded payload not yet handed out
    std::string out;         // bytes waiting to be sent, oldest first
    bool out_full = false;   // a send did not fit into out
    std::string end_reason;  // why this side ended the connection
    bool eof = false;
    bool data_seen = false;      // payload has come since open()
    bool echo_withheld = false;  // see TelnetClient::echo_withheld
    std::string terminal_type;   // empty: TTYPE and NAWS refused
    bool naws_on = false;        // the peer agreed to NAWS
    bool naws_offered = false;   // we asked for it ourselves
    int cols = 80, rows = 24;    // the size NAWS tells

    void send_naws() {
        if (!tn || !naws_on) return;
        const char size[4] = {static_cast<char>(cols >> 8), static_cast<char>(cols & 0xff),
                              static_cast<char>(rows >> 8), static_cast<char>(rows & 0xff)};
        // telnet_subnegotiation doubles an IAC among the size bytes.
        telnet_subnegotiation(tn, TELNET_TELOPT_NAWS, size, sizeof size);
    }

    void send_raw(const char* data, size_t size) {
        if (out_full || fd < 0) return;
        if (out.size() + size > MAX_SEND_BUFFER) {
            out_full = true;
            return;
        }
        out.append(data, size);
    }

    // Writes what the socket takes now and never waits for more; gives the
    // socket's failure, if any.
    std::string flush() {
        if (fd < 0) return "not connected";
        size_t done = 0;
        std::string error;
        while (done < out.size()) {
            ssize_t n =
                ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            error = n < 0 ? errno_text(errno) : "nothing sent";
            break;
        }
        out.erase(0, done);
        return error;
    }

    // A peer that does not read while we must answer it: the connection ends.
    bool end_if_full() {
        if (!out_full) return false;
        shut();
        end_reason = SEND_BUFFER_FULL;
        return true;
    }

    static void handler(telnet_t*, telnet_event_t* ev, void* user) {
        auto* self = static_cast<State*>(user);
        switch (ev->type) {
            case TELNET_EV_DATA:
                self->pending.append(ev->data.buffer, ev->data.size);
                if (ev->data.size > 0) self->data_seen = true;
                break;
            case TELNET_EV_WILL:
                if (ev->neg.telopt == TELNET_TELOPT_ECHO) self->echo_withheld = self->data_seen;
                break;
            case TELNET_EV_DO:
                // Each agreement costs one size report: a peer that asks over
                // and over fills the bounded send buffer and is closed.
                if (ev->neg.telopt == TELNET_TELOPT_NAWS) {
                    self->naws_on = true;
                    self->send_naws();
                }
                break;
            case TELNET_EV_DONT:
                if (ev->neg.telopt == TELNET_TELOPT_NAWS) self->naws_on = false;
                break;
            case TELNET_EV_TTYPE:
                if (ev->ttype.cmd == TELNET_TTYPE_SEND && !self->terminal_type.empty())
                    telnet_ttype_is(self->tn, self->terminal_type.c_str());
                break;
            case TELNET_EV_WONT:
                if (ev->neg.telopt == TELNET_TELOPT_ECHO) self->echo_withheld = false;
                break;
            case TELNET_EV_SEND:
                self->send_raw(ev->data.buffer, ev->data.size);
                break;
            default:
                break;  // negotiation is answered by the option table
        }
    }

    void shut() {
        if (tn) {
            telnet_free(tn);
            tn = nullptr;
        }
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            fd = -1;
        }
        out.clear();
        out.shrink_to_fit();
    }
};

TelnetClient::TelnetClient() : st_(std::make_unique<State>()) {}

TelnetClient::~TelnetClient() {
    close();
}

void TelnetClient::open(const std::string& host, int port, int timeout_s) {
    if (host.empty()) throw TelnetError("no host given");
    if (port <= 0 || port > 65535) throw TelnetError("invalid port " + std::to_string(port));
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) throw TelnetError(gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

    std::string last_error = "no address";
    int fd = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      ai->ai_protocol);
        if (fd < 0) {
            last_error = errno_text(errno);
            continue;
        }
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int pr = ::poll(&p, 1, ms_left(deadline));
            if (pr == 0) {
                last_error = "timed out";
                ::close(fd);
                fd = -1;
                break;  // the time-out covers the whole attempt
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r == 0) break;
        last_error = errno_text(errno);
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) throw TelnetError(last_error);

    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::lock_guard lock(mutex_);
    st_->shut();
    st_->fd = fd;
    st_->eof = false;
    st_->pending.clear();
    st_->out_full = false;
    st_->end_reason.clear();
    st_->data_seen = false;
    st_->echo_withheld = false;
    st_->naws_on = false;
    st_->naws_offered = false;
    st_->tn = telnet_init(st_->terminal_type.empty() ? kTelopts : kFullTelopts, &State::handler, 0,
                          st_.get());
    if (!st_->tn) {
        st_->shut();
        throw TelnetError("cannot set up the Telnet protocol state");
    }
}

ReadResult TelnetClient::read_very_eager() {
    std::lock_guard lock(mutex_);
    State& s = *st_;
    ReadResult out;
    if (s.fd < 0) {
        out.data.swap(s.pending);
        out.end_of_stream = out.data.empty();
        if (out.end_of_stream) out.end_reason = s.end_reason;
        return out;
    }
    char buf[8192];
    std::string error;
    // Answers queued earlier go out as far as the peer takes them; a failed
    // socket shows in recv below.
    s.flush();
    // A peer that sends faster than we read must not keep one call going for
    // ever; what is left waits in the socket for the next call.
    size_t taken = 0;
    while (!s.eof && taken < MAX_READ_PER_CALL) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            telnet_recv(s.tn, buf, static_cast<size_t>(n));
            if (s.end_if_full()) break;
            s.flush();
            continue;
        }
        if (n == 0) {
            s.eof = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // A reset connection is as gone as a closed one.
        if (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE) {
            s.eof = true;
            break;
        }
        error = errno_text(errno);
        break;
    }
    out.data.swap(s.pending);
    if (s.fd < 0) {
        // Ended here: the data already taken is handed out first.
        out.end_of_stream = out.data.empty();
        if (out.end_of_stream) out.end_reason = s.end_reason;
        return out;
    }
    out.end_of_stream = s.eof && out.data.empty();
    if (!error.empty() && out.data.empty()) throw TelnetError(error);
    return out;
}

void TelnetClient::write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    State& s = *st_;
    if (s.fd < 0 || !s.tn) throw TelnetError(s.end_reason.empty() ? "not connected" : s.end_reason);
    // Room first: what the peer has taken since the last call leaves.
    std::string error = s.flush();
    if (error.empty()) {
        telnet_send(s.tn, bytes.data(), bytes.size());
        if (s.end_if_full()) throw TelnetError(SEND_BUFFER_FULL);
        error = s.flush();
    }
    if (!error.empty()) throw TelnetError(error);
}

void TelnetClient::set_terminal_type(std::string type) {
    std::lock_guard lock(mutex_);
    st_->terminal_type = clean_type(type);
}

void TelnetClient::set_window_size(int cols, int rows) {
    std::lock_guard lock(mutex_);
    State& s = *st_;
    s.cols = std::clamp(cols, 1, 65535);
    s.rows = std::clamp(rows, 1, 65535);
    if (s.fd < 0 || !s.tn) return;
    if (s.naws_on) {
        s.send_naws();
    } else if (!s.naws_offered && s.terminal_type.empty()) {
        s.naws_offered = true;
        telnet_negotiate(s.tn, TELNET_WILL, TELNET_TELOPT_NAWS);
    } else {
        return;
    }
    // Sent as far as the socket takes it now; a full buffer ends the
    // connection, which the next read reports.
    if (!s.end_if_full()) s.flush();
}

std::string TelnetClient::nvt_keys(std::string_view keys) {
    std::string out;
    out.reserve(keys.size() + 4);
    for (size_t i = 0; i < keys.size(); ++i) {
        out += keys[i];
        if (keys[i] == '\r' && (i + 1 == keys.size() || keys[i + 1] != '\n')) out += '\0';
    }
    return out;
}

void TelnetClient::close() {
    std::lock_guard lock(mutex_);
    st_->shut();
}

bool TelnetClient::is_open() const {
    std::lock_guard lock(mutex_);
    // After the peer's end of stream the descriptor stays held until close() or the next open(),
    // yet this already answers false.
    return st_->fd >= 0 && !st_->eof;
}

bool TelnetClient::echo_withheld() const {
    std::lock_guard lock(mutex_);
    return st_->echo_withheld;
}

}  // namespace telnet
