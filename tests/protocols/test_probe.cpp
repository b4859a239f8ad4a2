// The reachability probe rounds against real sockets on 127.0.0.1; names come
// from an injected resolver, so nothing reaches real DNS.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a round reported, and when, as the probe threads deliver it.
class Reports {
  public:
    ProbeReport sink() {
        return [this](int64_t id, const ProbeResult& r) {
            std::lock_guard lock(mutex_);
            got_[id] = r;
            at_[id] = Clock::now();
            ++count_;
            cv_.notify_all();
        };
    }
    // Waits until count reports came in; false after ms.
    bool wait_for(int count, int ms = 10000) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, milliseconds(ms), [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    ProbeResult result(int64_t id) {
        std::lock_guard lock(mutex_);
        return got_.at(id);
    }
    bool has(int64_t id) {
        std::lock_guard lock(mutex_);
        return got_.count(id) > 0;
    }
    Clock::time_point at(int64_t id) {
        std::lock_guard lock(mutex_);
        return at_.at(id);
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int64_t, ProbeResult> got_;
    std::map<int64_t, Clock::time_point> at_;
    int count_ = 0;
};

// Names the tests know; a held name's look-up waits until released.
class TestResolver {
  public:
    TestResolver() {
        set_ipv4_resolver([this](const std::string& host) { return resolve(host); });
    }
    ~TestResolver() {
        release();
        set_ipv4_resolver({});
    }
    void add(const std::string& name, uint32_t address, bool held = false) {
        std::lock_guard lock(mutex_);
        names_[name] = address;
        if (held) held_.insert(name);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_.clear();
        }
        cv_.notify_all();
    }
    bool wait_for_waiting(int n, int ms = 5000) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, milliseconds(ms), [&] { return waiting_ >= n; });
    }
    int asked(const std::string& name) {
        std::lock_guard lock(mutex_);
        return asked_[name];
    }

  private:
    std::optional<uint32_t> resolve(const std::string& host) {
        std::unique_lock lock(mutex_);
        ++asked_[host];
        if (held_.count(host)) {
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_.count(host); });
            --waiting_;
        }
        auto it = names_.find(host);
        if (it == names_.end()) return std::nullopt;
        return it->second;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, uint32_t> names_;
    std::set<std::string> held_;
    std::map<std::string, int> asked_;
    int waiting_ = 0;
};

// Polls pred until it holds or ms pass (no event loop here).
bool eventually(const std::function<bool()>& pred, int ms) {
    const auto deadline = Clock::now() + milliseconds(ms);
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

int open_files() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

enum class Port { Listening, Closed, Silent, Missing, Text };

struct ProbeCase {
    const char* name;
    const char* host;
    Port port;
    const char* port_text;  // for Port::Text; "%d" stands for the listening port
    bool online;
    const char* ip_type;
};

TEST(ProbeRound, EachEntryGetsItsClassAndWhetherItsPortAnswers) {
    TestResolver resolver;
    resolver.add("alias.test", 0x7F000001u);  // 127.0.0.1
    resolver.add("other.test", 0x7F000002u);  // 127.0.0.2: nobody listens there
    resolver.add("nas.test", 0xC0A8010Au);    // 192.168.1.10
    resolver.add("pub.test", 0x5DB8D822u);    // 93.184.216.34
    const ProbeCase cases[] = {
        {"listening", "127.0.0.1", Port::Listening, "", true, "local"},
        {"closed", "127.0.0.1", Port::Closed, "", false, "local"},
        {"silent", "127.0.0.1", Port::Silent, "", false, "local"},
        {"name_through_the_injected_resolver", "alias.test", Port::Listening, "", true, "local"},
        {"connects_to_the_injected_address", "other.test", Port::Listening, "", false, "local"},
        {"unresolved_name", "nowhere.test", Port::Listening, "", false, "unknown"},
        {"no_host", "", Port::Listening, "", false, "unknown"},
        {"missing_port", "127.0.0.1", Port::Missing, "", false, "local"},
        {"empty_port", "nas.test", Port::Text, "", false, "local"},
        {"public_without_port", "pub.test", Port::Missing, "", false, "public"},
        {"port_not_a_number", "127.0.0.1", Port::Text, "abc", false, "local"},
        {"port_with_blanks", "127.0.0.1", Port::Text, " %d ", true, "local"},
        {"port_out_of_range", "127.0.0.1", Port::Text, "70000", false, "local"},
        {"port_zero", "127.0.0.1", Port::Text, "0", false, "local"},
        {"port_negative", "127.0.0.1", Port::Text, "-22", false, "local"},
    };
    conntest::Listener listener;
    conntest::SilentPort silent;
    std::vector<ProbeTarget> targets;
    int answering = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::optional<std::string> port;
        switch (c.port) {
            case Port::Listening:
                port = std::to_string(listener.port());
                break;
            case Port::Closed:
                port = std::to_string(testsupport::free_port());
                break;
            case Port::Silent:
                port = std::to_string(silent.port());
                break;
            case Port::Missing:
                break;
            case Port::Text: {
                std::string t = c.port_text;
                auto at = t.find("%d");
                if (at != std::string::npos) t.replace(at, 2, std::to_string(listener.port()));
                port = t;
            }
        }
        answering += c.online;
        targets.push_back({static_cast<int64_t>(i), c.host, port});
    }
    Reports reports;
    const auto round = start_probe_round(targets, reports.sink(), 300);
    ASSERT_TRUE(reports.wait_for(static_cast<int>(std::size(cases))));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ProbeResult r = reports.result(static_cast<int64_t>(i));
        EXPECT_EQ(r.online, cases[i].online);
        EXPECT_EQ(r.ip_type, cases[i].ip_type);
    }
    EXPECT_TRUE(listener.wait_for_closed_connections(answering)) << "closed, nothing sent";
    EXPECT_FALSE(listener.connection_within(100)) << "one connection per answering entry";
    EXPECT_EQ(resolver.asked("alias.test"), 1) << "a name is resolved once";
    EXPECT_EQ(resolver.asked("127.0.0.1"), 0) << "a literal address needs no look-up";
    // Everything reported once: a late second report would land here.
    EXPECT_EQ(reports.count(), static_cast<int>(std::size(cases)));
}

