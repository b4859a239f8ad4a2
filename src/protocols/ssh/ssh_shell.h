#pragma once
#include <memory>
#include <optional>
#include <string>

#include "protocols/ssh/ssh_error.h"

class SshConnection;

// An interactive shell channel. One thread may read while others write: each
// write is one locked call, so lines from different writers never interleave.
class SshShell {
  public:
    ~SshShell();  // closes the channel
    SshShell(const SshShell&) = delete;
    SshShell& operator=(const SshShell&) = delete;

    // What is waiting, at most max_bytes, waiting up to timeout_ms for the
    // first byte. "" when nothing came in time; nullopt once the shell has
    // ended (remote exit, closed channel, link gone, close() called).
    std::optional<std::string> read(size_t max_bytes = 4096, int timeout_ms = 100);
    // One look that never waits, not even for the connection's lock: as
    // read() with no timeout, but "" with *busy set while another user holds
    // the connection. For a reader that serves many shells in turn: while
    // nobody else uses the connection and nothing reaches its socket it
    // answers "" without the lock or libssh. Such a reader polls the sockets
    // of all its shells at once and passes what it saw as socket_has_input;
    // without it the look polls the socket itself.
    std::optional<std::string> read_now(size_t max_bytes, bool* busy,
                                        std::optional<bool> socket_has_input = std::nullopt);
    // The connection's socket, to poll for input; -1 when there is none.
    int socket_fd() const;
    // Output received and not yet read, in this object and in libssh. Stays
    // bounded however fast the shell writes: until it is read, the rest
    // waits on the server.
    size_t held_bytes() const;

    // Sends data whole, in one locked call. Throws SshError.
    void write(const std::string& data);
    // write(line + "\n"); throws SshError, sending nothing, when line holds
    // a carriage return or a line feed.
    void write_line(const std::string& line);
    // Sends the interrupt character 0x03 (Ctrl+C). Throws SshError.
    void send_interrupt();
    // Tells the server the terminal's new size (window-change), so that
    // full-screen programs redraw for it. Throws SshError.
    void change_size(int cols, int rows);

    // True once the remote side sent EOF or closed the channel, or after close().
    bool is_closed() const;
    // Closes the channel; idempotent. A reader blocked in read() returns nullopt.
    void close();

    const std::shared_ptr<SshConnection>& connection() const { return conn_; }

    // Internal: made by SshConnection::open_shell.
    struct Impl;
    SshShell(std::shared_ptr<SshConnection> conn, std::unique_ptr<Impl> impl);

  private:
    std::shared_ptr<SshConnection> conn_;
    std::unique_ptr<Impl> impl_;
};
