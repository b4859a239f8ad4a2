#pragma once
// A jump host: one logged-in connection that carries the connections of
// the servers behind it, each over a direct-tcpip channel of its own.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/ssh/ssh_connection.h"

struct SshTransport;

// Shared (by shared_ptr) by every connection that runs through it, and
// closed with the last of them. One thread of its own ("ssh-jump") moves the
// bytes of all its channels between the hop's connection and one socket
// pair per channel, whose other end the connection behind it uses as its
// socket. That thread takes the hop's connection lock only for
// non-blocking steps; nothing else waits on it.
class SshHop : public std::enable_shared_from_this<SshHop> {
  public:
    // conn: the hop's logged-in connection; options: what it was made from
    // (its label, host and port name it in errors).
    static std::shared_ptr<SshHop> start(std::shared_ptr<SshConnection> conn,
                                         const SshConnectOptions& options);
    ~SshHop();
    SshHop(const SshHop&) = delete;
    SshHop& operator=(const SshHop&) = delete;

    struct Forward {
        int fd = -1;  // the local end, for SSH_OPTIONS_FD; the caller owns it
        std::shared_ptr<SshTransport> transport;
    };
    // Opens a channel to host:port as seen from the hop. Throws SshError
    // "Jump host {label} ({host}:{port}): ..." when it cannot.
    Forward open_forward(const std::string& host, int port,
                         std::chrono::steady_clock::time_point deadline);

    // False once the hop's link is gone (its channels are closed then).
    bool is_connected() const;
    // The hop's own link check, at most once a second however many
    // connections behind it ask.
    bool check_link();
    // Channels open through this hop now.
    int open_channels() const;
    // Hosts between this program and the hop (0: reached directly).
    int depth() const;

    // Logs into the server of options (its host and port as this hop
    // reaches them) over a channel of this hop, holding a HandshakeSlot for
    // it from the channel's opening until the server has counted the login
    // out of its logins under way. A handshake the server closes before its
    // banner (sshd's MaxStartups: other clients log in too) is tried again,
    // a little later each time, until the slot's deadline. Errors of the
    // login itself come with login_prefix before them; the hop's own name
    // the hop.
    std::shared_ptr<SshConnection> login_behind(const SshConnectOptions& options,
                                                const SshPrompts& prompts,
                                                const std::string& jump_label,
                                                const std::string& login_prefix);

    // sshd drops new connections while MaxStartups (10:30:100 by default)
    // are starting, counting each until its logged-in side has taken over
    // (a moment after the client saw it succeed: a place stays taken that long).
    // Logins to one server behind this hop (its host and port as the hop
    // reaches them) run at most MAX_HANDSHAKES_PER_SERVER at a time, one
    // place left for the server's other clients; after the server dropped
    // one, fewer for a while, one more again with each login that worked.
    // MAX_HANDSHAKES bounds those of all servers behind the hop.
    static constexpr int MAX_HANDSHAKES_PER_SERVER = 9;
    static constexpr int MAX_HANDSHAKES = 64;
    // A place among the handshakes to server ("host:port"), held until
    // destroyed. Waits for one until deadline (then throws SshError naming
    // the hop).
    class HandshakeSlot {
      public:
        HandshakeSlot(std::shared_ptr<SshHop> hop, std::string server,
                      std::chrono::steady_clock::time_point deadline);
        ~HandshakeSlot();
        HandshakeSlot(const HandshakeSlot&) = delete;
        HandshakeSlot& operator=(const HandshakeSlot&) = delete;
        // How the handshake went, for the server's limit.
        void succeeded();
        void dropped();

      private:
        std::shared_ptr<SshHop> hop_;
        std::string server_;
        bool succeeded_ = false;
    };
    // The most logins that were under way at once behind this hop, and to
    // one server behind it.
    int peak_handshakes() const;
    int peak_handshakes(const std::string& server) const;

    // "Jump host {label} ({host}:{port}): " for the hop of these options.
    static std::string error_prefix(const SshConnectOptions& options);

    struct Pump;

  private:
    SshHop() = default;
    std::shared_ptr<Pump> pump_;
    std::string prefix_;
    // The handshakes under way to one server; under handshake_mutex_.
    struct ServerGate {
        int running = 0;
        int waiting = 0;
        int limit = MAX_HANDSHAKES_PER_SERVER;
        int peak = 0;
        // Places of logins that worked, until their server has counted them out.
        std::vector<std::chrono::steady_clock::time_point> cooling;
        std::condition_variable freed;
    };
    mutable std::mutex handshake_mutex_;
    std::map<std::string, std::unique_ptr<ServerGate>> servers_;
    int handshakes_ = 0;
    int peak_handshakes_ = 0;
};
