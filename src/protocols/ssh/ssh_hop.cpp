#include "protocols/ssh/ssh_hop.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "common/worker_pool.h"
#include "protocols/ssh/ssh_connection_impl.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
// Per channel and direction in one round, so one busy transfer does not
// starve the shells beside it.
constexpr size_t kRoundBudget = 1024 * 1024;
// Large enough that the socket pair is not what bounds a transfer.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Tries of one login whose server closed the connection before its banner.
constexpr int kMaxBannerAttempts = 8;
// How long after a login's success its server may still count it as starting.
constexpr auto kCountedOut = std::chrono::milliseconds(8);

// What the connection behind a channel sees of it.
struct ChannelState {
    std::atomic<bool> open{true};
    std::atomic<double> last_data{0};
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct SshHop::Pump {
    std::shared_ptr<SshConnection> conn;
    std::string prefix;
    std::atomic<bool> stop{false};
    std::atomic<bool> dead{false};
    std::atomic<int> channels{0};
    int wake[2] = {-1, -1};

    struct Channel {
        ssh_channel ch = nullptr;
        int sock = -1;  // our end of the socket pair
        std::shared_ptr<ChannelState> state;
        std::string down;  // from the server, not yet written to the socket
        size_t down_off = 0;
        std::string up;  // from the socket, not yet taken by the channel
        size_t up_off = 0;
        bool remote_eof = false;
        bool want_socket = true;  // room in the channel for what the socket holds
        bool done = false;
    };
    std::mutex incoming_mutex;
    std::vector<std::unique_ptr<Channel>> incoming;

    std::mutex check_mutex;
    double last_check = 0;
    bool last_result = true;

    ~Pump() {
        close_fd(wake[0]);
        close_fd(wake[1]);
    }
    void poke() {
        const char c = 1;
        if (wake[1] >= 0) [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }
    void run();
    bool move(SshConnection::Impl& im, Channel& c, std::vector<char>& buf);
};

// One round for one channel, under the hop's lock in non-blocking mode.
// True when any byte moved.
bool SshHop::Pump::move(SshConnection::Impl& im, Channel& c, std::vector<char>& buf) {
    bool moved = false;
    // Server to the connection behind.
    for (size_t budget = kRoundBudget; budget > 0;) {
        if (c.down_off == c.down.size()) {
            c.down.clear();
            c.down_off = 0;
            if (c.remote_eof) break;
            const int n = ssh_channel_read_nonblocking(c.ch, buf.data(), kChunk, 0);
            if (n > 0) {
                c.down.assign(buf.data(), static_cast<size_t>(n));
            } else if (n == SSH_ERROR) {
                im.note_error();
                c.done = true;
                return moved;
            } else {
                if (n == SSH_EOF || ssh_channel_is_eof(c.ch) || ssh_channel_is_closed(c.ch))
                    c.remote_eof = true;
                break;
            }
        }
        const ssize_t w = ::send(c.sock, c.down.data() + c.down_off, c.down.size() - c.down_off,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            c.down_off += static_cast<size_t>(w);
            budget -= std::min(budget, static_cast<size_t>(w));
            c.state->last_data = ssh_steady_seconds();
            moved = true;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        } else {
            c.done = true;  // the connection behind has gone
            return moved;
        }
    }
    if (c.remote_eof && c.down_off == c.down.size()) {
        // The server's side ended: closing the socket tells the connection behind.
        c.done = true;
        return moved;
    }
    // The connection behind to the server.
    for (size_t budget = kRoundBudget; budget > 0;) {
        if (c.up_off == c.up.size()) {
            c.up.clear();
            c.up_off = 0;
            const ssize_t r = ::recv(c.sock, buf.data(), kChunk, MSG_DONTWAIT);
            if (r > 0) {
                c.up.assign(buf.data(), static_cast<size_t>(r));
            } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                break;
            } else {
                c.done = true;  // closed by the connection behind
                return moved;
            }
        }
        const uint32_t window = ssh_channel_window_size(c.ch);
        if (window == 0) break;
        const size_t want = std::min<size_t>(c.up.size() - c.up_off, window);
        const int k = ssh_channel_write(c.ch, c.up.data() + c.up_off, static_cast<uint32_t>(want));
        if (k == SSH_ERROR) {
            im.note_error();
            c.done = true;
            return moved;
        }
        if (k <= 0) break;
        c.up_off += static_cast<size_t>(k);
        budget -= std::min(budget, static_cast<size_t>(k));
        moved = true;
        // The hop's socket is full: let it drain before taking more.
        if (ssh_get_poll_flags(im.session) & SSH_WRITE_PENDING) break;
    }
    c.want_socket = c.up_off == c.up.size() && ssh_channel_window_size(c.ch) > 0;
    return moved;
}

void SshHop::Pump::run() {
    name_this_thread("ssh-jump");
    SshConnection::Impl& im = conn->impl();
    std::vector<std::unique_ptr<Channel>> chans;
    std::vector<char> buf(kChunk);
    std::vector<pollfd> fds;
    const bool tcp = !im.transport;
    auto release = [&](Channel& c) {
        c.state->open = false;
        close_fd(c.sock);
        channels.fetch_sub(1);
    };
    for (;;) {
        {
            std::lock_guard lock(incoming_mutex);
            for (auto& c : incoming) chans.push_back(std::move(c));
            incoming.clear();
        }
        if (stop) break;
        bool gone = false;
        bool moved = false;
        int flags = 0;
        std::uint64_t looked_at;
        {
            std::lock_guard lock(im.mutex);
            if (im.closed || im.lost) {
                gone = true;
            } else {
                ssh_set_blocking(im.session, 0);
                for (auto& c : chans)
                    if (!c->done) moved |= move(im, *c, buf);
                flags = ssh_get_poll_flags(im.session);
                ssh_set_blocking(im.session, 1);
                if (!ssh_is_connected(im.session)) im.mark_lost();
                gone = im.lost;
            }
            for (auto& c : chans)
                if ((c->done || gone) && c->ch) {
                    if (!gone && !ssh_channel_is_closed(c->ch)) ssh_channel_close(c->ch);
                    im.free_channel_locked(c->ch);
                    c->ch = nullptr;
                }
            looked_at = im.mutex.releases() + 1;  // counting this lock's release
        }
        std::erase_if(chans, [&](const std::unique_ptr<Channel>& c) {
            if (!c->done && !gone) return false;
            release(*c);
            return true;
        });
        if (gone) {
            // Every connection behind sees its link end now.
            std::lock_guard lock(incoming_mutex);
            dead = true;
            for (auto& c : incoming) {
                {
                    std::lock_guard conn_lock(im.mutex);
                    im.free_channel_locked(c->ch);
                }
                release(*c);
            }
            incoming.clear();
            return;
        }
        // The hop's server sends small packets with Nagle on (sshd turns it
        // off for interactive sessions only): acknowledging at once keeps
        // each answer from waiting for our delayed ACK.
        if (tcp) {
            const int on = 1;
            ::setsockopt(im.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        }
        if (moved) continue;

        // The hop's socket is worth reading only while some channel can take
        // what comes (or waits for window to send): otherwise its unread
        // bytes would wake this loop at once, again and again, until the
        // connection behind a full channel reads.
        bool want_hop = chans.empty();
        for (auto& c : chans)
            want_hop |= c->down_off == c->down.size() || c->up_off < c->up.size();
        fds.clear();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({im.fd,
                       static_cast<short>((want_hop ? POLLIN : 0) |
                                          ((flags & SSH_WRITE_PENDING) ? POLLOUT : 0)),
                       0});
        for (auto& c : chans) {
            short events = 0;
            if (c->down_off < c->down.size()) events |= POLLOUT;
            if (c->want_socket) events |= POLLIN;
            fds.push_back({c->sock, events, 0});
        }
        // Another user of the hop (keepalive, link check, a channel being
        // opened) may have read our data into libssh's buffers, which the
        // socket then no longer shows: look again soon.
        const int timeout = im.mutex.releases() != looked_at ? 5 : 500;
        ::poll(fds.data(), fds.size(), timeout);
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
    }
    // The last connection behind has gone: close what is left and the hop.
    {
        std::lock_guard lock(im.mutex);
        for (auto& c : chans)
            if (c->ch) {
                if (!im.closed && !im.lost && !ssh_channel_is_closed(c->ch))
                    ssh_channel_close(c->ch);
                im.free_channel_locked(c->ch);
                c->ch = nullptr;
            }
    }
    for (auto& c : chans) release(*c);
    conn->disconnect();
}

std::shared_ptr<SshHop> SshHop::start(std::shared_ptr<SshConnection> conn,
                                      const SshConnectOptions& options) {
    std::shared_ptr<SshHop> hop(new SshHop());
    hop->prefix_ = error_prefix(options);
    auto pump = std::make_shared<Pump>();
    pump->conn = std::move(conn);
    pump->prefix = hop->prefix_;
    if (::pipe2(pump->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw SshError(hop->prefix_ + "Could not start its channel thread.");
    pump->conn->set_keepalive(timing().keepalive_s);
    hop->pump_ = pump;
    std::thread([pump] { pump->run(); }).detach();
    return hop;
}

SshHop::~SshHop() {
    // The thread closes the hop on its own; nothing here waits on the network.
    pump_->stop = true;
    pump_->poke();
}

std::string SshHop::error_prefix(const SshConnectOptions& o) {
    const std::string label =
        o.label.empty() ? (o.user.empty() ? "" : o.user + "@") + o.host + ":" + std::to_string(o.port)
                        : o.label;
    return "Jump host " + label + " (" + o.host + ":" + std::to_string(o.port) + "): ";
}

SshHop::HandshakeSlot::HandshakeSlot(std::shared_ptr<SshHop> hop, std::string server,
                                     std::chrono::steady_clock::time_point deadline)
    : hop_(std::move(hop)), server_(std::move(server)) {
    std::unique_lock lock(hop_->handshake_mutex_);
    auto& entry = hop_->servers_[server_];
    if (!entry) entry = std::make_unique<ServerGate>();
    ServerGate& gate = *entry;
    ++gate.waiting;
    for (;;) {
        const auto now = SshClock::now();
        std::erase_if(gate.cooling, [&](SshClock::time_point t) { return t <= now; });
        if (gate.running + static_cast<int>(gate.cooling.size()) < gate.limit &&
            hop_->handshakes_ < MAX_HANDSHAKES)
            break;
        if (now >= deadline) {
            --gate.waiting;
            throw SshError(hop_->prefix_ + "too many logins behind it under way; timed out.");
        }
        auto until = deadline;
        for (auto t : gate.cooling) until = std::min(until, t);
        gate.freed.wait_until(lock, until);
    }
    --gate.waiting;
    gate.peak = std::max(gate.peak, ++gate.running);
    hop_->peak_handshakes_ = std::max(hop_->peak_handshakes_, ++hop_->handshakes_);
}

SshHop::HandshakeSlot::~HandshakeSlot() {
    std::lock_guard lock(hop_->handshake_mutex_);
    ServerGate& gate = *hop_->servers_.at(server_);
    --gate.running;
    // sshd counts a login out a moment after the client saw it succeed (once
    // its logged-in side has taken over): the place stays taken that long.
    if (succeeded_) gate.cooling.push_back(SshClock::now() + kCountedOut);
    // While the hop's bound was reached, a waiter for any server may be next.
    if (hop_->handshakes_-- == MAX_HANDSHAKES) {
        for (auto& [name, other] : hop_->servers_) other->freed.notify_all();
    } else {
        gate.freed.notify_one();
    }
}

void SshHop::HandshakeSlot::succeeded() {
    std::lock_guard lock(hop_->handshake_mutex_);
    succeeded_ = true;
    ServerGate& gate = *hop_->servers_.at(server_);
    if (gate.limit < MAX_HANDSHAKES_PER_SERVER) {
        ++gate.limit;
        gate.freed.notify_one();
    }
}

void SshHop::HandshakeSlot::dropped() {
    std::lock_guard lock(hop_->handshake_mutex_);
    ServerGate& gate = *hop_->servers_.at(server_);
    gate.limit = std::max(1, std::min(gate.limit, gate.running) / 2);
}

int SshHop::peak_handshakes() const {
    std::lock_guard lock(handshake_mutex_);
    return peak_handshakes_;
}

int SshHop::peak_handshakes(const std::string& server) const {
    std::lock_guard lock(handshake_mutex_);
    const auto it = servers_.find(server);
    return it == servers_.end() ? 0 : it->second->peak;
}

namespace {

// "host:port" as the hop reaches it: the servers that logins wait for.
std::string server_name(const std::string& host, int port) {
    std::string name = host;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
           std::to_string(port);
}

}  // namespace

std::shared_ptr<SshConnection> SshHop::login_behind(const SshConnectOptions& o,
                                                    const SshPrompts& prompts,
                                                    const std::string& jump_label,
                                                    const std::string& login_prefix) {
    if (o.host.empty()) throw SshError(login_prefix + "No host given.");
    const auto step = std::chrono::seconds(o.timeout_s > 0 ? o.timeout_s : 10);
    // A queue of logins behind a busy hop moves on quickly; each login then
    // gets its own full time.
    const auto queue_deadline = SshClock::now() + 6 * step;
    const std::string server = server_name(o.host, o.port);
    std::minstd_rand jitter(static_cast<unsigned>(
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
        static_cast<std::size_t>(SshClock::now().time_since_epoch().count())));
    for (int attempt = 1;; ++attempt) {
        HandshakeSlot slot(shared_from_this(), server, queue_deadline);
        Forward fwd = open_forward(o.host, o.port, SshClock::now() + step);
        std::shared_ptr<SshConnection> conn;
        try {
            conn = SshConnection::connect_over(o, prompts, fwd.fd, std::move(fwd.transport),
                                               jump_label);
        } catch (const SshClosedBeforeBanner& e) {
            slot.dropped();
            // 50 ms doubling to a second, spread so that the dropped ones do
            // not come back together.
            const auto pause = std::chrono::milliseconds(
                std::min(1000, 50 << std::min(attempt - 1, 5)) * (50 + jitter() % 100) / 100);
            if (attempt >= kMaxBannerAttempts || SshClock::now() + pause >= queue_deadline)
                throw SshError(login_prefix + e.what() + " (closed before its banner " +
                               std::to_string(attempt) +
                               " times: the server refuses new logins for now)");
            std::this_thread::sleep_for(pause);
            continue;
        } catch (const SshError& e) {
            if (login_prefix.empty()) throw;
            throw SshError(login_prefix + e.what());
        }
        slot.succeeded();
        return conn;
    }
}

bool SshHop::is_connected() const {
    return !pump_->dead && pump_->conn->is_connected();
}

int SshHop::open_channels() const {
    return pump_->channels;
}

int SshHop::depth() const {
    return pump_->conn->jump_count();
}

bool SshHop::check_link() {
    std::lock_guard lock(pump_->check_mutex);
    const double now = ssh_steady_seconds();
    if (now - pump_->last_check >= 1.0 || !pump_->last_result) {
        pump_->last_check = now;
        pump_->last_result = pump_->conn->check_link();
    }
    return pump_->last_result && !pump_->dead;
}

namespace {

// The link of a connection behind the hop.
struct HopTransport : SshTransport {
    std::shared_ptr<SshHop> hop;  // lives as long as a connection runs through it
    std::shared_ptr<ChannelState> state;
    bool up() override { return state->open && hop->check_link(); }
    double last_data() const override { return state->last_data; }
    int jump_count() const override { return hop->depth() + 1; }
};

}  // namespace

SshHop::Forward SshHop::open_forward(const std::string& host, int port,
                                     std::chrono::steady_clock::time_point deadline) {
    if (pump_->dead) throw SshError(prefix_ + "Connection lost.");
    SshConnection::Impl& im = pump_->conn->impl();
    ssh_channel ch;
    {
        std::lock_guard lock(im.mutex);
        try {
            im.require_usable();
        } catch (const SshError& e) {
            throw SshError(prefix_ + e.what());
        }
        ch = im.new_channel_locked();
        if (!ch) throw SshError(prefix_ + "Could not open a channel: " + im.note_error());
    }
    auto pump = std::make_unique<Pump::Channel>();
    pump->ch = ch;
    int sv[2] = {-1, -1};
    try {
        const std::string target =
            (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
            std::to_string(port);
        const std::string what = "Could not open a channel to " + target;
        for (;;) {
            int rc;
            std::string error;
            std::uint64_t looked_at;
            {
                std::lock_guard lock(im.mutex);
                im.require_usable();
                ssh_set_blocking(im.session, 0);
                rc = ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
                ssh_set_blocking(im.session, 1);
                if (rc == SSH_ERROR) error = im.note_error();
                looked_at = im.mutex.releases() + 1;  // counting this lock's release
            }
            if (rc == SSH_OK) break;
            if (rc != SSH_AGAIN) throw SshError(what + ": " + error);
            if (SshClock::now() >= deadline) throw SshError(what + ": timed out");
            // The hop's thread reads its socket too and may take the answer
            // into libssh's buffers, which the socket then no longer shows:
            // once it has had the lock, look again soon.
            for (int waited = 0; waited < 20 && im.mutex.releases() == looked_at; waited += 2) {
                pollfd p{im.fd, POLLIN, 0};
                if (::poll(&p, 1, 2) > 0) break;
            }
        }
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw SshError("Could not open a channel: no socket pair.");
    } catch (const SshError& e) {
        std::lock_guard lock(im.mutex);
        im.free_channel_locked(ch);
        throw SshError(prefix_ + e.what());
    }
    for (int fd : sv) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    auto state = std::make_shared<ChannelState>();
    state->last_data = ssh_steady_seconds();
    pump->sock = sv[0];
    pump->state = state;
    {
        std::lock_guard lock(pump_->incoming_mutex);
        if (pump_->dead) {
            // The hop went while the channel opened; nothing would serve it.
            std::lock_guard conn_lock(im.mutex);
            im.free_channel_locked(ch);
            close_fd(sv[0]);
            close_fd(sv[1]);
            throw SshError(prefix_ + "Connection lost.");
        }
        pump_->channels.fetch_add(1);
        pump_->incoming.push_back(std::move(pump));
    }
    pump_->poke();
    auto transport = std::make_shared<HopTransport>();
    transport->hop = shared_from_this();
    transport->state = std::move(state);
    return Forward{sv[1], std::move(transport)};
}
