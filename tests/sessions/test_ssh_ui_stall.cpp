// The UI thread never waits on a connection that a frozen server holds: with
// the server frozen in the middle of an SFTP listing, Return in the command
// field returns at once, and the line reaches the shell once the server
// answers again. And typed lines never queue behind long work: with every
// shared worker and three output queues stuck on frozen servers, a line typed
// into a live session runs in its shell at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/worker_pool.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_terminal.h"
#include "test_ssh_session_support.h"

namespace {

using sshtest::SessionRig;
using sshtest::wait_for_output;
using sshtest::wait_until;

TEST(SshUiStall, ReturnDuringAListingOnAFrozenServerDoesNotStallTheUiThread) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->terminal().input());
    WorkerPool& pool = WorkerPool::shared();
    ASSERT_TRUE(wait_until([&] { return pool.running() == 0; }));

    rig.sshd.freeze();
    s->populate_remote_treeview();
    // The listing waits on the frozen server on a worker, holding the
    // connection for its request.
    ASSERT_TRUE(wait_until([&] { return pool.running() >= 1; }));
    sshtest::pump(300);
    ASSERT_GE(pool.running(), 1u) << "the listing is still waiting on the server";

    // A heartbeat measures how long the event loop goes without a turn.
    QElapsedTimer beat;
    qint64 longest_gap = 0;
    QTimer heartbeat;
    heartbeat.setInterval(5);
    QObject::connect(&heartbeat, &QTimer::timeout,
                     [&] { longest_gap = std::max(longest_gap, beat.restart()); });
    beat.start();
    heartbeat.start();
    sshtest::pump(50);

    s->terminal().input()->setText(QStringLiteral("echo stall-check-$((6*7))"));
    QElapsedTimer key;
    key.start();
    QTest::keyClick(s->terminal().input(), Qt::Key_Return);
    const qint64 key_ms = key.elapsed();
    sshtest::pump(200);
    heartbeat.stop();

    std::printf("Return on a frozen server: key event %lld ms, longest event-loop gap %lld ms\n",
                static_cast<long long>(key_ms), static_cast<long long>(longest_gap));
    EXPECT_LT(key_ms, 50);
    EXPECT_TRUE(s->terminal().input()->text().isEmpty()) << "the line was taken";

    rig.sshd.thaw();
    EXPECT_TRUE(wait_for_output(*s, "stall-check-42")) << "the line reached the shell in the end";
}

// Every thread of this process on the first four of its CPUs while it lives
// (threads started meanwhile inherit it), as on a 4-core machine.
class FourCores {
  public:
    FourCores() {
        sched_getaffinity(0, sizeof before_, &before_);
        CPU_ZERO(&four_);
        for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 4; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &four_);
                ++n;
            }
        apply(four_);
    }
    ~FourCores() { apply(before_); }
    FourCores(const FourCores&) = delete;
    FourCores& operator=(const FourCores&) = delete;

  private:
    static void apply(const cpu_set_t& set) {
        DIR* tasks = opendir("/proc/self/task");
        if (!tasks) return;
        while (dirent* e = readdir(tasks))
            if (e->d_name[0] != '.') sched_setaffinity(std::atoi(e->d_name), sizeof set, &set);
        closedir(tasks);
    }
    cpu_set_t before_{};
    cpu_set_t four_{};
};

