#include "protocols/ssh/ssh_connection.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive is declared only here
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/openssl_exit.h"
#include "common/paths.h"
#include "common/timing.h"
#include "common/worker_pool.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection_impl.h"
#include "protocols/ssh/ssh_hop.h"
#include "protocols/ssh/ssh_hop_pool.h"
#include "protocols/ssh/ssh_shell.h"

namespace {

// Before libssh first starts OpenSSL (see openssl_exit.h).
[[maybe_unused]] const bool openssl_kept = keep_openssl_state_at_exit();

std::string host_port(const std::string& host, int port) {
    if (port == 22) return host;
    return "[" + host + "]:" + std::to_string(port);
}

// TCP keepalive and a user timeout: a cut cable ends the socket by itself
// once sent data stays unacknowledged for the silent-link time.
void tune_socket(int fd) {
    if (fd < 0) return;
    int on = 1;
    int idle = std::max(1, timing().keepalive_s);
    int interval = std::max(1, timing().silent_link_timeout_s / 3);
    int count = 3;
    unsigned user_timeout_ms =
        static_cast<unsigned>(std::max(1, timing().silent_link_timeout_s)) * 1000u;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

struct KeyGuard {
    ssh_key key = nullptr;
    ~KeyGuard() {
        if (key) ssh_key_free(key);
    }
};

// Answers a keyboard-interactive login with the password, for servers that
// offer only that form of password login.
int kbdint_with_password(ssh_session s, const std::string& password) {
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO && round < 5; ++round) {
        int prompts = ssh_userauth_kbdint_getnprompts(s);
        for (int i = 0; i < prompts; ++i) {
            char echo = 0;
            ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
            // Only hidden prompts get the password; others get an empty answer.
            ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i),
                                          echo ? "" : password.c_str());
        }
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    return rc;
}

}  // namespace

double ssh_steady_seconds() {
    return std::chrono::duration<double>(SshClock::now().time_since_epoch()).count();
}

std::string ssh_hex_fingerprint(const unsigned char* data, size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        if (i) out += ':';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

// --- Impl -------------------------------------------------------------------

void SshConnection::Impl::require_usable() const {
    if (closed) throw SshError("Not connected.");
    if (lost) throw SshError("Connection lost.");
}

void SshConnection::Impl::mark_lost() {
    if (!lost.exchange(true) && fd >= 0) {
        // Wakes any exchange still waiting on the dead socket.
        ::shutdown(fd, SHUT_RDWR);
    }
}

std::string SshConnection::Impl::note_error() {
    std::string text = ssh_get_error(session);
    if (!ssh_is_connected(session)) mark_lost();
    return text;
}

ssh_channel SshConnection::Impl::new_channel_locked() {
    ssh_channel ch = ssh_channel_new(session);
    if (ch) ++live_channels;
    return ch;
}

void SshConnection::Impl::free_channel_locked(ssh_channel ch) {
    if (!ch) return;
    if (!session_disconnected) ssh_channel_free(ch);
    --live_channels;
}

bool SshConnection::Impl::try_lock_within(std::unique_lock<CountingMutex>& lock, int ms) {
    const auto end = SshClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (lock.try_lock()) return true;
        if (SshClock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void SshConnection::Impl::wait_readable(int ms) const {
    if (fd < 0 || closed || lost) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, ms);
}

void SshConnection::Impl::wait_for_progress(std::uint64_t looked_at, int ms) const {
    const auto until = SshClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - SshClock::now())
                              .count();
        if (left <= 0 || mutex.releases() != looked_at) return;
        if (fd < 0 || closed || lost) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 2)));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 2))) > 0) return;
    }
}

void SshConnection::Impl::send_probe_locked() {
    if (closed || lost || !session) return;
    const double now = ssh_steady_seconds();
    // The first call settles an earlier request whose answer is already
    // here (libssh keeps one request in flight and then sends nothing); the
    // second sends a new one.
    ssh_set_blocking(session, 0);
    ssh_send_keepalive(session);
    ssh_send_keepalive(session);
    ssh_set_blocking(session, 1);
    last_keepalive = now;
    if (!ssh_is_connected(session)) {
        mark_lost();
        return;
    }
    std::lock_guard plock(probe_mutex);
    if (probe_pending_since == 0) probe_pending_since = now;
}

