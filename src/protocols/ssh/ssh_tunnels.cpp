#include "protocols/ssh/ssh_tunnels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "common/timing.h"
#include "common/worker_pool.h"
#include "protocols/ssh/socks5_handshake.h"
#include "protocols/ssh/ssh_connection_impl.h"

namespace {

using Clock = std::chrono::steady_clock;

// A channel is read only when what its client still has to take falls
// below this; then everything libssh holds is taken, so libssh never reopens
// the window over data it still holds.
constexpr size_t LOW_WATER = 64 * 1024;
constexpr size_t DRAIN_CAP = 2 * 1024 * 1024;
constexpr size_t WRITE_STEP = 32 * 1024;
// libssh reads the socket in pieces of this size (MAX_BUF_SIZE).
constexpr std::uint64_t SOCKET_PIECE = 4096;
// What one channel read pulls from the socket at most.
constexpr size_t PUMP_TARGET = 256 * 1024;
// How much of that may be for other channels.
constexpr size_t PUMP_SLACK = 64 * 1024;
// Held for clients, here and in libssh, above which no channel read reads ahead.
constexpr size_t PUMP_HELD_LIMIT = 1024 * 1024;
// Clients of one forward at once; later ones are closed at once.
constexpr size_t MAX_CLIENTS_PER_FORWARD = 1024;
// A SOCKS client must finish its handshake, and a channel must open, within these.
std::chrono::seconds handshake_timeout() {
    return std::chrono::seconds(timing().tunnel_handshake_timeout_s);
}
std::chrono::seconds open_timeout() {
    return std::chrono::seconds(timing().tunnel_open_timeout_s);
}
// Work under the connection's lock per round, so other users are not held up.
constexpr auto LOCK_ROUND_BUDGET = std::chrono::milliseconds(5);

std::string lower_error(int err) {
    std::string text = std::strerror(err);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// A listener on address:port with SO_REUSEADDR, so a port closed a moment ago
// (connections in TIME_WAIT) can be taken again at once. Returns the socket or
// -1 with error set.
int open_listener(const std::string& address, int port, int& bound_port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const std::string host = address.empty() ? "127.0.0.1" : address;
    // Only literal addresses: a name here would need a look-up.
    if (port < 0 || port > 65535 ||
        ::getaddrinfo(host == "localhost" ? "127.0.0.1" : host.c_str(), service.c_str(), &hints,
                      &res) != 0 ||
        !res) {
        error = "not a local address or port";
        return -1;
    }
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = lower_error(errno);
        ::freeaddrinfo(res);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        error = lower_error(errno);
        ::close(fd);
        ::freeaddrinfo(res);
        return -1;
    }
    ::freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    bound_port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

int peer_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The wake-up of the I/O thread; shared with look-up threads that may end
// after the engine.
struct WakeFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeFd() {
        if (fd >= 0) ::close(fd);
    }
    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
    }
};

// The target of a remote forward, looked up off the I/O thread.
struct Lookup {
    std::atomic<bool> done{false};
    int error = 0;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
};

bool look_up(Lookup& lookup, const std::string& host, int port, bool numeric_only) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc == 0 && res) {
        std::memcpy(&lookup.addr, res->ai_addr, res->ai_addrlen);
        lookup.addr_len = res->ai_addrlen;
    }
    if (res) ::freeaddrinfo(res);
    return rc == 0;
}

void start_lookup(std::shared_ptr<Lookup> lookup, std::shared_ptr<WakeFd> wake,
                  const std::string& host, int port) {
    // An address needs no look-up, nor a thread.
    if (look_up(*lookup, host, port, true)) {
        lookup->done = true;
        return;
    }
    std::thread([lookup, wake, host, port] {
        lookup->error = look_up(*lookup, host, port, false) ? 0 : 1;
        lookup->done = true;
        wake->wake();
    }).detach();
}

}  // namespace

std::string tunnel_error_text(const TunnelState& state) {
    if (state.error.empty()) return {};
    const std::string& a = state.plan.bind_address;
    const std::string shown = a.find(':') != std::string::npos ? "[" + a + "]" : a;
    const int port = state.plan.bind_port != 0 ? state.plan.bind_port : state.bound_port;
    return "Tunnel " + shown + ":" + std::to_string(port) + ": " + state.error;
}

// --- the engine -------------------------------------------------------------

