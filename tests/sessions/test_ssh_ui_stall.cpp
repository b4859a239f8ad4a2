// The UI thread never waits on a connection that a frozen server holds: with
// the server frozen in the middle of an SFTP listing, Return in the command
// field returns at once, and the line reaches the shell once the server
// answers again.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "common/worker_pool.h"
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

}  // namespace