TEST(SshUiStall, TypedLineOfALiveSessionDoesNotWaitBehindThreeFrozenServers) {
    FourCores four_cores;
    SessionRig rig;
    testsupport::SshdFixture frozen_servers[3];
    rig.trust_server();
    std::vector<std::shared_ptr<SSHSession>> frozen;
    for (auto& server : frozen_servers) {
        server.trust_host_key(rig.known_hosts());
        frozen.push_back(rig.open(server.login_record("frozen")));
        ASSERT_TRUE(frozen.back());
    }
    auto live = rig.open();
    ASSERT_TRUE(live);
    WorkerPool& pool = WorkerPool::shared();
    ASSERT_TRUE(wait_until([&] { return pool.running() == 0; }));
    // The frozen shells swallow what they get once thawed, echoing nothing,
    // so the large writes below end soon after the thaw.
    for (std::size_t i = 0; i < frozen.size(); ++i) {
        const auto sinking = testsupport::SshdFixture::home() / ("sinking-" + std::to_string(i));
        std::filesystem::remove(sinking);
        frozen[i]->terminal().execute_head_command(
            "stty -echo; echo >" + sinking.string() + "; cat >/dev/null", nullptr);
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(sinking); }));
        std::filesystem::remove(sinking);
    }
    // From Return to the shell running the line: the file it writes.
    const std::filesystem::path mark = testsupport::SshdFixture::home() / "typed-mark";
    std::filesystem::remove(mark);
    const std::string line = "echo typed >" + mark.string();
    const auto typed_latency_ms = [&] {
        QElapsedTimer typed;
        typed.start();
        sshtest::type_command(*live, line);
        const bool ran = wait_until([&] { return std::filesystem::exists(mark); }, 20000);
        const qint64 ms = typed.elapsed();
        std::filesystem::remove(mark);
        return ran ? ms : -1;
    };
    const qint64 before_ms = typed_latency_ms();
    ASSERT_GE(before_ms, 0) << "the line never ran in the live shell";

    for (auto& server : frozen_servers) server.freeze();
    // Long work on every worker of the shared pool: on each frozen server a
    // write larger than the channel's window (it holds the connection until
    // the server takes it) and commands queued behind it, as statistics
    // polls and transfers wait.
    for (auto& s : frozen)
        pool.submit([sh = s->shell_channel()] {
            try {
                sh->write(std::string(8u << 20, 'x'));
            } catch (const std::exception&) {
            }
        });
    // Each large write holds its connection: a look that only tries the
    // lock finds it taken, now and a moment later.
    const auto all_held = [&] {
        return std::all_of(frozen.begin(), frozen.end(), [](const auto& s) {
            bool busy = false;
            s->shell_channel()->read_now(1, &busy, true);
            return busy;
        });
    };
    ASSERT_TRUE(wait_until(all_held));
    sshtest::pump(200);
    ASSERT_TRUE(all_held()) << "the large writes wait on the frozen servers";
    for (std::size_t i = 0; i < pool.size(); ++i)
        pool.submit([conn = frozen[i % frozen.size()]->connection()] {
            try {
                conn->exec("true", 60.0);
            } catch (const std::exception&) {
            }
        });
    ASSERT_TRUE(wait_until([&] { return pool.running() == pool.size(); }));
    // A broadcast line and an interrupt to each frozen session: their output
    // queues wait on their connections.
    for (auto& s : frozen) {
        s->terminal().execute_head_command("echo frozen-line", nullptr);
        s->terminal().send_interrupt_then(nullptr);
    }
    ASSERT_TRUE(wait_until([&] { return WorkerPool::output().running() >= frozen.size(); }))
        << "each frozen session's output queue waits on its connection";
    sshtest::pump(300);
    ASSERT_EQ(pool.running(), pool.size()) << "the long work still holds every worker";

    const qint64 frozen_ms = typed_latency_ms();
    std::printf(
        "Return to the live shell running the line: %lld ms alone, %lld ms beside "
        "three frozen servers\n",
        static_cast<long long>(before_ms), static_cast<long long>(frozen_ms));
    EXPECT_GE(frozen_ms, 0) << "the line never ran in the live shell";
    EXPECT_LT(frozen_ms, 100);

    // Closed while frozen, as the window closes them: the closes queue behind
    // the stuck writes.
    for (auto& s : frozen) s->on_closing();
    frozen.clear();
    for (auto& server : frozen_servers) server.thaw();
    EXPECT_TRUE(wait_until([&] { return pool.running() == 0; }, 60000));
}

}  // namespace