TEST(ProbeRound, SilentHostsCostOneTimeOutTogetherAndHoldUpNoAnswer) {
    constexpr int TIMEOUT_MS = 800;
    conntest::Listener listener;
    conntest::SilentPort silent;
    for (int silent_entries : {16, 64}) {
        SCOPED_TRACE(silent_entries);
        std::vector<ProbeTarget> targets;
        for (int i = 0; i < silent_entries; ++i)
            targets.push_back({i, "127.0.0.1", std::to_string(silent.port())});
        // The answering entry comes last, behind every silent one.
        const int64_t answer = silent_entries;
        targets.push_back({answer, "127.0.0.1", std::to_string(listener.port())});
        Reports reports;
        const int files_before = open_files();
        const auto start = Clock::now();
        const auto round = start_probe_round(targets, reports.sink(), TIMEOUT_MS);
        ASSERT_TRUE(reports.wait_for(1, TIMEOUT_MS * 4));
        ASSERT_TRUE(reports.has(answer)) << "the answering entry reports first";
        EXPECT_TRUE(reports.result(answer).online);
        EXPECT_LT(reports.at(answer) - start, milliseconds(TIMEOUT_MS / 2));
        // Every attempt is under way at once: a socket each, no thread each.
        EXPECT_GE(open_files() - files_before, silent_entries);
        EXPECT_EQ(testsupport::threads_named("reachability"), 1);
        EXPECT_LE(testsupport::threads_named("probe-lookup"), 8);

        ASSERT_TRUE(reports.wait_for(silent_entries + 1, TIMEOUT_MS * 4));
        for (int i = 0; i < silent_entries; ++i) {
            EXPECT_FALSE(reports.result(i).online) << i;
            const auto took = reports.at(i) - start;
            EXPECT_GE(took, milliseconds(TIMEOUT_MS)) << "entry " << i << " waited its time-out";
            EXPECT_LT(took, milliseconds(TIMEOUT_MS * 3 / 2)) << "entry " << i << " queued";
        }
        EXPECT_TRUE(listener.wait_for_closed_connections(1));
        // The listener keeps the connection it accepted.
        EXPECT_LE(open_files(), files_before + 1) << "every socket closed";
    }
}

TEST(ProbeRound, ACancelledRoundClosesItsConnectionsAndReportsNothingMore) {
    TestResolver resolver;
    resolver.add("slow.test", 0x7F000001u, true);
    conntest::Listener listener;
    conntest::SilentPort silent;
    std::vector<ProbeTarget> targets;
    for (int i = 0; i < 20; ++i) targets.push_back({i, "127.0.0.1", std::to_string(silent.port())});
    targets.push_back({20, "slow.test", std::to_string(listener.port())});
    Reports reports;
    const int files_before = open_files();
    auto round = start_probe_round(targets, reports.sink(), 5000);
    ASSERT_TRUE(resolver.wait_for_waiting(1));
    ASSERT_TRUE(eventually([&] { return open_files() - files_before >= 20; }, 5000));

    // A new round in its place, as a second Refresh gives.
    Reports next;
    round =
        start_probe_round({{1, "127.0.0.1", std::to_string(listener.port())}}, next.sink(), 5000);
    ASSERT_TRUE(next.wait_for(1));
    EXPECT_TRUE(next.result(1).online) << "the new round does not wait for the old one";
    EXPECT_TRUE(listener.wait_for_closed_connections(1));
    // (The listener keeps the connection it accepted.)
    EXPECT_TRUE(eventually([&] { return open_files() <= files_before + 1; }, 2000))
        << "the old round's sockets close at once, not at their time-out";

    // The look-up that was under way finishes; its connection is not made.
    resolver.release();
    EXPECT_FALSE(listener.connection_within(300));
    EXPECT_EQ(reports.count(), 0);
}

TEST(ProbeRound, ANameStuckInItsLookUpHoldsUpNoOtherEntry) {
    TestResolver resolver;
    conntest::Listener listener;
    const std::string port = std::to_string(listener.port());
    std::vector<ProbeTarget> targets;
    for (int i = 0; i < 3; ++i) {
        resolver.add("stuck" + std::to_string(i) + ".test", 0x7F000001u, true);
        targets.push_back({i, "stuck" + std::to_string(i) + ".test", port});
    }
    resolver.add("quick.test", 0x7F000001u);
    targets.push_back({10, "quick.test", port});
    targets.push_back({11, "127.0.0.1", port});
    Reports reports;
    const auto round = start_probe_round(targets, reports.sink(), 2000);
    ASSERT_TRUE(reports.wait_for(2));
    EXPECT_TRUE(reports.has(10) && reports.result(10).online);
    EXPECT_TRUE(reports.has(11) && reports.result(11).online);
    ASSERT_TRUE(resolver.wait_for_waiting(3));
    EXPECT_EQ(reports.count(), 2);
    resolver.release();
    ASSERT_TRUE(reports.wait_for(5));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(reports.result(i).online) << i;
    EXPECT_TRUE(listener.wait_for_closed_connections(5));
}

}  // namespace
