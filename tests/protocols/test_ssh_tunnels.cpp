// Tunnels through a real sshd to a local HTTP server, driven by curl: local,
// remote and dynamic forwards, many clients at once, a killed server, ports
// given back, a taken port, a slow reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/timing.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_tunnels.h"
#include "support/process.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"
#include "support/tunnel_http.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::run_command;

namespace {

constexpr size_t BIG = 100 * 1024 * 1024;

using HttpServer = testsupport::TunnelHttpServer;
HttpServer* http = nullptr;

std::string sha_of_output(const std::string& curl_args) {
    return testsupport::curl_sha256(curl_args);
}

std::string fetch(const std::string& curl_args) {
    return testsupport::curl_fetch(curl_args);
}

TunnelState state_of(const SshTunnels& t, int id) {
    for (auto& s : t.states())
        if (s.id == id) return s;
    ADD_FAILURE() << "no forward " << id;
    return {};
}

// Waits until pred holds, up to limit.
template <class P>
bool wait_for(P pred, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A plain client of 127.0.0.1:port; -1 when the connect fails.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when fd reports its end (or an error) within limit.
bool ends_within(int fd, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char buf[65536];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

// A sanitizer's shadow memory counts in RSS too.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long RSS_FACTOR = 4;
#else
constexpr long RSS_FACTOR = 1;
#endif

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

class SshTunnelsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        http = new HttpServer(BIG);
    }
    static void TearDownTestSuite() {
        delete http;
        http = nullptr;
    }
    void SetUp() override { sshd_.trust_host_key(home_.path() / ".ssh" / "known_hosts"); }
    std::shared_ptr<SshConnection> connect() {
        auto o = testsupport::key_options(sshd_);
        o.allow_host_key_prompt = false;
        return SshConnection::connect(o);
    }
    TunnelPlan local_to_http(int port = 0) {
        TunnelPlan s;
        s.kind = TunnelKind::local;
        s.bind_port = port;
        s.target_host = "127.0.0.1";
        s.target_port = http->port();
        return s;
    }
    static std::string url(int port, const std::string& file) {
        return testsupport::http_url(port, file);
    }

    testsupport::TempHome home_;
    testsupport::SshdFixture sshd_;
    testsupport::TimingGuard timing_guard_;
};

TEST_F(SshTunnelsTest, LocalForwardCarries100MiBIntact) {
    auto conn = connect();
    SshTunnels tunnels;
    tunnels.attach(conn);
    const int id = tunnels.add(local_to_http());
    const auto s = state_of(tunnels, id);
    ASSERT_TRUE(s.listening) << s.error;
    ASSERT_GT(s.bound_port, 0);
    // The connection's other users go on beside the transfer.
    std::atomic<bool> done{false};
    int execs = 0, failed_execs = 0;
    std::thread other([&] {
        while (!done) {
            try {
                const auto r = conn->exec("echo beside", 10);
                (r.out == "beside\n" ? execs : failed_execs)++;
            } catch (const std::exception&) {
                ++failed_execs;
            }
        }
    });
    EXPECT_EQ(sha_of_output(url(s.bound_port, "big.bin")), http->big_hash());
    done = true;
    other.join();
    EXPECT_GT(execs, 0);
    EXPECT_EQ(failed_execs, 0);
    ASSERT_TRUE(wait_for([&] { return state_of(tunnels, id).open_connections == 0; }));
    const auto after = state_of(tunnels, id);
    EXPECT_GE(after.bytes_from_server, BIG);
    EXPECT_LT(after.bytes_from_server, BIG + 4096);  // the body and its headers
    EXPECT_GT(after.bytes_to_server, 50u);           // the request
}

TEST_F(SshTunnelsTest, RemoteForwardIsReachedFromTheServerSide) {
    auto conn = connect();
    SshTunnels tunnels;
    tunnels.attach(conn);
    TunnelPlan plan;
    plan.kind = TunnelKind::remote;
    plan.bind_address = "127.0.0.1";
    plan.bind_port = testsupport::free_port();
    plan.target_host = "localhost";
    plan.target_port = http->port();
    const int id = tunnels.add(plan);
    ASSERT_TRUE(wait_for([&] { return state_of(tunnels, id).listening; }))
        << state_of(tunnels, id).error;
    std::string out;
    // The test account, on the server's side, fetches through the server's port.
    ASSERT_EQ(sshd_.run_as_user("curl -sS --max-time 20 http://127.0.0.1:" +
                                    std::to_string(plan.bind_port) + "/big.bin | sha256sum",
                                &out),
              0);
    EXPECT_EQ(out.substr(0, 64), http->big_hash());
    EXPECT_GE(state_of(tunnels, id).bytes_to_server, BIG);

    // Stopped: the server's port is given back.
    tunnels.stop(id);
    EXPECT_TRUE(wait_for([&] {
        std::string o;
        return sshd_.run_as_user("curl -s --max-time 2 http://127.0.0.1:" +
                                     std::to_string(plan.bind_port) + "/small.txt",
                                 &o) != 0;
    }));
}

TEST_F(SshTunnelsTest, RemoteForwardOnATakenServerPortReportsIt) {
    auto conn = connect();
    SshTunnels tunnels;
    tunnels.attach(conn);
    TunnelPlan plan;
    plan.kind = TunnelKind::remote;
    plan.bind_port = http->port();  // taken on the server's side
    plan.target_host = "127.0.0.1";
    plan.target_port = http->port();
    const int id = tunnels.add(plan);
    ASSERT_TRUE(wait_for([&] { return !state_of(tunnels, id).error.empty(); }));
    EXPECT_FALSE(state_of(tunnels, id).listening);
    EXPECT_EQ(
        tunnel_error_text(state_of(tunnels, id)),
        "Tunnel 127.0.0.1:" + std::to_string(http->port()) + ": the server refused to listen");
}

TEST_F(SshTunnelsTest, DynamicForwardConnectsByNameAndByAddress) {
    auto conn = connect();
    SshTunnels tunnels;
    tunnels.attach(conn);
    TunnelPlan plan;
    plan.kind = TunnelKind::dynamic;
    const int id = tunnels.add(plan);
    const int port = state_of(tunnels, id).bound_port;
    ASSERT_TRUE(state_of(tunnels, id).listening);
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    const std::string target = ":" + std::to_string(http->port()) + "/small.txt";
    // By name: the server looks up "localhost".
    EXPECT_EQ(fetch("--socks5-hostname " + proxy + " http://localhost" + target), "tunnel works\n");
    // By address.
    EXPECT_EQ(fetch("--socks5 " + proxy + " http://127.0.0.1" + target), "tunnel works\n");
    EXPECT_EQ(sha_of_output("--socks5-hostname " + proxy +
                            " http://localhost:" + std::to_string(http->port()) + "/big.bin"),
              http->big_hash());
    // A port nobody listens on behind the server: a refusal, not a hang.
    const auto start = Clock::now();
    std::string out;
    const int rc =
        run_command("curl -sS --max-time 20 --socks5-hostname " + proxy +
                        " http://localhost:" + std::to_string(testsupport::free_port()) + "/ 2>&1",
                    &out);
    EXPECT_NE(rc, 0);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_NE(out.find("(5)"), std::string::npos) << out;  // curl's "connection refused" reply
}

TEST_F(SshTunnelsTest, DynamicForwardAnswersBadClientsAndEndsStalledOnes) {
    timing().tunnel_handshake_timeout_s = 1;
    auto conn = connect();
    SshTunnels tunnels;
    tunnels.attach(conn);
    TunnelPlan plan;
    plan.kind = TunnelKind::dynamic;
    const int port = state_of(tunnels, tunnels.add(plan)).bound_port;
    struct Case {
        const char* what;
        std::string send;
        std::string answer;
    };
    const std::string chosen("\x05\x00", 2);
    const Case cases[] = {
        {"password only", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
        {"SOCKS4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), ""},
        {"BIND", std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
         chosen + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
        {"stalled after the greeting", std::string("\x05\x01\x00", 3), chosen},
        {"silent", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.send.size()));
        std::string got;
        const auto end = Clock::now() + 5s;
        bool ended = false;
        while (Clock::now() < end && !ended) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[64];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                ended = true;
            else
                got.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        EXPECT_TRUE(ended);
        EXPECT_EQ(got, c.answer);
    }
}

TEST_F(SshTunnelsTest, HundredClientsAtOnceThroughOneForward) {
    auto conn = connect();
    SshTunnels tunnels;
    tunnels.attach(conn);
    const int id = tunnels.add(local_to_http());
    const int port = state_of(tunnels, id).bound_port;
    std::string out;
    // 100 downloads of 1 MiB at the same time, each checked.
    const std::string cmd = "seq 100 | xargs -P 100 -I{} sh -c 'curl -sS --max-time 60 " +
                            url(port, "one.bin") + " | sha256sum'";
    std::atomic<int> peak{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), state_of(tunnels, id).open_connections);
            std::this_thread::sleep_for(5ms);
        }
    });
    run_command(cmd, &out);
    done = true;
    sampler.join();
    std::istringstream lines(out);
    std::string line;
    int ok = 0;
    while (std::getline(lines, line)) ok += line.substr(0, 64) == http->one_hash();
    EXPECT_EQ(ok, 100) << out;
    EXPECT_GT(peak.load(), 8);  // they really ran side by side
    EXPECT_TRUE(wait_for([&] { return state_of(tunnels, id).open_connections == 0; }));
}

