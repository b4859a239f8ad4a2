#pragma once
// A Telnet connection over a plain POSIX socket. One thread may read while
// another writes and a third closes: every use of the socket and of the
// protocol state happens under one lock, and no call waits on the network
// for long while holding it, except a write to a peer that has stopped reading
// (bounded by the write time-out).
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace telnet {

class TelnetError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ReadResult {
    std::string data;            // payload with the protocol's commands taken out
    bool end_of_stream = false;  // the peer has closed and nothing is left
};

class TelnetClient {
  public:
    TelnetClient();
    ~TelnetClient();
    TelnetClient(const TelnetClient&) = delete;
    TelnetClient& operator=(const TelnetClient&) = delete;

    // Resolves host and connects within timeout_s seconds; throws TelnetError.
    void open(const std::string& host, int port, int timeout_s);
    // Everything that has arrived so far (up to MAX_READ_PER_CALL), without
    // waiting. After close() or the
    // peer's end of stream it reports end_of_stream. Throws TelnetError on other
    // socket failures.
    ReadResult read_very_eager();
    // Sends bytes (IAC doubled); throws TelnetError when they cannot be sent.
    void write(std::string_view bytes);
    // Harmless when repeated or never opened.
    void close();
    bool is_open() const;
    // Whether the peer has taken the echo to hide what is typed next: it said
    // WILL ECHO after text had come, and no WONT ECHO since. A peer that takes
    // the echo before any text (most telnetd) keeps it all session and echoes
    // what it gets, so that alone hides nothing.
    bool echo_withheld() const;

    // Most bytes one read_very_eager takes from the socket.
    static constexpr size_t MAX_READ_PER_CALL = 1 << 20;
    // Seconds a write may wait for a peer that does not read.
    static constexpr int WRITE_TIMEOUT_S = 5;

  private:
    struct State;
    std::unique_ptr<State> st_;
    mutable std::mutex mutex_;
};

}  // namespace telnet