struct Forward {
    int id = 0;
    TunnelPlan plan;
    // Guarded by Engine::mutex.
    bool listening = false;
    bool stopped = false;
    int bound_port = 0;
    std::string error;
    // Owned by the I/O thread.
    int listen_fd = -1;
    int last_port = 0;
    enum class Remote { idle, want, listening, failed } remote = Remote::idle;
    size_t round_held = 0;
    size_t cap = SshTunnels::FORWARD_BUFFER_CAP;  // this round's, see forward_cap()
    // Read by any thread.
    std::atomic<int> open{0};
    std::atomic<std::uint64_t> to_server{0};
    std::atomic<std::uint64_t> from_server{0};
    std::atomic<std::uint64_t> buffered{0};
};

struct Client {
    std::shared_ptr<Forward> fwd;
    int fd = -1;
    ssh_channel ch = nullptr;
    enum class Phase { socks, lookup, connecting, opening, open } phase = Phase::opening;
    Socks5Handshake socks;
    std::string target_host;
    int target_port = 0;
    int origin_port = 0;
    std::shared_ptr<Lookup> lookup;
    Clock::time_point deadline{};
    std::string to_channel;  // from the socket
    std::string to_socket;   // from the channel
    size_t to_socket_from = 0;
    size_t in_libssh = 0;  // what libssh held for the channel when last seen
    bool sock_eof = false;  // the client sent its end
    bool eof_sent = false;  // and the server was told
    bool chan_eof = false;  // the server sent its end
    bool dead = false;      // close it now
    size_t to_socket_left() const { return to_socket.size() - to_socket_from; }
};

struct SshTunnels::Engine {
    mutable std::mutex mutex;  // the forwards list and their guarded fields, commands
    std::condition_variable done_cv;
    std::vector<std::shared_ptr<Forward>> forwards;
    int next_id = 1;
    std::deque<std::function<void()>> commands;  // run on the I/O thread
    std::uint64_t commands_queued = 0, commands_done = 0;
    bool closing = false;
    bool thread_ended = false;
    std::shared_ptr<WakeFd> wake = std::make_shared<WakeFd>();

    // Owned by the I/O thread.
    std::shared_ptr<SshConnection> conn;
    std::list<Client> clients;
    std::vector<std::pair<std::shared_ptr<SshConnection>, ssh_channel>> graveyard;
    std::vector<std::shared_ptr<Forward>> cancel_remote;  // to cancel on the server
    std::uint64_t looked_at = 0;
    bool wrote_to_channels = false;

    // Runs fn on the I/O thread and waits until it ran there (a few
    // milliseconds: that thread never waits on the network or a lock).
    void run(std::function<void()> fn) {
        std::unique_lock lock(mutex);
        if (thread_ended) {
            lock.unlock();
            fn();
            return;
        }
        commands.push_back(std::move(fn));
        const auto ticket = ++commands_queued;
        wake->wake();
        done_cv.wait(lock, [&] { return commands_done >= ticket || thread_ended; });
    }

    void loop();
    bool round();
    void take_commands();
    void drop_clients();
    void link_gone();
    void release_channel(Client& c);
    void close_client(Client& c);
    void accept_on(const std::shared_ptr<Forward>& f);
    void socket_io(Client& c, short revents);
    void flush_to_socket(Client& c);
    Clock::time_point next_kernel_check{};
    void channel_round(std::unique_lock<CountingMutex>& lock);
    void channel_io(Client& c, SshConnection::Impl& im, bool& progress);
    void stop_forward(const std::shared_ptr<Forward>& f);
    void listen_forward(const std::shared_ptr<Forward>& f);
    // The link takes new clients and server listeners.
    bool link_up() const { return conn && !detached && conn->is_connected(); }
    bool detached = false;  // detach() on a live link: its last closes are pending
    bool progress = false;
    // What channel reads may still read ahead from the socket in this round,
    // counted from pump_round_start (see channel_io).
    size_t pump_budget = 0;
    bool held_back = false;  // a forward at its cap left data in the socket this round
    std::uint64_t pump_round_start = 0;
};

void SshTunnels::Engine::take_commands() {
    std::deque<std::function<void()>> todo;
    {
        std::lock_guard lock(mutex);
        todo.swap(commands);
    }
    if (todo.empty()) return;
    for (auto& fn : todo) fn();
    std::lock_guard lock(mutex);
    commands_done += todo.size();
    done_cv.notify_all();
}

void SshTunnels::Engine::release_channel(Client& c) {
    if (c.ch) graveyard.emplace_back(conn, c.ch);
    c.ch = nullptr;
}

void SshTunnels::Engine::close_client(Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    release_channel(c);
    c.dead = true;
}

void SshTunnels::Engine::drop_clients() {
    for (auto& c : clients) close_client(c);
}

