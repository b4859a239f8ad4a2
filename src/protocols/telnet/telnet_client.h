#pragma once
// A Telnet connection over a plain POSIX socket. One thread may read while
// another writes and a third closes: every use of the socket and of the
// protocol state happens under one lock, and no call waits on the network
// while holding it. What is sent (typed lines, answers to the peer's option
// negotiation) goes through a bounded buffer that is written as the socket
// accepts it; a peer that stops reading until the buffer is full gets its
// connection closed.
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
    // Set with end_of_stream when this side ended the connection, and why.
    std::string end_reason;
};

class TelnetClient {
  public:
    TelnetClient();
    ~TelnetClient();
    TelnetClient(const TelnetClient&) = delete;
    TelnetClient& operator=(const TelnetClient&) = delete;

    // Before open(): a terminal type makes the client agree to TTYPE (it
    // answers with type) and NAWS (it tells the size of set_window_size), as
    // a full terminal needs; without one, both are refused (the line
    // terminal's "dumb" terminal).
    void set_terminal_type(std::string type);
    // Resolves host and connects within timeout_s seconds; throws TelnetError.
    void open(const std::string& host, int port, int timeout_s);
    // Everything that has arrived so far (up to MAX_READ_PER_CALL), without
    // waiting; answers to the peer's negotiation are queued as it goes. After
    // close(), the peer's end of stream or a full send buffer it reports
    // end_of_stream (with end_reason for the last). Throws TelnetError on
    // other socket failures.
    ReadResult read_very_eager();
    // Queues bytes (IAC doubled) and writes what the socket takes now, without
    // waiting; the rest goes out with later calls. Throws TelnetError when
    // they cannot be queued (the send buffer is full: the connection is then
    // closed and the next read reports why) or the socket failed.
    void write(std::string_view bytes);
    // The window size in cells for NAWS (each clamped to 1..65535): sent now
    // while the peer has agreed to NAWS, otherwise kept for when it does.
    // The first call on a connection opened without a terminal type offers
    // NAWS to the peer (a line terminal turned into a full one).
    void set_window_size(int cols, int rows);
    // Keys of a full terminal: a carriage return not followed by a line feed
    // goes as CR NUL, as the network virtual terminal wants (RFC 854).
    static std::string nvt_keys(std::string_view keys);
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
    // Most bytes waiting to be sent. The program sends typed lines (a line
    // field holds at most 32,767 characters) and 3-byte answers to
    // negotiation; on top of the kernel's own socket buffer this holds eight
    // such lines, so only a peer that has stopped reading for good while it
    // makes us answer, or while the user goes on typing, reaches it.
    static constexpr size_t MAX_SEND_BUFFER = 256 * 1024;
    // The end_reason of a connection closed because the send buffer was full.
    static constexpr const char* SEND_BUFFER_FULL =
        "the server stopped reading what was sent to it";

  private:
    struct State;
    std::unique_ptr<State> st_;
    mutable std::mutex mutex_;
};

}  // namespace telnet
