// The Telnet client against busybox telnetd, its answers to option
// negotiation byte for byte against a scripted peer on 127.0.0.1, and peers
// that never read (tests/support/hostile_peer.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "protocols/telnet/telnet_client.h"
#include "support/hostile_peer_fixture.h"
#include "support/process.h"
#include "support/telnetd_fixture.h"

using namespace std::chrono_literals;
using telnet::TelnetClient;
using telnet::TelnetError;

namespace {

constexpr unsigned char IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250, SE = 240;
constexpr unsigned char ECHO_OPT = 1, SGA = 3, TTYPE = 24, NAWS = 31;

std::string bytes(std::initializer_list<unsigned char> b) {
    return std::string(b.begin(), b.end());
}

// Reads until needle shows up in what arrived (or 5 s pass).
std::string read_until(TelnetClient& c, const std::string& needle, bool* eof = nullptr) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = c.read_very_eager();
        // The data is added before the end flag is looked at, so bytes that come together with the
        // end are kept. The search below covers everything gathered, so a needle split over two
        // reads is still found.
        all += r.data;
        if (r.end_of_stream) {
            if (eof) *eof = true;
            break;
        }
        // An empty needle means "read until the end of the stream or the deadline". Without the
        // first test, find would match at position 0 and stop the loop at once.
        if (!needle.empty() && all.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    return all;
}

// A one-connection TCP listener on 127.0.0.1 that sends a script and keeps
// what the client answers.
class ScriptedPeer {
  public:
    ScriptedPeer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedPeer() {
        if (conn_fd_ >= 0) ::close(conn_fd_);
        ::close(listen_fd_);
    }
    int port() const { return port_; }
    void accept_and_send(const std::string& script) {
        pollfd p{listen_fd_, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0);
        conn_fd_ = ::accept(listen_fd_, nullptr, nullptr);
        ASSERT_GE(conn_fd_, 0);
        ASSERT_EQ(::send(conn_fd_, script.data(), script.size(), 0),
                  static_cast<ssize_t>(script.size()));
    }
    void send(const std::string& more) {
        ASSERT_EQ(::send(conn_fd_, more.data(), more.size(), 0), static_cast<ssize_t>(more.size()));
    }
    // What the client sent, once `want` bytes have come or 2 s passed.
    std::string received(size_t want) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + 2s;
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd p{conn_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[256];
                ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
        }
        return got;
    }

  private:
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int port_ = 0;
};

struct NegotiationCase {
    const char* name;
    std::string request;
    std::string answer;
    bool full = false;  // a full terminal's client (a terminal type set)
    int cols = 100, rows = 30;
};

class TelnetNegotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(TelnetNegotiation, AnswersOnlyWhatTheSessionNeeds) {
    const auto& c = GetParam();
    ScriptedPeer peer;
    TelnetClient client;
    if (c.full) client.set_terminal_type("xterm-256color");
    client.set_window_size(c.cols, c.rows);
    client.open("127.0.0.1", peer.port(), 5);
    peer.accept_and_send("ab" + c.request + "cd");
    EXPECT_EQ(read_until(client, "abcd"), "abcd") << "commands are taken out of the data";
    EXPECT_EQ(peer.received(c.answer.size()), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Options, TelnetNegotiation,
    ::testing::Values(
        NegotiationCase{"DoEcho", bytes({IAC, DO, ECHO_OPT}), bytes({IAC, WONT, ECHO_OPT})},
        NegotiationCase{"WillEcho", bytes({IAC, WILL, ECHO_OPT}), bytes({IAC, DO, ECHO_OPT})},
        NegotiationCase{"WillSga", bytes({IAC, WILL, SGA}), bytes({IAC, DO, SGA})},
        NegotiationCase{"DoSga", bytes({IAC, DO, SGA}), bytes({IAC, WONT, SGA})},
        NegotiationCase{"DoNaws", bytes({IAC, DO, NAWS}), bytes({IAC, WONT, NAWS})},
        NegotiationCase{"DoTtype", bytes({IAC, DO, TTYPE}), bytes({IAC, WONT, TTYPE})},
        NegotiationCase{"WillTtype", bytes({IAC, WILL, TTYPE}), bytes({IAC, DONT, TTYPE})},
        // A full terminal's client tells its size and type.
        NegotiationCase{"FullDoNaws", bytes({IAC, DO, NAWS}),
                        bytes({IAC, WILL, NAWS, IAC, SB, NAWS, 0, 100, 0, 30, IAC, SE}), true},
        NegotiationCase{"FullNawsDoublesAnIac", bytes({IAC, DO, NAWS}),
                        bytes({IAC, WILL, NAWS, IAC, SB, NAWS, 0, 255, 255, 1, 244, IAC, SE}), true,
                        255, 500},
        NegotiationCase{"FullDoTtypeThenSend", bytes({IAC, DO, TTYPE, IAC, SB, TTYPE, 1, IAC, SE}),
                        bytes({IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) + "xterm-256color" +
                            bytes({IAC, SE}),
                        true},
        NegotiationCase{"FullWillTtype", bytes({IAC, WILL, TTYPE}), bytes({IAC, DONT, TTYPE}), true},
        NegotiationCase{"FullDoEcho", bytes({IAC, DO, ECHO_OPT}), bytes({IAC, WONT, ECHO_OPT}), true},
        NegotiationCase{"FullDoSga", bytes({IAC, DO, SGA}), bytes({IAC, WONT, SGA}), true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TelnetClient, TalksToTelnetdAndSeesItsEnd) {
    testsupport::TelnetdFixture server;
    TelnetClient c;
    c.open("127.0.0.1", server.port(), 5);
    EXPECT_TRUE(c.is_open());
    std::string greeting = read_until(c, testsupport::TelnetdFixture::READY);
    EXPECT_NE(greeting.find(testsupport::TelnetdFixture::READY), std::string::npos);
    EXPECT_EQ(greeting.find('\xff'), std::string::npos) << "no IAC left in the data";

    // The shell's answer, not the echo of the line: $((..)) is worked out.
    c.write("echo tov$((40+2))rin\n");
    EXPECT_NE(read_until(c, "tov42rin").find("tov42rin"), std::string::npos);

    server.kill();
    bool eof = false;
    read_until(c, "", &eof);
    EXPECT_TRUE(eof) << "the end of the stream is reported once the peer is gone";
    // Nobody has called close here: reading the end of the stream is enough to make the client
    // count as closed.
    EXPECT_FALSE(c.is_open());
}

TEST(TelnetClient, RefusedConnectionIsAFailure) {
    TelnetClient c;
    try {
        c.open("127.0.0.1", testsupport::free_port(), 5);
        FAIL() << "connected to a port nobody listens on";
    } catch (const TelnetError& e) {
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(c.is_open());
    // After the failed open, a write must throw rather than drop the text silently.
    EXPECT_THROW(c.write("x\n"), TelnetError);
}

TEST(TelnetClient, HostThatNeverAnswersTimesOut) {
    // A listener whose queue is full: the handshake of one more connection
    // gets no answer, like a host that drops every packet.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // On Linux a backlog of 0 still has room for one finished connection, so the three fillers
    // below are more than enough to fill the queue.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, since a filler that finds the queue full would otherwise hang in connect.
        // The result of connect is not needed.
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(50ms);
    TelnetClient c;
    try {
        c.open("127.0.0.1", port, 1);
        ADD_FAILURE() << "connected to a full queue";
    } catch (const TelnetError& e) {
        EXPECT_STREQ(e.what(), "timed out");
    }
    // The fillers stay open until the client has given up; the listener never accepts, so the
    // queue stays full during the attempt.
    for (int f : fillers) ::close(f);
    ::close(fd);
}

TEST(TelnetClient, OneReadsWhileAnotherWritesAndAThirdCloses) {
    testsupport::TelnetdFixture server;
    auto c = std::make_shared<TelnetClient>();
    c->open("127.0.0.1", server.port(), 5);
    std::atomic<bool> reader_saw_end{false};
    std::atomic<int> lines_sent{0};
    std::thread reader([&] {
        // The loop is bounded: 1000 rounds of 5 ms take at least 5 s, so if the end is never
        // reported the test fails instead of hanging in join.
        for (int i = 0; i < 1000; ++i) {
            try {
                if (c->read_very_eager().end_of_stream) {
                    reader_saw_end = true;
                    return;
                }
            } catch (const TelnetError&) {
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread writer([&] {
        // 200 rounds of 2 ms last at least 400 ms, so the writer is normally still at work when
        // close comes after about 150 ms.
        for (int i = 0; i < 200; ++i) {
            try {
                c->write("echo x\n");
                ++lines_sent;
            } catch (const TelnetError&) {
                return;  // closed under it: expected
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(150ms);
    c->close();
    reader.join();
    writer.join();
    // A close from our own side must reach the reader as end of stream, just like a close by the
    // server.
    EXPECT_TRUE(reader_saw_end);
    EXPECT_GT(lines_sent.load(), 0);
    EXPECT_FALSE(c->is_open());
    c->close();  // twice is harmless
}

// A line terminal turned into a full one on a live connection offers NAWS
// once; a peer that agrees gets the size then and after every change, and
// the full terminal's keys go with CR NUL for a lone carriage return.
TEST(TelnetClient, LiveSwitchOffersNawsOnceAndTellsEachSizeAfterAgreement) {
    ScriptedPeer peer;
    TelnetClient client;
    client.open("127.0.0.1", peer.port(), 5);
    peer.accept_and_send("hi");
    EXPECT_EQ(read_until(client, "hi"), "hi");
    client.set_window_size(90, 20);
    EXPECT_EQ(peer.received(3), bytes({IAC, WILL, NAWS}));
    client.set_window_size(91, 20);
    EXPECT_EQ(peer.received(1), "") << "offered once, nothing sent before the peer agrees";
    peer.send(bytes({IAC, DO, NAWS}) + "ok");
    EXPECT_EQ(read_until(client, "ok"), "ok");
    EXPECT_EQ(peer.received(9), bytes({IAC, SB, NAWS, 0, 91, 0, 20, IAC, SE}));
    client.set_window_size(120, 40);
    EXPECT_EQ(peer.received(9), bytes({IAC, SB, NAWS, 0, 120, 0, 40, IAC, SE}));
    peer.send(bytes({IAC, DONT, NAWS}) + "no");
    EXPECT_EQ(read_until(client, "no"), "no");
    EXPECT_EQ(peer.received(3), bytes({IAC, WONT, NAWS}));
    client.set_window_size(130, 40);
    EXPECT_EQ(peer.received(1), "") << "no size after the peer said DONT";

    client.write(TelnetClient::nvt_keys(std::string("ls\r") + "a\r\nb\r"));
    EXPECT_EQ(peer.received(10), std::string("ls\r\0a\r\nb\r\0", 10));
}

// --- peers that never read ---

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Far above anything the client itself does in a call; far below the minutes
// a call waited for such a peer before.
constexpr double kPromptS = 2.0;

struct NonReadingCase {
    const char* name;
    const char* mode;   // of hostile_peer.py telnet-flood
    bool client_types;  // the client writes lines while it reads
    bool full = false;  // a full terminal's client: it answers TTYPE and NAWS
};

class TelnetPeerThatNeverReads : public ::testing::TestWithParam<NonReadingCase> {};

// Every call returns at once, what waits to be sent stays bounded, and once
// the buffer is full the connection ends with the reason.
TEST_P(TelnetPeerThatNeverReads, CallsStayPromptAndTheConnectionEndsWithTheReason) {
    const NonReadingCase& c = GetParam();
    testsupport::HostilePeerFixture peer({"telnet-flood", "--mode", c.mode});
    TelnetClient client;
    if (c.full) client.set_terminal_type("xterm-256color");
    client.open("127.0.0.1", peer.port(), 5);
    const size_t rss0 = testsupport::resident_bytes();
    const std::string line(30000, 'x');
    double slowest = 0;
    std::string write_error;
    telnet::ReadResult last;
    bool greeted = false;
    const auto t0 = std::chrono::steady_clock::now();
    while (!last.end_of_stream && seconds_since(t0) < 30) {
        auto t = std::chrono::steady_clock::now();
        last = client.read_very_eager();
        slowest = std::max(slowest, seconds_since(t));
        greeted = greeted || last.data.find("hostile-ready") != std::string::npos;
        if (c.client_types && write_error.empty() && greeted) {
            t = std::chrono::steady_clock::now();
            try {
                client.write(line + "\n");
            } catch (const TelnetError& e) {
                write_error = e.what();
            }
            slowest = std::max(slowest, seconds_since(t));
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(last.end_of_stream) << "the connection to a peer that never reads stayed open";
    EXPECT_EQ(last.end_reason, TelnetClient::SEND_BUFFER_FULL);
    EXPECT_LT(slowest, kPromptS) << "a call waited for the peer";
    EXPECT_FALSE(client.is_open());
    EXPECT_THROW(client.write("more\n"), TelnetError);
    if (c.client_types) {
        EXPECT_EQ(write_error, TelnetClient::SEND_BUFFER_FULL);
    }
    if (std::string(c.mode) != "silent") {
        // The unread flood makes the close a reset, which the peer sees.
        EXPECT_TRUE(peer.wait_for_log("client-closed")) << peer.log();
        EXPECT_GT(peer.logged_number("sent="), 0);
    }
    EXPECT_LT(testsupport::resident_bytes(), rss0 + 32 * 1024 * 1024);
    client.close();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TelnetPeerThatNeverReads,
    ::testing::Values(NonReadingCase{"FloodsNegotiation", "flood", false},
                      NonReadingCase{"FloodsWhileTheClientTypes", "flood", true},
                      NonReadingCase{"SilentWhileTheClientTypes", "silent", true},
                      NonReadingCase{"FloodsNegotiationOfAFullTerminal", "flood", false, true},
                      NonReadingCase{"AsksTypeAndSizeWithoutEnd", "terminal", false, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TelnetClient, WriteAndCloseFromOtherThreadsStayPromptUnderAFlood) {
    testsupport::HostilePeerFixture peer({"telnet-flood"});
    auto c = std::make_shared<TelnetClient>();
    c->open("127.0.0.1", peer.port(), 5);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            try {
                if (c->read_very_eager().end_of_stream) return;
            } catch (const TelnetError&) {
            }
            std::this_thread::sleep_for(100ms);  // the session's pace
        }
    });
    // Long enough for the kernel's buffers to fill: from then on every answer
    // the client owes the peer would have to wait.
    std::this_thread::sleep_for(1500ms);
    auto t = std::chrono::steady_clock::now();
    try {
        c->write("typed\n");
    } catch (const TelnetError& e) {
        // The client may have ended the connection already: that is prompt too.
        EXPECT_STREQ(e.what(), TelnetClient::SEND_BUFFER_FULL);
    }
    EXPECT_LT(seconds_since(t), kPromptS);
    t = std::chrono::steady_clock::now();
    c->close();
    EXPECT_LT(seconds_since(t), kPromptS);
    stop = true;
    reader.join();
    EXPECT_FALSE(c->is_open());
}

}  // namespace