void SshTunnels::Engine::link_gone() {
    // Clients close, listeners stay, the server's listeners are asked for
    // again on the next link.
    drop_clients();
    for (auto& f : forwards)
        if (f->remote == Forward::Remote::listening) {
            f->remote = Forward::Remote::want;
            std::lock_guard lock(mutex);
            f->listening = false;
        }
}

void SshTunnels::Engine::stop_forward(const std::shared_ptr<Forward>& f) {
    for (auto& c : clients)
        if (c.fwd == f) close_client(c);
    if (f->listen_fd >= 0) ::close(f->listen_fd);
    f->listen_fd = -1;
    if (f->remote == Forward::Remote::listening && link_up()) cancel_remote.push_back(f);
    f->remote = Forward::Remote::idle;
    std::lock_guard lock(mutex);
    f->listening = false;
}

void SshTunnels::Engine::listen_forward(const std::shared_ptr<Forward>& f) {
    {
        // After close() nothing serves a listener: none is made.
        std::lock_guard lock(mutex);
        if (thread_ended) {
            f->error = "tunnels closed";
            return;
        }
    }
    if (f->plan.kind == TunnelKind::remote) {
        f->remote = Forward::Remote::want;
        return;
    }
    int bound = 0;
    std::string error;
    // Port 0 takes any free port the first time, and that same port after a stop.
    const int port = f->plan.bind_port != 0 ? f->plan.bind_port : f->last_port;
    const int fd = open_listener(f->plan.bind_address, port, bound, error);
    f->listen_fd = fd;
    if (fd >= 0) f->last_port = bound;
    std::lock_guard lock(mutex);
    f->listening = fd >= 0;
    f->bound_port = fd >= 0 ? bound : port;
    f->error = error;
}

void SshTunnels::Engine::accept_on(const std::shared_ptr<Forward>& f) {
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(f->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        size_t count = 0;
        for (auto& c : clients) count += c.fwd == f && !c.dead;
        // Without a link, a client is closed at once instead of left waiting.
        if (!link_up() || count >= MAX_CLIENTS_PER_FORWARD) {
            ::close(fd);
            continue;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Client& c = clients.emplace_back();
        c.fwd = f;
        c.fd = fd;
        c.origin_port = peer_port(fd);
        if (f->plan.kind == TunnelKind::dynamic) {
            c.phase = Client::Phase::socks;
            c.deadline = Clock::now() + handshake_timeout();
        } else {
            c.phase = Client::Phase::opening;
            c.target_host = f->plan.target_host;
            c.target_port = f->plan.target_port;
            c.deadline = Clock::now() + open_timeout();
        }
    }
}

void SshTunnels::Engine::socket_io(Client& c, short revents) {
    if (c.dead) return;
    if (revents & (POLLERR | POLLNVAL)) {
        close_client(c);
        return;
    }
    if (c.phase == Client::Phase::connecting) {
        if (!(revents & (POLLOUT | POLLHUP))) return;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            close_client(c);
            return;
        }
        c.phase = Client::Phase::open;
        return;
    }
    if ((revents & (POLLIN | POLLHUP)) && !c.sock_eof) {
        const size_t room = c.phase == Client::Phase::socks
                                ? Socks5Handshake::MAX_GREETING + Socks5Handshake::MAX_REQUEST
                                : SshTunnels::CONNECTION_BUFFER -
                                      std::min(SshTunnels::CONNECTION_BUFFER, c.to_channel.size());
        if (room > 0) {
            char buf[65536];
            const ssize_t n = ::recv(c.fd, buf, std::min(room, sizeof buf), 0);
            if (n == 0) {
                c.sock_eof = true;
                // A SOCKS client that leaves before its request is done.
                if (c.phase == Client::Phase::socks) close_client(c);
            } else if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) close_client(c);
            } else if (c.phase == Client::Phase::socks) {
                const auto step = c.socks.feed(std::string_view(buf, static_cast<size_t>(n)));
                c.to_socket += c.socks.take_output();
                if (step == Socks5Handshake::Step::refuse) {
                    // Sent best effort: a refusal is a few bytes.
                    [[maybe_unused]] auto sent =
                        ::send(c.fd, c.to_socket.data(), c.to_socket.size(), MSG_NOSIGNAL);
                    close_client(c);
                    return;
                }
                if (step == Socks5Handshake::Step::connect) {
                    c.target_host = c.socks.host();
                    c.target_port = c.socks.port();
                    c.to_channel = c.socks.take_leftover();
                    c.phase = Client::Phase::opening;
                    c.deadline = Clock::now() + open_timeout();
                }
            } else {
                c.to_channel.append(buf, static_cast<size_t>(n));
                progress = true;
            }
        }
    }
    if (c.dead) return;
    flush_to_socket(c);
    if (c.dead) return;
    // The server ended and the client has it all.
    if (c.chan_eof && c.to_socket_left() == 0 && c.phase == Client::Phase::open) close_client(c);
}

