#pragma once
// Port forwarding over an SshConnection: local (a listener here, each client
// a direct-tcpip channel to a host:port seen from the server), remote (a
// port on the server, each forwarded channel a TCP connection to a host:port
// seen from this machine) and dynamic (a SOCKS5 listener here).
//
// One I/O thread serves all forwards of one SshTunnels. Local sockets are read
// and written outside the connection's lock; channels are read and written
// under it in short non-blocking rounds, beside the connection's other users.
// Flow control both ways: a client socket is read only while its channel's
// buffer has room and the server's window is open; a channel is read only
// while the client's buffer is nearly empty and the forward holds less than
// forward_cap(). What libssh holds for the forward's channels counts too, and
// a forward at its cap reads nothing more from the socket, so slow readers
// leave the data in the kernel and behind the server's window instead of
// filling memory (libssh 0.10 grants every channel a window of about 1.28 MB
// and has no call to make it smaller).
//
// The listeners outlive a lost link: detach() (or a link found gone) closes
// every client connection, and clients that arrive meanwhile are closed at
// once; attach() to a new connection makes every forward work again.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SshConnection;

enum class TunnelKind { local, remote, dynamic };

struct TunnelPlan {
    TunnelKind kind = TunnelKind::local;
    // local, dynamic: the listener on this machine; remote: the port on the
    // server (address as the server's GatewayPorts allows; port 0: the server
    // chooses).
    std::string bind_address = "127.0.0.1";
    int bind_port = 0;
    // local: seen from the server; remote: seen from this machine; dynamic: unused.
    std::string target_host;
    int target_port = 0;
};

struct TunnelState {
    int id = 0;
    TunnelPlan plan;
    bool listening = false;  // the port is ours (remote: the server said yes)
    bool stopped = false;    // stop() was called
    int bound_port = 0;      // the port actually listened on
    std::string error;       // empty, or why it does not listen ("address already in use")
    int open_connections = 0;
    std::uint64_t bytes_to_server = 0;  // from the clients, into channels
    std::uint64_t bytes_from_server = 0;
    std::uint64_t buffered_bytes = 0;  // held for this forward, here and in libssh
};

// "Tunnel 127.0.0.1:8080: address already in use"; empty when there is no error.
std::string tunnel_error_text(const TunnelState& state);

class SshTunnels {
  public:
    // Bytes one direction of one client connection holds before its source
    // is no longer read.
    static constexpr size_t CONNECTION_BUFFER = 256 * 1024;
    // What all connections of one forward may hold, here and in libssh,
    // before its channels, and the socket for them, are no longer read (the
    // server's windows then stay shut).
    static constexpr size_t FORWARD_BUFFER_CAP = 4 * 1024 * 1024;
    // With many connections open the cap grows by this much for each, so that
    // a few bursts (libssh lets the server send a window of about 1.28 MB
    // per channel) do not starve all the others; up to a ceiling, so that a
    // client opening a thousand connections gets no more.
    static constexpr size_t CONNECTION_SHARE = 128 * 1024;
    static constexpr size_t FORWARD_BUFFER_CEILING = 16 * 1024 * 1024;
    static constexpr size_t forward_cap(size_t open_connections) {
        const size_t share = open_connections * CONNECTION_SHARE;
        if (share < FORWARD_BUFFER_CAP) return FORWARD_BUFFER_CAP;
        return share < FORWARD_BUFFER_CEILING ? share : FORWARD_BUFFER_CEILING;
    }

    SshTunnels();
    // Closes every listener and connection (see close()).
    ~SshTunnels();
    SshTunnels(const SshTunnels&) = delete;
    SshTunnels& operator=(const SshTunnels&) = delete;

    // Forwards now go through conn (the first link or a reconnected one).
    // Never waits on the network.
    void attach(std::shared_ptr<SshConnection> conn);
    // The link is gone: client connections close, listeners stay.
    void detach();

    // Local and dynamic listeners are bound at once, here; a failure shows
    // in the state's error and the forward stays in the list. Returns its id.
    int add(const TunnelPlan& plan);
    // Closes the forward's listener and connections; the port is free when
    // stop() returns. start() listens again.
    void stop(int id);
    void start(int id);
    void remove(int id);
    std::vector<TunnelState> states() const;

    // Releases every port at once and ends the I/O thread; the object keeps
    // no connection. Idempotent.
    void close();

    struct Engine;

  private:
    std::shared_ptr<Engine> engine_;
};