TEST_F(SshTunnelsTest, KilledServerEndsClientsKeepsListenerAndWorksAfterReattach) {
    auto conn = connect();
    SshTunnels tunnels;
    tunnels.attach(conn);
    const int id = tunnels.add(local_to_http());
    const int port = state_of(tunnels, id).bound_port;
    TunnelPlan back;
    back.kind = TunnelKind::remote;
    back.bind_port = testsupport::free_port();
    back.target_host = "127.0.0.1";
    back.target_port = http->port();
    const int remote = tunnels.add(back);
    ASSERT_TRUE(wait_for([&] { return state_of(tunnels, remote).listening; }));
    // A slow download, under way when the server dies.
    const std::string part = (home_.path() / "part.bin").string();
    testsupport::Process curl(
        {"curl", "-sS", "--limit-rate", "5M", "-o", part, url(port, "big.bin")});
    ASSERT_TRUE(wait_for([&] { return state_of(tunnels, id).bytes_from_server > 2'000'000; }));
    sshd_.kill_connections();
    // The client sees its connection end.
    ASSERT_TRUE(wait_for([&] { return !curl.running(); }, 10s));
    EXPECT_LT(std::filesystem::file_size(part), BIG);
    ASSERT_TRUE(wait_for([&] { return state_of(tunnels, id).open_connections == 0; }));
    // The port stays ours; a client meanwhile is closed at once.
    EXPECT_TRUE(state_of(tunnels, id).listening);
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ends_within(fd, 2s));
    ::close(fd);
    // The server's port went with the link.
    EXPECT_TRUE(wait_for([&] { return !state_of(tunnels, remote).listening; }));
    // A new link: the same ports work again, here and on the server.
    tunnels.attach(connect());
    EXPECT_EQ(sha_of_output(url(port, "big.bin")), http->big_hash());
    ASSERT_TRUE(wait_for([&] { return state_of(tunnels, remote).listening; }))
        << state_of(tunnels, remote).error;
    std::string out;
    sshd_.run_as_user(
        "curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(back.bind_port) + "/small.txt",
        &out);
    EXPECT_EQ(out, "tunnel works\n");
}