void SshTunnels::Engine::flush_to_socket(Client& c) {
    if (c.dead || c.fd < 0) return;
    if (c.to_socket_left() > 0 && (c.phase != Client::Phase::connecting)) {
        const ssize_t n = ::send(c.fd, c.to_socket.data() + c.to_socket_from, c.to_socket_left(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.to_socket_from += static_cast<size_t>(n);
            if (c.to_socket_from == c.to_socket.size()) {
                c.to_socket.clear();
                c.to_socket_from = 0;
            }
            progress = true;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            close_client(c);
            return;
        }
    }
}

void SshTunnels::Engine::channel_io(Client& c, SshConnection::Impl& im, bool& moved) {
    ssh_channel ch = c.ch;
    Forward& f = *c.fwd;
    // Client to server, never more than the server's window.
    while (!c.to_channel.empty()) {
        const uint32_t window = ssh_channel_window_size(ch);
        if (window == 0) break;
        const size_t n = std::min<size_t>({c.to_channel.size(), window, WRITE_STEP});
        const int w = ssh_channel_write(ch, c.to_channel.data(), static_cast<uint32_t>(n));
        if (w == SSH_ERROR) {
            im.note_error();
            close_client(c);
            return;
        }
        if (w <= 0) break;
        c.to_channel.erase(0, static_cast<size_t>(w));
        f.to_server += static_cast<std::uint64_t>(w);
        moved = wrote_to_channels = true;
    }
    if (c.sock_eof && c.to_channel.empty() && !c.eof_sent) {
        ssh_channel_send_eof(ch);
        c.eof_sent = true;
    }
    // Server to client: only when the client has taken nearly all, and the
    // forward as a whole holds less than its cap. At the cap, only what
    // libssh already holds moves on (that frees nothing, but reads no more
    // from the socket either).
    const bool at_cap = f.round_held >= f.cap;
    if (c.to_socket_left() < LOW_WATER && !c.chan_eof && (!at_cap || c.in_libssh > 0)) {
        if (c.to_socket_from > 0) {
            c.to_socket.erase(0, c.to_socket_from);
            c.to_socket_from = 0;
        }
        thread_local std::unique_ptr<char[]> scratch(new char[65536]);
        size_t drained = 0;
        int n = 0;
        const std::uint64_t pump_start = im.socket_counter.in_bytes;
        while (drained < DRAIN_CAP) {
            if (at_cap && drained >= c.in_libssh) break;
            const std::uint64_t taken = im.socket_counter.in_bytes;
            // libssh reads the socket only when it holds nothing for the channel.
            const size_t want = at_cap ? std::min<size_t>(65536, c.in_libssh - drained) : 65536;
            n = ssh_channel_read_nonblocking(ch, scratch.get(), static_cast<uint32_t>(want), 0);
            if (n > 0) {
                c.to_socket.append(scratch.get(), static_cast<size_t>(n));
                drained += static_cast<size_t>(n);
                continue;
            }
            if (at_cap) break;
            // Nothing whole for this channel yet. libssh takes at most one
            // piece from the socket per call: a full piece means more waits
            // there, so read on instead of going round the poll for each,
            // while what comes is mostly this channel's: data for others
            // would only wait in libssh until their turn.
            const std::uint64_t pumped = im.socket_counter.in_bytes - pump_start;
            if (n < 0 || im.socket_counter.in_bytes - pump_round_start >= pump_budget ||
                pumped >= PUMP_TARGET || pumped > drained + PUMP_SLACK ||
                im.socket_counter.in_bytes - taken < SOCKET_PIECE)
                break;
        }
        // Taken until libssh had nothing whole left (or the cap).
        f.round_held -= std::min(f.round_held, c.in_libssh);
        c.in_libssh = 0;
        if (drained > 0) {
            f.from_server += drained;
            f.round_held += drained;
            moved = true;
        }
        if (n == SSH_ERROR) {
            im.note_error();
            close_client(c);
            return;
        }
        if (n == SSH_EOF || ssh_channel_is_closed(ch) ||
            (ssh_channel_is_eof(ch) && ssh_channel_poll(ch, 0) <= 0))
            c.chan_eof = true;
        if (c.to_socket.capacity() > 2 * (c.to_socket.size() + LOW_WATER))
            c.to_socket.shrink_to_fit();
    } else if (f.round_held >= f.cap) {
        held_back = true;
    } else {
        // What waits in libssh counts too. Looking may read the socket
        // (when libssh holds nothing for the channel), so a forward at its
        // cap does not look: data for its channels then waits in the
        // kernel and behind the server's window, not in this process.
        const int pending = ssh_channel_poll(ch, 0);
        const size_t now = pending > 0 ? static_cast<size_t>(pending) : 0;
        if (now > c.in_libssh) f.round_held += now - c.in_libssh;
        c.in_libssh = now;
    }
}

void SshTunnels::Engine::channel_round(std::unique_lock<CountingMutex>& /*held*/) {
    SshConnection::Impl& im = conn->impl();
    const auto budget_end = Clock::now() + LOCK_ROUND_BUDGET;
    // Global requests (tcpip-forward and its cancel) are one exchange each,
    // in blocking mode: libssh keeps one global request in flight, and a
    // keepalive sent meanwhile would take its answer.
    auto global_request = [&](auto&& call) {
        im.waiting_since = ssh_steady_seconds();
        int rc = call();
        im.waiting_since = 0;
        return rc;
    };
    for (auto& f : cancel_remote) {
        global_request([&] {
            return ssh_channel_cancel_forward(im.session, f->plan.bind_address.c_str(),
                                              f->bound_port);
        });
    }
    cancel_remote.clear();
    for (auto& f : forwards) {
        if (f->remote != Forward::Remote::want || detached) continue;
        int bound = 0;
        int rc = global_request([&] {
            return ssh_channel_listen_forward(im.session, f->plan.bind_address.c_str(),
                                              f->plan.bind_port, &bound);
        });
        // A failure may have been the answer to an earlier keepalive: ask
        // once more before believing it.
        if (rc != SSH_OK && !im.lost)
            rc = global_request([&] {
                return ssh_channel_listen_forward(im.session, f->plan.bind_address.c_str(),
                                                  f->plan.bind_port, &bound);
            });
        std::lock_guard guard(mutex);
        if (rc == SSH_OK) {
            f->remote = Forward::Remote::listening;
            f->listening = true;
            f->bound_port = f->plan.bind_port != 0 ? f->plan.bind_port : bound;
            f->error.clear();
        } else {
            f->remote = Forward::Remote::failed;
            f->listening = false;
            f->error = im.lost ? "connection lost" : "the server refused to listen";
        }
    }
    ssh_set_blocking(im.session, 0);
    bool any_remote = false;
    for (auto& f : forwards) any_remote = any_remote || f->remote == Forward::Remote::listening;
    if (any_remote) {
        for (int i = 0; i < 16; ++i) {
            int port = 0;
            char* originator = nullptr;
            int originator_port = 0;
            ssh_channel ch =
                ssh_channel_open_forward_port(im.session, 0, &port, &originator, &originator_port);
            if (originator) ssh_string_free_char(originator);
            if (!ch) break;
            ++im.live_channels;  // freed through free_channel_locked like any other
            std::shared_ptr<Forward> owner;
            for (auto& f : forwards)
                if (f->remote == Forward::Remote::listening && f->bound_port == port) owner = f;
            size_t count = 0;
            for (auto& c : clients) count += c.fwd == owner && !c.dead;
            if (!owner || count >= MAX_CLIENTS_PER_FORWARD) {
                ssh_channel_close(ch);
                im.free_channel_locked(ch);
                continue;
            }
            Client& c = clients.emplace_back();
            c.fwd = owner;
            c.ch = ch;
            c.phase = Client::Phase::lookup;
            c.deadline = Clock::now() + open_timeout();
            c.lookup = std::make_shared<Lookup>();
            start_lookup(c.lookup, wake, owner->plan.target_host, owner->plan.target_port);
            progress = true;  // an address is ready for the next round at once
        }
    }
    for (auto& f : forwards) {
        f->round_held = 0;
        size_t open = 0;
        for (auto& c : clients) open += c.fwd == f && !c.dead && c.ch;
        f->cap = SshTunnels::forward_cap(open);
    }
    size_t held_here = 0;
    for (auto& c : clients) {
        c.fwd->round_held += c.to_channel.size() + c.to_socket_left() + c.in_libssh;
        held_here += c.to_socket_left() + c.in_libssh;
    }
    // Reading ahead from the socket pays only while clients take all:
    // otherwise the data would wait in libssh, up to a window per channel.
    pump_budget = held_here < PUMP_HELD_LIMIT ? PUMP_HELD_LIMIT - held_here : 0;
    pump_round_start = im.socket_counter.in_bytes;
    bool moved = false;
    for (auto& c : clients) {
        if (c.dead) continue;
        if (c.phase == Client::Phase::opening) {
            if (!c.ch) {
                c.ch = im.new_channel_locked();
                if (!c.ch) {
                    close_client(c);
                    continue;
                }
            }
            const int rc = ssh_channel_open_forward(c.ch, c.target_host.c_str(), c.target_port,
                                                    "127.0.0.1", c.origin_port);
            const bool socks = c.fwd->plan.kind == TunnelKind::dynamic;
            if (rc == SSH_OK) {
                c.phase = Client::Phase::open;
                if (socks) c.to_socket += Socks5Handshake::reply(Socks5Handshake::succeeded);
                moved = true;
            } else if (rc == SSH_ERROR || Clock::now() >= c.deadline) {
                if (rc == SSH_ERROR) im.note_error();
                if (socks) {
                    const std::string r =
                        Socks5Handshake::reply(Socks5Handshake::connection_refused);
                    [[maybe_unused]] auto sent = ::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL);
                }
                close_client(c);
            }
            continue;
        }
        if (c.phase != Client::Phase::open || !c.ch) continue;
        if (Clock::now() >= budget_end) {
            moved = true;  // come back at once for the rest
            break;
        }
        channel_io(c, im, moved);
    }
    // The channels of closed clients, and a flush of what libssh still has to send.
    for (auto& [owner, ch] : graveyard) {
        if (owner.get() != conn.get()) continue;
        if (!im.lost && !ssh_channel_is_closed(ch)) ssh_channel_close(ch);
        im.free_channel_locked(ch);
        ch = nullptr;
    }
    std::erase_if(graveyard, [](auto& g) { return g.second == nullptr; });
    ssh_blocking_flush(im.session, 0);
    ssh_set_blocking(im.session, 1);
    looked_at = im.mutex.releases() + 1;
    progress = progress || moved;
}