// --- SshConnection ------------------------------------------------------------

SshConnection::SshConnection() : impl_(std::make_unique<Impl>()) {}

SshConnection::~SshConnection() {
    impl_->keepalive_interval_s = 0;
    std::lock_guard lock(impl_->mutex);
    if (impl_->session) {
        if (!impl_->session_disconnected && !impl_->lost) ssh_disconnect(impl_->session);
        ssh_free(impl_->session);
        impl_->session = nullptr;
    }
    if (impl_->fd >= 0) ::close(impl_->fd);
}

std::shared_ptr<SshConnection> SshConnection::connect(const SshConnectOptions& o,
                                                      const HostKeyPrompt& prompt) {
    return connect(o, prompt, {});
}

std::shared_ptr<SshConnection> SshConnection::connect(const SshConnectOptions& o,
                                                      const HostKeyPrompt& prompt,
                                                      const KeyPassphrasePrompt& passphrase) {
    const SshPrompts prompts{prompt, passphrase};
    if (o.via.empty()) return connect_over(o, prompts, -1, nullptr, {});
    if (o.host.empty()) throw SshError("No host given.");
    const auto hop = SshHopPool::shared().acquire(o.via, prompts);
    return hop->login_behind(o, prompts, {}, {});
}

namespace {

// Loads the private key of method key, asking for its passphrase when the
// key is encrypted and none was given.
struct PassphraseAsk {
    const KeyPassphrasePrompt* prompt;
    KeyPassphraseRequest request;
    bool asked = false;
    bool refused = false;
    std::string answer;  // what the prompt gave, for a second load of the same key
};

int ask_passphrase(const char* /*prompt*/, char* buf, size_t len, int /*echo*/, int /*verify*/,
                   void* userdata) {
    auto* ask = static_cast<PassphraseAsk*>(userdata);
    if (ask->asked || !ask->prompt || !*ask->prompt || len == 0) return -1;
    ask->asked = true;
    const std::optional<std::string> answer = (*ask->prompt)(ask->request);
    if (!answer || answer->size() + 1 > len) {
        ask->refused = !answer;
        return -1;
    }
    std::memcpy(buf, answer->data(), answer->size());
    buf[answer->size()] = '\0';
    ask->answer = *answer;
    return 0;
}

ssh_key load_private_key(const SshConnectOptions& o, const SshPrompts& prompts,
                         const std::string& jump_label, std::string* asked_passphrase) {
    if (o.key_path.empty()) throw SshError("No private key file given.");
    if (::access(o.key_path.c_str(), R_OK) != 0)
        throw SshError("Private key file not found or not readable: " + o.key_path);
    ssh_key key = nullptr;
    PassphraseAsk ask{&prompts.passphrase, {o.key_path, jump_label}, false, false, {}};
    const char* passphrase = o.key_passphrase.empty() ? nullptr : o.key_passphrase.c_str();
    const int krc =
        ssh_pki_import_privkey_file(o.key_path.c_str(), passphrase, ask_passphrase, &ask, &key);
    if (krc == SSH_EOF) throw SshError("Private key file not found or not readable: " + o.key_path);
    if (krc != SSH_OK) {
        if (ask.refused) throw SshError("No passphrase given for the private key " + o.key_path + ".");
        throw SshError("Could not load the private key " + o.key_path +
                       (passphrase || ask.asked ? " (wrong passphrase or unsupported format)."
                                                : " (it may need a passphrase)."));
    }
    if (asked_passphrase) *asked_passphrase = std::move(ask.answer);
    return key;
}

// The certificate to offer with the key, if any: the named file, or the one
// OpenSSH would pick up beside the key.
std::string certificate_for(const SshConnectOptions& o) {
    if (!o.certificate_path.empty()) return o.certificate_path;
    const std::string beside = o.key_path + "-cert.pub";
    return ::access(beside.c_str(), R_OK) == 0 ? beside : std::string{};
}

int login_with_key(ssh_session s, const SshConnectOptions& o, const SshPrompts& prompts,
                   const std::string& jump_label) {
    KeyGuard key;
    std::string asked;
    key.key = load_private_key(o, prompts, jump_label, &asked);
    const std::string cert_path = certificate_for(o);
    if (!cert_path.empty()) {
        KeyGuard cert;
        if (ssh_pki_import_cert_file(cert_path.c_str(), &cert.key) != SSH_OK)
            throw SshError("Could not load the certificate " + cert_path + ".");
        // A second copy of the key carries the certificate, so the key alone
        // can still be offered after it.
        SshConnectOptions again = o;
        if (!asked.empty()) again.key_passphrase = asked;
        KeyGuard with_cert;
        with_cert.key = load_private_key(again, SshPrompts{}, jump_label, nullptr);
        if (ssh_pki_copy_cert_to_privkey(cert.key, with_cert.key) != SSH_OK)
            throw SshError("The certificate " + cert_path + " does not belong to the key " +
                           o.key_path + ".");
        const int rc = ssh_userauth_publickey(s, nullptr, with_cert.key);
        if (rc != SSH_AUTH_DENIED) return rc;
        // The server does not take the certificate: the key alone may still do.
    }
    return ssh_userauth_publickey(s, nullptr, key.key);
}

int login_with_agent(ssh_session s, const SshConnectOptions& o) {
    if (!o.agent_socket.empty()) {
        ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, o.agent_socket.c_str());
    } else {
        const char* env = std::getenv("SSH_AUTH_SOCK");
        if (!env || !*env) throw SshError("No SSH agent: SSH_AUTH_SOCK is not set.");
    }
    const int rc = ssh_userauth_agent(s, nullptr);
    if (rc == SSH_AUTH_DENIED) throw SshError("Authentication failed: the SSH agent holds no key the server accepts.");
    return rc;
}

}  // namespace