TEST_F(SshTunnelsTest, StoppedOrClosedPortIsFreeAtOnce) {
    auto conn = connect();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "stop" : "close");
        auto tunnels = std::make_unique<SshTunnels>();
        tunnels->attach(conn);
        const int id = tunnels->add(local_to_http());
        const int port = state_of(*tunnels, id).bound_port;
        // A finished client leaves the port in TIME_WAIT; an open one is cut.
        EXPECT_EQ(fetch(url(port, "small.txt")), "tunnel works\n");
        const int open_client = connect_to(port);
        ASSERT_GE(open_client, 0);
        if (round == 0)
            tunnels->stop(id);
        else
            tunnels->close();
        EXPECT_TRUE(ends_within(open_client, 2s));
        ::close(open_client);
        // Another listener on the same port, right away.
        SshTunnels again;
        again.attach(conn);
        const auto s = state_of(again, again.add(local_to_http(port)));
        EXPECT_TRUE(s.listening) << s.error;
        EXPECT_EQ(fetch(url(port, "small.txt")), "tunnel works\n");
        if (round == 0) {
            // The stopped forward cannot start while the port is taken, and
            // says so; removed, it is gone from the list.
            tunnels->start(id);
            EXPECT_FALSE(state_of(*tunnels, id).listening);
            EXPECT_EQ(tunnel_error_text(state_of(*tunnels, id)),
                      "Tunnel 127.0.0.1:" + std::to_string(port) + ": address already in use");
            tunnels->remove(id);
            EXPECT_TRUE(tunnels->states().empty());
        }
    }
}

TEST_F(SshTunnelsTest, TakenPortIsReportedAndOthersGoOn) {
    auto conn = connect();
    SshTunnels tunnels;
    tunnels.attach(conn);
    // Someone else listens on the port first.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    const int bad = tunnels.add(local_to_http(port));
    const int good = tunnels.add(local_to_http());
    const auto s = state_of(tunnels, bad);
    EXPECT_FALSE(s.listening);
    EXPECT_EQ(tunnel_error_text(s),
              "Tunnel 127.0.0.1:" + std::to_string(port) + ": address already in use");
    EXPECT_EQ(fetch(url(state_of(tunnels, good).bound_port, "small.txt")), "tunnel works\n");
    ::close(other);
}