bool SshTunnels::Engine::round() {
    take_commands();
    {
        std::lock_guard lock(mutex);
        if (closing) return false;
    }
    // Each client comes first in turn, since a round's time under the lock is bounded.
    if (clients.size() > 1) clients.splice(clients.end(), clients, clients.begin());
    // A server that went away shows in the kernel's state of the socket at
    // once, before any read of libssh says so; check_link() then marks the
    // link gone for every user.
    if (conn && conn->is_connected() && Clock::now() >= next_kernel_check) {
        next_kernel_check = Clock::now() + std::chrono::milliseconds(100);
        tcp_info info{};
        socklen_t len = sizeof info;
        const int fd = conn->impl().fd;
        if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
            info.tcpi_state != TCP_ESTABLISHED)
            conn->check_link();
    }
    if (conn && !conn->is_connected()) link_gone();
    // Look-ups that finished: connect to the target.
    for (auto& c : clients) {
        if (c.dead || c.phase != Client::Phase::lookup) continue;
        if (!c.lookup->done) continue;
        if (c.lookup->error) {
            close_client(c);
            continue;
        }
        c.fd = ::socket(c.lookup->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&c.lookup->addr),
                                   c.lookup->addr_len) != 0 &&
                         errno != EINPROGRESS)) {
            close_client(c);
            continue;
        }
        int on = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        c.phase = Client::Phase::connecting;
        c.lookup.reset();
    }
    const auto now = Clock::now();
    for (auto& c : clients)
        if (!c.dead && c.phase != Client::Phase::open && now >= c.deadline) close_client(c);

    // Channel work, when the connection's lock is free; a busy lock is tried
    // again in a few milliseconds.
    bool lock_busy = false;
    bool has_channels = false;
    for (auto& c : clients)
        has_channels = has_channels || (!c.dead && (c.ch || c.phase == Client::Phase::opening));
    bool remote_work = !cancel_remote.empty();
    for (auto& f : forwards)
        remote_work = remote_work || f->remote == Forward::Remote::want ||
                      f->remote == Forward::Remote::listening;
    const bool link_alive = conn && conn->is_connected();
    if (link_alive && (has_channels || remote_work || !graveyard.empty())) {
        std::unique_lock lock(conn->impl().mutex, std::try_to_lock);
        if (lock.owns_lock() && conn->is_connected())
            channel_round(lock);
        else
            lock_busy = !lock.owns_lock();
    } else if (!graveyard.empty()) {
        // Channels of an earlier link: free them when its lock is free.
        for (auto& [owner, ch] : graveyard) {
            std::unique_lock lock(owner->impl().mutex, std::try_to_lock);
            if (!lock.owns_lock()) continue;
            owner->impl().free_channel_locked(ch);
            ch = nullptr;
        }
        std::erase_if(graveyard, [](auto& g) { return g.second == nullptr; });
    }
    if (!link_up() && conn) {
        bool left = !cancel_remote.empty() && conn->is_connected();
        for (auto& g : graveyard) left = left || g.first == conn;
        if (!left) {
            // A link lost during this round is settled before it is let go.
            if (!conn->is_connected()) link_gone();
            conn.reset();
            detached = false;
        }
    }
    // What came from the server goes on to the clients now, not a poll later.
    for (auto& c : clients)
        if (c.phase == Client::Phase::open) flush_to_socket(c);
    // Ends that are complete: the server ended and the client has it all.
    for (auto& c : clients)
        if (!c.dead && c.phase == Client::Phase::open && c.chan_eof && c.to_socket_left() == 0)
            close_client(c);

    // Figures for the UI.
    for (auto& f : forwards) {
        int open = 0;
        std::uint64_t held = 0;
        for (auto& c : clients) {
            if (c.fwd != f || c.dead) continue;
            ++open;
            held += c.to_channel.size() + c.to_socket_left();
        }
        f->open = open;
        f->buffered = std::max<std::uint64_t>(held, f->round_held);
    }
    clients.remove_if([](const Client& c) { return c.dead; });

    // Wait for sockets, the link, a command or a deadline.
    std::vector<pollfd> fds;
    std::vector<std::pair<std::shared_ptr<Forward>, Client*>> owners;
    fds.push_back({wake->fd, POLLIN, 0});
    owners.emplace_back(nullptr, nullptr);
    for (auto& f : forwards)
        if (f->listen_fd >= 0) {
            fds.push_back({f->listen_fd, POLLIN, 0});
            owners.emplace_back(f, nullptr);
        }
    int ssh_index = -1;
    Clock::time_point next_deadline = Clock::now() + std::chrono::seconds(1);
    bool channel_clients = false;
    for (auto& c : clients) {
        if (c.fd < 0) {
            if (c.phase == Client::Phase::lookup)
                next_deadline = std::min(next_deadline, c.deadline);
            continue;
        }
        short ev = 0;
        if (c.phase == Client::Phase::connecting)
            ev = POLLOUT;
        else {
            if (!c.sock_eof && (c.phase == Client::Phase::socks ||
                                (c.phase == Client::Phase::open &&
                                 c.to_channel.size() < SshTunnels::CONNECTION_BUFFER)))
                ev |= POLLIN;
            if (c.to_socket_left() > 0) ev |= POLLOUT;
        }
        if (c.phase != Client::Phase::open)
            next_deadline = std::min(next_deadline, c.deadline);
        else
            channel_clients = true;
        fds.push_back({c.fd, ev, 0});
        owners.emplace_back(nullptr, &c);
    }
    if (link_up() && (channel_clients || remote_work)) {
        // Data a forward at its cap leaves in the socket would wake every
        // poll at once: its clients' sockets, or a short time-out, wake us instead.
        short ev = held_back ? 0 : POLLIN;
        if (wrote_to_channels) ev |= POLLOUT;
        fds.push_back({conn->impl().fd, ev, 0});
        owners.emplace_back(nullptr, nullptr);
        ssh_index = static_cast<int>(fds.size()) - 1;
    }
    wrote_to_channels = false;
    int timeout_ms = static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now()).count(),
        0, 1000));
    if (progress)
        timeout_ms = 0;
    else if (lock_busy)
        timeout_ms = std::min(timeout_ms, 5);
    else if (ssh_index >= 0) {
        // Another user of the connection may have read our data into libssh
        // (the socket then shows nothing): look again soon after any use.
        const bool used = conn->impl().mutex.releases() != looked_at;
        timeout_ms = std::min(timeout_ms, used ? 20 : 250);
    }
    bool has_opening = false;
    for (auto& c : clients) has_opening = has_opening || c.phase == Client::Phase::opening;
    if (has_opening || held_back) timeout_ms = std::min(timeout_ms, 20);
    held_back = false;
    if (!graveyard.empty()) timeout_ms = std::min(timeout_ms, 50);
    progress = false;
    ::poll(fds.data(), fds.size(), timeout_ms);
    if (fds[0].revents) wake->drain();
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (owners[i].first)
            accept_on(owners[i].first);
        else if (owners[i].second)
            socket_io(*owners[i].second, fds[i].revents);
    }
    // Sockets with data left to send that poll did not report are tried
    // next round; a channel that finished is noticed there too.
    return true;
}

