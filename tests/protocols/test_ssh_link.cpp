// Link checks against a real sshd: a killed server, a frozen one, a healthy idle one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/timing.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_connection_impl.h"
#include "protocols/ssh/ssh_shell.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class SshLink : public ::testing::Test {
  protected:
    void SetUp() override {
        timing().silent_link_timeout_s = 2;
        timing().keepalive_s = 1;
        sshd_.trust_host_key(home_.path() / ".ssh" / "known_hosts");
    }
    void TearDown() override { sshd_.thaw(); }
    std::shared_ptr<SshConnection> connect() {
        auto o = testsupport::key_options(sshd_);
        o.timeout_s = 5;
        o.allow_host_key_prompt = false;
        return SshConnection::connect(o);
    }
    // Calls check_link every step until it reports the link gone; returns the time taken.
    static std::chrono::duration<double> time_to_loss(SshConnection& c,
                                                      std::chrono::milliseconds step,
                                                      std::chrono::seconds limit) {
        const auto start = Clock::now();
        while (Clock::now() - start < limit) {
            if (!c.check_link()) break;
            std::this_thread::sleep_for(step);
        }
        return Clock::now() - start;
    }

    testsupport::TempHome home_;
    testsupport::SshdFixture sshd_;
    testsupport::TimingGuard timing_guard_;
};

TEST_F(SshLink, HealthyIdleLinkStaysUp) {
    auto conn = connect();
    conn->set_keepalive(timing().keepalive_s);
    auto shell = conn->open_shell();
    // Several silent-link periods with nothing to read.
    const auto end = Clock::now() + 7s;
    while (Clock::now() < end) {
        ASSERT_TRUE(conn->check_link());
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(conn->exec("echo still").out, "still\n");
}

TEST_F(SshLink, KeepalivesReachTheServerAtTheirInterval) {
    auto conn = connect();
    auto count = [&] {
        const std::string log = sshd_.log();
        size_t n = 0;
        for (size_t p = log.find("keepalive@openssh.com"); p != std::string::npos;
             p = log.find("keepalive@openssh.com", p + 1))
            ++n;
        return n;
    };
    const size_t before = count();
    conn->set_keepalive(1);
    std::this_thread::sleep_for(4500ms);
    // libssh keeps one request in flight, so a probe goes out at least every other second.
    EXPECT_GE(count() - before, 2u) << "keepalives seen: " << count() - before;
    conn->set_keepalive(0);
    std::this_thread::sleep_for(500ms);
    const size_t stopped = count();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(count(), stopped);
}

TEST_F(SshLink, KilledServerIsSeenAtTheNextCheck) {
    auto conn = connect();
    auto shell = conn->open_shell();
    ASSERT_TRUE(conn->check_link());
    sshd_.kill_connections();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(conn->check_link());
    EXPECT_FALSE(conn->is_connected());
    EXPECT_FALSE(shell->read(4096, 100).has_value());
    EXPECT_THROW(conn->exec("true"), SshError);
}

TEST_F(SshLink, FrozenServerIsSeenAfterTheSilentLinkTime) {
    auto conn = connect();
    auto shell = conn->open_shell();
    ASSERT_TRUE(conn->check_link());
    sshd_.freeze();
    const auto took = time_to_loss(*conn, 500ms, 15s);
    EXPECT_FALSE(conn->check_link());
    EXPECT_GE(took.count(), 1.5);
    EXPECT_LT(took.count(), 6.0);
}

TEST_F(SshLink, FrozenServerIsSeenWhileAnotherUserWaitsUnderTheLock) {
    auto conn = connect();
    auto sftp = conn->open_sftp();
    ASSERT_TRUE(conn->check_link());
    sshd_.freeze();
    // A listing now waits for an answer that never comes.
    auto waiting = std::async(std::launch::async, [&] {
        try {
            sftp->list_dir("/");
        } catch (const SshError&) {
        }
    });
    std::this_thread::sleep_for(100ms);
    const auto took = time_to_loss(*conn, 500ms, 15s);
    EXPECT_FALSE(conn->check_link());
    EXPECT_LT(took.count(), 6.0);
    // Seeing the loss also ends the waiting listing.
    EXPECT_EQ(waiting.wait_for(3s), std::future_status::ready);
}

// The last probe was answered just before the freeze, and from then on the
// connection stays taken by a libssh call that waits on the server outside
// any exchange of ours (closing a remote file or folder does): no new probe
// can go out, and the silence must be seen all the same.
TEST_F(SshLink, FrozenServerIsSeenWhileTheConnectionStaysBusy) {
    auto conn = connect();
    auto shell = conn->open_shell();
    ASSERT_TRUE(conn->check_link());
    // The server answers in order: once this command is done, so is the probe.
    ASSERT_EQ(conn->exec("echo answered").out, "answered\n");
    ASSERT_TRUE(conn->check_link());
    ASSERT_EQ(conn->exec("echo answered").out, "answered\n");
    std::promise<void> taken;
    std::atomic<bool> give_up{false};
    auto busy = std::async(std::launch::async, [&] {
        std::lock_guard lock(conn->impl().mutex);
        taken.set_value();
        while (conn->is_connected() && !give_up) std::this_thread::sleep_for(10ms);
    });
    taken.get_future().wait();
    sshd_.freeze();
    const auto took = time_to_loss(*conn, 250ms, 15s);
    const bool seen = !conn->check_link();
    give_up = true;
    EXPECT_TRUE(seen) << "the silence went unnoticed while the connection was busy";
    EXPECT_LT(took.count(), 6.0);
    EXPECT_EQ(busy.wait_for(3s), std::future_status::ready);
}

TEST_F(SshLink, RestartedServerTakesANewConnection) {
    auto conn = connect();
    sshd_.restart();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(conn->check_link());
    auto fresh = connect();
    EXPECT_TRUE(fresh->check_link());
    EXPECT_EQ(fresh->exec("echo back").out, "back\n");
}

}  // namespace
