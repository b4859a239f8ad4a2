#pragma once
// A jump host: one logged-in connection that carries the connections of
// the servers behind it, each over a direct-tcpip channel of its own.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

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

    // Logins of servers behind this hop that may be under way at once. Many
    // sessions behind one hop often go to the same few servers, and sshd
    // drops new connections while MaxStartups (10 by default) are starting;
    // it counts a login a moment after the client saw it succeed, so this
    // stays well below (8 still ran into it).
    static constexpr int MAX_HANDSHAKES = 5;
    // Held from opening a server's channel to the end of its login. Waits
    // for a free place until deadline (then throws SshError naming the hop).
    class HandshakeSlot {
      public:
        HandshakeSlot(std::shared_ptr<SshHop> hop, std::chrono::steady_clock::time_point deadline);
        ~HandshakeSlot();
        HandshakeSlot(const HandshakeSlot&) = delete;
        HandshakeSlot& operator=(const HandshakeSlot&) = delete;

      private:
        std::shared_ptr<SshHop> hop_;
    };
    // The most logins that were under way at once behind this hop.
    int peak_handshakes() const;

    // "Jump host {label} ({host}:{port}): " for the hop of these options.
    static std::string error_prefix(const SshConnectOptions& options);

    struct Pump;

  private:
    SshHop() = default;
    std::shared_ptr<Pump> pump_;
    std::string prefix_;
    mutable std::mutex handshake_mutex_;
    std::condition_variable handshake_freed_;
    int handshakes_ = 0;
    int peak_handshakes_ = 0;
};