void SshTunnels::Engine::loop() {
    while (round()) {
    }
    // Closing: every port and channel goes now.
    take_commands();
    for (auto& f : forwards) stop_forward(f);
    drop_clients();
    clients.clear();
    // Never waits for the lock: a busy connection keeps the channels until it ends.
    if (conn && conn->is_connected() && (!graveyard.empty() || !cancel_remote.empty())) {
        std::unique_lock lock(conn->impl().mutex, std::try_to_lock);
        if (lock.owns_lock()) channel_round(lock);
    }
    std::lock_guard lock(mutex);
    thread_ended = true;
    done_cv.notify_all();
}

// --- SshTunnels -----------------------------------------------------------------

SshTunnels::SshTunnels() : engine_(std::make_shared<Engine>()) {
    std::thread([engine = engine_] {
        name_this_thread("ssh-tunnels");
        engine->loop();
    }).detach();
}

SshTunnels::~SshTunnels() {
    close();
}

void SshTunnels::close() {
    {
        std::lock_guard lock(engine_->mutex);
        if (engine_->closing) return;
        engine_->closing = true;
    }
    engine_->wake->wake();
    std::unique_lock lock(engine_->mutex);
    engine_->done_cv.wait(lock, [&] { return engine_->thread_ended; });
}

void SshTunnels::attach(std::shared_ptr<SshConnection> conn) {
    Engine& e = *engine_;
    e.run([&e, conn] {
        e.drop_clients();
        e.conn = conn;
        e.detached = false;
        for (auto& f : e.forwards)
            if (f->plan.kind == TunnelKind::remote && !f->stopped)
                f->remote = Forward::Remote::want;
    });
}