std::shared_ptr<SshConnection> SshConnection::connect_over(const SshConnectOptions& o,
                                                           const SshPrompts& prompts, int given_fd,
                                                           std::shared_ptr<SshTransport> transport,
                                                           const std::string& jump_label) {
    struct FdGuard {
        int fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } fd_guard{given_fd};
    std::shared_ptr<SshConnection> conn(new SshConnection());
    conn->host_ = o.host;
    conn->port_ = o.port;
    conn->user_ = o.user;
    Impl& im = *conn->impl_;
    im.timeout_s = o.timeout_s > 0 ? o.timeout_s : 10;
    im.transport = std::move(transport);

    if (o.host.empty()) throw SshError("No host given.");
    ssh_session s = ssh_new();
    if (!s) throw SshError("Could not create an SSH session.");
    im.session = s;
    ssh_set_counters(s, &im.socket_counter, nullptr);

    const std::filesystem::path known_hosts =
        o.known_hosts.empty() ? home_dir() / ".ssh" / "known_hosts" : o.known_hosts;
    long timeout = im.timeout_s;
    int nodelay = 1;
    int process_config = 0;
    unsigned port = static_cast<unsigned>(o.port);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    ssh_options_set(s, SSH_OPTIONS_HOST, o.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    if (!o.user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, o.user.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    if (given_fd < 0) ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
    // AES-GCM first: with AES instructions it costs both ends far less than
    // chacha20-poly1305 (libssh's first choice), which bounds SFTP speed.
    const char* ciphers =
        "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
        "aes256-ctr,aes192-ctr,aes128-ctr";
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    // Only the user's own file decides; no system-wide file is consulted.
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/nonexistent/ssh_known_hosts");
    if (given_fd >= 0) {
        // The session owns the socket from here on and closes it with itself.
        socket_t fd = given_fd;
        ssh_options_set(s, SSH_OPTIONS_FD, &fd);
        fd_guard.fd = -1;
    }

    const auto started = SshClock::now();
    if (ssh_connect(s) != SSH_OK) {
        // Closed at once, before any banner, over a jump host's channel: a
        // server refusing new logins for now, not a time-out.
        if (im.transport && !ssh_get_serverbanner(s) &&
            SshClock::now() - started < std::chrono::seconds(im.timeout_s) / 2)
            throw SshClosedBeforeBanner(ssh_get_error(s));
        throw SshError(ssh_get_error(s));
    }
    // A descriptor of our own for the same socket: libssh closes its one in
    // ssh_disconnect, while checks and wake-ups from other threads may still
    // use ours, which lives as long as this object.
    const int libssh_fd = ssh_get_fd(s);
    // Programs started later (ping, helpers) must not inherit the link.
    if (libssh_fd >= 0) ::fcntl(libssh_fd, F_SETFD, ::fcntl(libssh_fd, F_GETFD) | FD_CLOEXEC);
    im.fd = libssh_fd >= 0 ? ::fcntl(libssh_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (!im.transport) tune_socket(im.fd);

    // The host key is settled before any credential leaves this machine.
    const std::string shown = host_port(o.host, o.port);
    switch (ssh_session_is_known_server(s)) {
        case SSH_KNOWN_HOSTS_OK:
            break;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            throw SshError("Host key verification failed: the key of " + shown +
                           " differs from the one stored in " + known_hosts.string() +
                           ". The server may have been replaced, or someone may be intercepting "
                           "the connection. Remove the old entry only if the change is expected.");
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND: {
            if (!o.allow_host_key_prompt || !prompts.host_key)
                throw SshError("Server '" + shown + "' not found in known_hosts");
            KeyGuard key;
            if (ssh_get_server_publickey(s, &key.key) != SSH_OK) throw SshError(ssh_get_error(s));
            HostKeyInfo info;
            info.host = o.host;
            info.port = o.port;
            info.jump_label = jump_label;
            info.key_type = ssh_key_type_to_char(ssh_key_type(key.key));
            unsigned char* hash = nullptr;
            size_t hlen = 0;
            if (ssh_get_publickey_hash(key.key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0)
                throw SshError("Could not read the server's host key.");
            info.fingerprint = ssh_hex_fingerprint(hash, hlen);
            ssh_clean_pubkey_hash(&hash);
            if (!prompts.host_key(info)) throw SshError(SSH_REJECTED_BY_USER);
            std::error_code ec;
            std::filesystem::create_directories(known_hosts.parent_path(), ec);
            if (!ec && known_hosts.parent_path().filename() == ".ssh")
                std::filesystem::permissions(known_hosts.parent_path(),
                                             std::filesystem::perms::owner_all, ec);
            // Not being able to store the key only means the question comes again.
            if (ssh_session_update_known_hosts(s) != SSH_OK)
                std::printf("Could not store the host key of %s in %s: %s\n", shown.c_str(),
                            known_hosts.c_str(), ssh_get_error(s));
            break;
        }
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            throw SshError(std::string("Could not check the host key: ") + ssh_get_error(s));
    }

    int rc;
    if (o.method == SshAuthMethod::key) {
        rc = login_with_key(s, o, prompts, jump_label);
    } else if (o.method == SshAuthMethod::agent) {
        rc = login_with_agent(s, o);
    } else {
        rc = ssh_userauth_password(s, nullptr, o.password.c_str());
        if (rc == SSH_AUTH_DENIED && (ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE))
            rc = kbdint_with_password(s, o.password);
    }
    if (rc == SSH_AUTH_ERROR) throw SshError(ssh_get_error(s));
    // In blocking mode "again" means the time-out passed without an answer.
    if (rc == SSH_AUTH_AGAIN)
        throw SshError("Login timed out: the server did not answer within " +
                       std::to_string(o.timeout_s) + " s.");
    if (rc != SSH_AUTH_SUCCESS) throw SshError("Authentication failed.");
    return conn;
}

int SshConnection::jump_count() const {
    return impl_->transport ? impl_->transport->jump_count() : 0;
}

void SshConnection::disconnect() {
    if (impl_->closed.exchange(true)) return;
    impl_->keepalive_interval_s = 0;
    // Unblocks anybody waiting on the socket before the lock is taken.
    if (impl_->fd >= 0 && !impl_->lost) ::shutdown(impl_->fd, SHUT_RDWR);
    std::lock_guard lock(impl_->mutex);
    if (impl_->session && impl_->live_channels == 0 && ssh_is_connected(impl_->session)) {
        ssh_disconnect(impl_->session);
        impl_->session_disconnected = true;
    }
}

bool SshConnection::is_connected() const {
    return !impl_->closed && !impl_->lost;
}

bool SshConnection::check_link() {
    Impl& im = *impl_;
    if (im.closed || im.lost) return false;

    const double now = ssh_steady_seconds();
    double last_data = now;
    if (im.transport) {
        // Over a jump host: the hop and its channel carry the link, and the
        // socket pair shows a hop that let go of it.
        pollfd p{im.fd, POLLRDHUP, 0};
        if (im.fd < 0 || !im.transport->up() || ::poll(&p, 1, 0) < 0 ||
            (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) {
            im.mark_lost();
            return false;
        }
        last_data = im.transport->last_data();
    } else {
        // The kernel's view first: it needs no lock and sees a closed peer at once.
        tcp_info info{};
        socklen_t len = sizeof info;
        if (im.fd < 0 || getsockopt(im.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
            info.tcpi_state != TCP_ESTABLISHED) {
            im.mark_lost();
            return false;
        }
        last_data = now - info.tcpi_last_data_recv / 1000.0;
    }
    const double limit = std::max(1, timing().silent_link_timeout_s);
    // The kernel counts in ticks; data a moment before a probe still counts as
    // its answer, which only delays the verdict by one probe.
    constexpr double tick = 0.05;
    {
        std::lock_guard plock(im.probe_mutex);
        if (im.probe_pending_since != 0 && last_data >= im.probe_pending_since - tick)
            im.probe_pending_since = 0;
        if (im.probe_pending_since != 0 && now - im.probe_pending_since >= limit) {
            im.mark_lost();
            return false;
        }
    }
    const double waiting = im.waiting_since;
    // An exchange waiting under the lock is a probe of its own: silence since
    // it began (or since the last data, if later) means the same.
    if (waiting != 0 && now - std::max(waiting, last_data) >= limit) {
        im.mark_lost();
        return false;
    }

    std::unique_lock lock(im.mutex, std::defer_lock);
    if (im.try_lock_within(lock, 200)) {
        if (im.closed || im.lost) return false;
        if (!ssh_is_connected(im.session)) {
            im.mark_lost();
            return false;
        }
        im.send_probe_locked();
    } else {
        // Whoever holds the lock this long is waiting on the server (a close,
        // a blocking read): that counts as a probe sent now, so the silence is
        // measured even though no probe of ours can go out meanwhile.
        std::lock_guard plock(im.probe_mutex);
        if (im.probe_pending_since == 0) im.probe_pending_since = now;
    }
    return !im.closed && !im.lost;
}

namespace {

// One thread sends the keepalives of every connection, instead of a thread
// per connection. It never waits for a connection's lock: a busy one gets its
// keepalive at the next round.
class KeepaliveService {
  public:
    static KeepaliveService& shared() {
        static auto* service = new KeepaliveService;  // never joined: the process ends without it
        return *service;
    }
    void add(std::weak_ptr<SshConnection> conn) {
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(conn));
            start = !started_;
            started_ = true;
        }
        if (start)
            std::thread([this] {
                name_this_thread("ssh-keepalive");
                loop();
            }).detach();
    }

  private:
    void loop() {
        std::vector<std::weak_ptr<SshConnection>> conns;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            {
                std::lock_guard lock(mutex_);
                for (auto& c : incoming_) conns.push_back(std::move(c));
                incoming_.clear();
            }
            std::erase_if(conns, [](const std::weak_ptr<SshConnection>& weak) {
                auto conn = weak.lock();
                return !conn || !serve(conn->impl());
            });
        }
    }
    // False once the connection wants no more keepalives.
    static bool serve(SshConnection::Impl& im) {
        const int interval = im.keepalive_interval_s;
        if (interval <= 0 || im.closed || im.lost) {
            im.keepalive_running = false;
            // Someone may have asked again in between.
            return im.keepalive_interval_s > 0 && !im.closed && !im.lost &&
                   !im.keepalive_running.exchange(true);
        }
        if (ssh_steady_seconds() - im.last_keepalive < interval) return true;
        std::unique_lock lock(im.mutex, std::try_to_lock);
        if (lock.owns_lock()) im.send_probe_locked();
        return true;
    }
    std::mutex mutex_;
    std::vector<std::weak_ptr<SshConnection>> incoming_;
    bool started_ = false;
};

}  // namespace

void SshConnection::set_keepalive(int interval_s) {
    impl_->keepalive_interval_s = std::max(0, interval_s);
    if (interval_s <= 0 || impl_->keepalive_running.exchange(true)) return;
    KeepaliveService::shared().add(weak_from_this());
}

SshExecResult SshConnection::exec(const std::string& command, double timeout_s) {
    Impl& im = *impl_;
    const auto started = SshClock::now();
    const auto deadline =
        started + std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000.0));
    const auto step_deadline =
        std::min(deadline, SshClock::now() + std::chrono::seconds(im.timeout_s));
    ssh_channel ch;
    {
        std::lock_guard lock(im.mutex);
        im.require_usable();
        ch = im.new_channel_locked();
        if (!ch) throw SshError("Could not open a channel: " + im.note_error());
    }
    struct ChannelGuard {
        Impl& im;
        ssh_channel ch;
        ~ChannelGuard() {
            std::lock_guard lock(im.mutex);
            im.free_channel_locked(ch);
        }
    } guard{im, ch};

    im.run_nonblocking([&] { return ssh_channel_open_session(ch); }, step_deadline,
                       "Could not open a channel");
    im.run_nonblocking([&] { return ssh_channel_request_exec(ch, command.c_str()); }, step_deadline,
                       "Could not run the command");

    SshExecResult result;
    result.accepted_ms =
        std::chrono::duration<double, std::milli>(SshClock::now() - started).count();
    char buf[16384];
    // Data normally wakes the wait at once. Output that another user of the
    // connection read in for us does not: the socket shows nothing. So the
    // wait is short only when someone else has used the connection since our
    // look; a silent command on a quiet connection (top takes a fifth of a
    // second) is waited for in one go, which keeps a fleet of polling
    // sessions from waking hundreds of times a second.
    std::uint64_t looked_at = 0;
    for (;;) {
        bool got = false;
        bool ended = false;
        std::string error;
        {
            std::lock_guard lock(im.mutex);
            im.require_usable();
            int eofs = 0;
            for (int stream = 0; stream < 2; ++stream) {
                int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, stream);
                if (n > 0) {
                    (stream ? result.err : result.out).append(buf, static_cast<size_t>(n));
                    got = true;
                } else if (n == SSH_EOF) {
                    ++eofs;
                } else if (n == SSH_ERROR) {
                    error = im.note_error();
                    break;
                }
            }
            if (error.empty() && !got &&
                (eofs == 2 || ssh_channel_is_closed(ch) || ssh_channel_is_eof(ch)) &&
                ssh_channel_poll(ch, 0) <= 0 && ssh_channel_poll(ch, 1) <= 0)
                ended = true;
            looked_at = im.mutex.releases() + 1;  // counting this lock's release
        }
        if (!error.empty()) throw SshError("Command failed: " + error);
        if (ended) break;
        if (SshClock::now() >= deadline) {
            std::lock_guard lock(im.mutex);
            if (!im.closed && !im.lost) {
                // Closing alone would leave the command running on the server.
                ssh_channel_request_send_signal(ch, "KILL");
                ssh_channel_close(ch);
            }
            result.timed_out = true;
            return result;
        }
        if (!got) im.wait_readable(im.mutex.releases() == looked_at ? 250 : 20);
    }

    // The exit status comes beside the end of output; give it a moment.
    const auto status_deadline = std::min(deadline, SshClock::now() + std::chrono::seconds(2));
    for (;;) {
        bool done;
        {
            std::lock_guard lock(im.mutex);
            im.require_usable();
            ssh_set_blocking(im.session, 0);
            result.exit_status = ssh_channel_get_exit_status(ch);
            ssh_set_blocking(im.session, 1);
            done = result.exit_status != -1 || ssh_channel_is_closed(ch);
        }
        if (done || SshClock::now() >= status_deadline) break;
        im.wait_readable(20);
    }
    if (result.exit_status < -1) result.exit_status = -1;
    return result;
}
