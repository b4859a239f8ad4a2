// The reachability probe against real sockets on 127.0.0.1; names come from
// an injected resolver, so nothing reaches real DNS.
#include <gtest/gtest.h>

#include <map>

#include "common/ip_type.h"
#include "protocols/reachability_probe.h"
#include "support/process.h"
#include "test_probe_listener.h"

namespace {

// Checks the probe in three layers: reading a port number from text, probing a host and port for a
// class and an online flag, and the connect with its deadline. The first two are tables of cases
// run by one test body each. The probe cases put a fake resolver in place before the test and take
// it out afterwards, and a listener made in the test body supplies a port that really answers. The
// last test calls the connect function directly with a numeric address, so it needs no resolver.
struct NumberCase {
    const char* text;
    std::optional<long long> value;
};

class WholeNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, ReadsDecimalIntegersWithBlanksAround) {
    EXPECT_EQ(read_whole_number(GetParam().text), GetParam().value)
        << '"' << GetParam().text << '"';
}

// Blanks count as harmless around the number but not inside it, and one sign may stand directly
// before the digits. "007" gives 7, so a leading zero does not mean octal. The smallest value is
// written as -9223372036854775807LL - 1 because its digits alone do not fit a long long. Twenty
// nines must give no value, not the nearest limit.
INSTANTIATE_TEST_SUITE_P(
    Texts, WholeNumber,
    ::testing::Values(NumberCase{"22", 22}, NumberCase{" 22 ", 22}, NumberCase{"\t8022\n", 8022},
                      NumberCase{"+5", 5}, NumberCase{"-1", -1}, NumberCase{"007", 7},
                      NumberCase{"", std::nullopt}, NumberCase{"   ", std::nullopt},
                      NumberCase{"abc", std::nullopt}, NumberCase{"22x", std::nullopt},
                      NumberCase{"1.5", std::nullopt}, NumberCase{"12 34", std::nullopt},
                      NumberCase{"0x16", std::nullopt}, NumberCase{"-", std::nullopt},
                      NumberCase{"+", std::nullopt}, NumberCase{"+-1", std::nullopt},
                      NumberCase{"--1", std::nullopt}, NumberCase{"- 1", std::nullopt},
                      NumberCase{"-9223372036854775808", -9223372036854775807LL - 1},
                      NumberCase{"99999999999999999999", std::nullopt}));

// Tells the test body where the port text comes from: the live listener, a free port, no value at
// all, or the case's own text.
enum class Port { Listening, Closed, Missing, Text };

struct ProbeCase {
    const char* name;
    const char* host;
    Port port;
    const char* port_text;  // for Port::Text; "%d" stands for the listening port
    bool online;
    const char* ip_type;
};
// GoogleTest finds this through the argument's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

class Probe : public ::testing::TestWithParam<ProbeCase> {
  protected:
    void SetUp() override {
        const std::map<std::string, uint32_t> names = {
            {"alias.test", 0x7F000001u},  // 127.0.0.1
            {"other.test", 0x7F000002u},  // 127.0.0.2: nobody listens there
            {"nas.test", 0xC0A8010Au},    // 192.168.1.10
            {"pub.test", 0x5DB8D822u}};   // 93.184.216.34
        set_ipv4_resolver([names](const std::string& host) -> std::optional<uint32_t> {
            if (host == "127.0.0.1") return 0x7F000001u;
            auto it = names.find(host);
            if (it == names.end()) return std::nullopt;
            return it->second;
        });
    }
    // The resolver is set through a free function and not held by the fixture, so it has to be
    // taken out again or it would serve later tests.
    void TearDown() override { set_ipv4_resolver({}); }
};

TEST_P(Probe, FindsTheClassAndWhetherThePortAnswers) {
    const auto& c = GetParam();
    conntest::Listener listener;
    std::optional<std::string> port;
    switch (c.port) {
        case Port::Listening:
            port = std::to_string(listener.port());
            break;
        case Port::Closed:
            port = std::to_string(testsupport::free_port());
            break;
        case Port::Missing:
            break;
        case Port::Text: {
            // With a listener on port 40001, " %d " becomes " 40001 "; text without the mark is
            // passed on as it stands.
            std::string t = c.port_text;
            auto at = t.find("%d");
            if (at != std::string::npos) t.replace(at, 2, std::to_string(listener.port()));
            port = t;
        }
    }
    const ProbeResult r = probe_reachability(c.host, port);
    EXPECT_EQ(r.online, c.online);
    EXPECT_EQ(r.ip_type, c.ip_type);
    // An offline case may have made no connection to this listener, so waiting for one to close
    // makes sense for online cases alone.
    if (c.online) {
        EXPECT_TRUE(listener.wait_for_closed_connections(1)) << "closed, nothing sent";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Probe,
    ::testing::Values(
        ProbeCase{"listening", "127.0.0.1", Port::Listening, "", true, "local"},
        ProbeCase{"closed", "127.0.0.1", Port::Closed, "", false, "local"},
        ProbeCase{"name_through_the_injected_resolver", "alias.test", Port::Listening, "", true,
                  "local"},
        ProbeCase{"connects_to_the_injected_address", "other.test", Port::Listening, "", false,
                  "local"},
        ProbeCase{"unresolved_name", "nowhere.test", Port::Listening, "", false, "unknown"},
        ProbeCase{"no_host", "", Port::Listening, "", false, "unknown"},
        ProbeCase{"missing_port", "127.0.0.1", Port::Missing, "", false, "local"},
        ProbeCase{"empty_port", "nas.test", Port::Text, "", false, "local"},
        ProbeCase{"public_without_port", "pub.test", Port::Missing, "", false, "public"},
        ProbeCase{"port_not_a_number", "127.0.0.1", Port::Text, "abc", false, "local"},
        ProbeCase{"port_with_blanks", "127.0.0.1", Port::Text, " %d ", true, "local"},
        ProbeCase{"port_out_of_range", "127.0.0.1", Port::Text, "70000", false, "local"},
        ProbeCase{"port_zero", "127.0.0.1", Port::Text, "0", false, "local"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeDeadline, APortThatNeverAnswersIsOfflineAfterTheDeadline) {
    // A listener whose queue is full drops new handshakes: the connect neither
    // succeeds nor is refused, as with a host that swallows packets.
    conntest::Listener listener(0);
    std::vector<int> fillers;
    // Eight attempts are more than a backlog of 0 can hold. The sockets do not block, so a connect
    // that gets no answer returns at once instead of stalling the loop.
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(listener.port()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    ::usleep(100 * 1000);
    EXPECT_FALSE(tcp_connect_probe(0x7F000001u, listener.port(), 300));
    // Closed after the probe has returned; closing them earlier could free room in the queue.
    for (int fd : fillers) ::close(fd);
}

}  // namespace