void SshTunnels::detach() {
    Engine& e = *engine_;
    e.run([&e] {
        e.drop_clients();
        for (auto& f : e.forwards)
            if (f->plan.kind == TunnelKind::remote && f->remote != Forward::Remote::idle) {
                // The server's listener goes with the link, or is cancelled.
                if (f->remote == Forward::Remote::listening && e.link_up())
                    e.cancel_remote.push_back(f);
                f->remote = Forward::Remote::want;
                std::lock_guard lock(e.mutex);
                f->listening = false;
            }
        // A link still up gets its cancels and channel closes next round.
        if (!e.link_up())
            e.conn.reset();
        else
            e.detached = true;
    });
}

int SshTunnels::add(const TunnelPlan& plan) {
    Engine& e = *engine_;
    auto f = std::make_shared<Forward>();
    f->plan = plan;
    {
        std::lock_guard lock(e.mutex);
        f->id = e.next_id++;
    }
    e.run([&e, f] {
        {
            std::lock_guard lock(e.mutex);
            e.forwards.push_back(f);
        }
        e.listen_forward(f);
    });
    return f->id;
}

void SshTunnels::stop(int id) {
    Engine& e = *engine_;
    e.run([&e, id] {
        for (auto& f : e.forwards)
            if (f->id == id) {
                e.stop_forward(f);
                std::lock_guard lock(e.mutex);
                f->stopped = true;
            }
    });
}

void SshTunnels::start(int id) {
    Engine& e = *engine_;
    e.run([&e, id] {
        for (auto& f : e.forwards)
            if (f->id == id && f->stopped) {
                {
                    std::lock_guard lock(e.mutex);
                    f->stopped = false;
                }
                e.listen_forward(f);
            }
    });
}

void SshTunnels::remove(int id) {
    Engine& e = *engine_;
    e.run([&e, id] {
        for (auto& f : e.forwards)
            if (f->id == id) e.stop_forward(f);
        std::lock_guard lock(e.mutex);
        std::erase_if(e.forwards, [id](auto& f) { return f->id == id; });
    });
}

std::vector<TunnelState> SshTunnels::states() const {
    std::vector<TunnelState> out;
    std::lock_guard lock(engine_->mutex);
    for (auto& f : engine_->forwards) {
        TunnelState s;
        s.id = f->id;
        s.plan = f->plan;
        s.listening = f->listening;
        s.stopped = f->stopped;
        s.bound_port = f->bound_port;
        s.error = f->error;
        s.open_connections = f->open;
        s.bytes_to_server = f->to_server;
        s.bytes_from_server = f->from_server;
        s.buffered_bytes = f->buffered;
        out.push_back(std::move(s));
    }
    return out;
}