// The cap grows with the open connections, but never past its ceiling: the
// most clients a forward takes cannot make it hold more.
static_assert(SshTunnels::forward_cap(1) == SshTunnels::FORWARD_BUFFER_CAP);
static_assert(SshTunnels::forward_cap(100) == 100 * SshTunnels::CONNECTION_SHARE);
static_assert(SshTunnels::forward_cap(1024) == SshTunnels::FORWARD_BUFFER_CEILING);

TEST_F(SshTunnelsTest, SlowReadersKeepMemoryBounded) {
    // libssh grants each channel a window of its own (about 1.28 MB), so
    // many slow readers would hold that much each unless the forward stops
    // reading the socket at its cap (which grows with the connections open).
    for (const int readers : {1, 100}) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        auto conn = connect();
        SshTunnels tunnels;
        tunnels.attach(conn);
        const int id = tunnels.add(local_to_http());
        const int port = state_of(tunnels, id).bound_port;
        const long rss_before = rss_kib();
        const std::string request = "GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n";
        std::vector<int> fds;
        for (int i = 0; i < readers; ++i) {
            const int fd = connect_to(port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
            fds.push_back(fd);
        }
        // Up to 1 MB/s each for 4 s, while the server could send at hundreds of MB/s.
        size_t read_total = 0;
        std::uint64_t peak_buffered = 0;
        const auto end = Clock::now() + 4s;
        char buf[16384];
        while (Clock::now() < end) {
            for (int fd : fds) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) read_total += static_cast<size_t>(n);
            }
            peak_buffered = std::max(peak_buffered, state_of(tunnels, id).buffered_bytes);
            std::this_thread::sleep_for(15ms);
        }
        const auto s = state_of(tunnels, id);
        const long rss_growth_kib = rss_kib() - rss_before;
        for (int fd : fds) ::close(fd);
        EXPECT_GT(read_total, readers * 500'000u);
        EXPECT_LT(read_total, readers * 20'000'000u);
        // What the engine holds, here and in libssh (one channel read may
        // pass the cap by what libssh held for it), and what it took from
        // the server beyond what the clients read (the rest waits in the
        // kernel's socket buffers of each connection and behind the server's
        // windows).
        EXPECT_LE(peak_buffered, SshTunnels::forward_cap(readers) + 4'000'000u);
        EXPECT_LT(s.bytes_from_server, read_total + 16'000'000u + readers * 1'000'000u);
        // Without the cap on reading the socket the windows fill in libssh
        // (RSS +116 MiB with 100 readers); libssh keeps each channel's
        // buffer at its largest, hence the margin over what is held.
        EXPECT_LT(rss_growth_kib, RSS_FACTOR * 96 * 1024) << "peak buffered " << peak_buffered;
    }
}

TEST_F(SshTunnelsTest, TargetThatNeverReadsStopsTheClientNotMemory) {
    // A target that takes connections (the kernel's backlog) and never reads.
    const int sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(sink, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
    auto conn = connect();
    SshTunnels tunnels;
    tunnels.attach(conn);
    TunnelPlan plan = local_to_http();
    plan.target_port = ntohs(a.sin_port);
    const int id = tunnels.add(plan);
    const int fd = connect_to(state_of(tunnels, id).bound_port);
    ASSERT_GE(fd, 0);
    // The client writes as fast as it may for 3 s.
    std::vector<char> block(65536, 'u');
    size_t sent = 0;
    std::uint64_t peak_buffered = 0;
    const auto end = Clock::now() + 3s;
    while (Clock::now() < end) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else
            std::this_thread::sleep_for(5ms);
        peak_buffered = std::max(peak_buffered, state_of(tunnels, id).buffered_bytes);
    }
    const auto s = state_of(tunnels, id);
    ::close(fd);
    ::close(sink);
    // Held here: at most one connection's buffer; sent on: the server's
    // window and the kernel's buffers, far from what 3 s at full speed make.
    EXPECT_LE(peak_buffered, SshTunnels::CONNECTION_BUFFER);
    EXPECT_GT(s.bytes_to_server, 0u);
    EXPECT_LT(s.bytes_to_server, 32'000'000u);
    EXPECT_LT(sent, 48'000'000u);
}

}  // namespace
