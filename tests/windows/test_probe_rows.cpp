// Probe results on the rows of the saved-connections tree: real sockets on
// 127.0.0.1, names through the injected resolver only.
#include <algorithm>
#include <chrono>

#include "common/palette.h"
#include "common/timing.h"
#include "protocols/reachability_probe.h"
#include "protocols/test_probe_listener.h"
#include "support/process.h"
#include "support/timing_guard.h"
#include "test_connection_dialog_fixture.h"

namespace {
using Clock = std::chrono::steady_clock;
using conntest::DialogTest;
using conntest::entry;
using std::chrono::milliseconds;

// Every test runs the same course: names go into the resolver, the entries into the store file,
// and open() then shows them as rows, each connection row with a probe behind it. Probes answer
// later from worker threads, so a test polls with wait_until before it looks at a row. The store
// has to be written before open() or a refresh, since the rows are read from the file.
class ProbeRows : public DialogTest {
  protected:
    // True once the row's probe has reported (it then carries one tag).
    bool reported(const QString& label) {
        // The row is looked up afresh on each poll, so no item pointer is held while the tree may
        // reload. A row that is not there yet counts as not reported, and the polling goes on.
        auto* r = row(label);
        return r && !SavedConnectionsTree::tags(r).isEmpty();
    }
    // Means something only after a probe has reported: without a stored brush, value<QBrush>()
    // gives a default one, whose colour is black.
    static QColor text_colour(QTreeWidgetItem* item) {
        return item->data(1, Qt::ForegroundRole).value<QBrush>().color();
    }
    void expect_row(const QString& label, bool online, const char* icon) {
        auto* r = row(label);
        ASSERT_NE(r, nullptr) << label.toStdString();
        // The complete tag list is compared, so a second tag left by another round would fail here
        // too.
        EXPECT_EQ(SavedConnectionsTree::tags(r),
                  QStringList{online ? QStringLiteral("online") : QStringLiteral("offline")})
            << label.toStdString();
        EXPECT_EQ(text_colour(r), QColor(online ? FOREGROUND_COLOR : TEMP_WARN_COLOR))
            << label.toStdString();
        // The icon follows the address and not the outcome: "closed" is offline and still gets the
        // local icon.
        EXPECT_EQ(r->text(0), QString::fromUtf8(icon)) << label.toStdString();
    }
    conntest::Listener listener;
};

TEST_F(ProbeRows, EachRowTakesItsProbesAnswer) {
    resolver.add("nas.test", conntest::ipv4(192, 168, 1, 10));
    resolver.add("pub.test", conntest::ipv4(93, 184, 216, 34));
    resolver.add("loop.test", conntest::ipv4(127, 0, 0, 1));
    // No listener of this test stands behind this port, so the row using it resolves well and
    // still ends offline.
    const int closed = testsupport::free_port();
    write_store(
        {{"Lab",
          {entry({{"label", "live"},
                  {"protocol", "SSH"},
                  {"host", "127.0.0.1"},
                  {"port", listener.port()}}),
           entry({{"label", "named"},
                  {"protocol", "Telnet"},
                  {"host", "loop.test"},
                  {"port", std::to_string(listener.port())}}),
           entry({{"label", "closed"},
                  {"protocol", "Telnet"},
                  {"host", "127.0.0.1"},
                  {"port", std::to_string(closed)}}),
           entry({{"label", "lost"},
                  {"protocol", "SSH"},
                  {"host", "nowhere.test"},
                  {"port", listener.port()}})}},
         {"More",
          {entry({{"label", "com"},
                  {"protocol", "Serial (COM)"},
                  {"port_path", "COM1"},
                  {"baud", "9600"}}),
           entry({{"label", "nas"}, {"protocol", "Telnet"}, {"host", "nas.test"}, {"port", ""}}),
           entry({{"label", "pub"}, {"protocol", "FTP/FTPS"}, {"host", "pub.test"}})}}});
    open();
    const QStringList all = {"live", "named", "closed", "lost", "com", "nas", "pub"};
    ASSERT_TRUE(conntest::wait_until([&] {
        // Probes finish in no fixed order, so all seven rows must have reported before the first
        // one is checked.
        return std::all_of(all.begin(), all.end(), [&](const QString& l) { return reported(l); });
    }));
    expect_row("live", true, ICON_LOCAL);
    expect_row("named", true, ICON_LOCAL);
    expect_row("closed", false, ICON_LOCAL);
    // The resolver was never told of nowhere.test, and a serial entry has no host: without an
    // address both rows keep the unknown icon.
    expect_row("lost", false, ICON_UNKNOWN);
    expect_row("com", false, ICON_UNKNOWN);
    expect_row("nas", false, ICON_LOCAL);
    expect_row("pub", false, ICON_PUBLIC);
    // Two of the seven rows reach the listener, "live" and "named"; "lost" carries the same port
    // but gets no address to connect to.
    EXPECT_TRUE(listener.wait_for_closed_connections(2)) << "each probe closes at once";
    // Group rows are not probed.
    EXPECT_EQ(SavedConnectionsTree::tags(row("Lab")), QStringList{"group"});
}

TEST_F(ProbeRows, ARowWaitsInTheNormalColourUntilItsProbeReports) {
    resolver.add("slow.test", conntest::ipv4(127, 0, 0, 1));
    // Must come before open(), or the probe could finish before the waiting state is looked at.
    resolver.hold("slow.test");
    write_store(
        {{"G", {entry({{"label", "slow"}, {"host", "slow.test"}, {"port", listener.port()}})}}});
    open();
    // Once one look-up is waiting, the probe has started and cannot answer, so the checks below do
    // not race with it.
    ASSERT_TRUE(conntest::wait_until([&] { return resolver.waiting() == 1; }));
    auto* r = row("slow");
    EXPECT_EQ(r->text(0), QString::fromUtf8(ICON_UNKNOWN));
    EXPECT_TRUE(SavedConnectionsTree::tags(r).isEmpty());
    // An invalid value means that no brush was set at all, which is stricter than a brush of the
    // same colour.
    EXPECT_FALSE(r->data(1, Qt::ForegroundRole).isValid()) << "the tree's own text colour";
    resolver.release();
    ASSERT_TRUE(conntest::wait_until([&] { return reported("slow"); }));
    expect_row("slow", true, ICON_LOCAL);
}

TEST_F(ProbeRows, RefreshTwiceLeavesOnlyTheLastRoundsResults) {
    // The first two rounds hang in the look-up and would say online; the last
    // round, after the host changed in the file, says offline at once.
    resolver.add("slow.test", conntest::ipv4(127, 0, 0, 1));
    resolver.hold("slow.test");
    write_store(
        {{"G", {entry({{"label", "web"}, {"host", "slow.test"}, {"port", listener.port()}})}}});
    open();
    // A round cancelled before its look-up starts skips it: the first one
    // must be in the resolver before the refresh.
    ASSERT_TRUE(conntest::wait_until([&] { return resolver.waiting() == 1; }));
    QTest::mouseClick(dialog->refresh_button, Qt::LeftButton);
    ASSERT_TRUE(conntest::wait_until([&] { return resolver.waiting() == 2; }));
    write_store(
        {{"G", {entry({{"label", "web"}, {"host", "gone.test"}, {"port", listener.port()}})}}});
    QTest::mouseClick(dialog->refresh_button, Qt::LeftButton);
    ASSERT_TRUE(conntest::wait_until([&] { return reported("web"); }));
    expect_row("web", false, ICON_UNKNOWN);

    // The earlier rounds were cancelled: their look-ups finish, but they
    // neither connect nor report.
    resolver.release();
    EXPECT_FALSE(listener.connection_within(300));
    expect_row("web", false, ICON_UNKNOWN);
}

TEST_F(ProbeRows, ClosingTheDialogWhileProbesRunDropsThem) {
    resolver.add("slow.test", conntest::ipv4(127, 0, 0, 1));
    resolver.hold("slow.test");
    std::vector<ConnectionDetails> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(entry({{"label", "e" + std::to_string(i)},
                              {"host", "slow.test"},
                              {"port", listener.port()}}));
    write_store({{"G", many}});
    open();
    ASSERT_TRUE(conntest::wait_until([&] { return resolver.waiting() >= 1; }));
    dialog->close();
    ASSERT_TRUE(dialog_gone());
    resolver.release();
    // The look-ups under way finish; nothing connects and nothing lands.
    EXPECT_FALSE(listener.connection_within(300));
    conntest::wait_until([] { return false; }, 100);
    EXPECT_TRUE(connected.empty());
}

// Sixteen entries whose port neither answers nor refuses, and one that
// answers, listed last.
class SilentRows : public ProbeRows {
  protected:
    static constexpr int TIMEOUT_MS = 1500;
    void SetUp() override {
        ProbeRows::SetUp();
        timing().probe_connect_timeout_ms = TIMEOUT_MS;
        std::vector<ConnectionDetails> rows;
        for (int i = 0; i < 16; ++i) {
            silent_labels.push_back(QStringLiteral("silent-%1").arg(i, 2, 10, QChar('0')));
            rows.push_back(entry({{"label", silent_labels.back().toStdString()},
                                  {"protocol", "SSH"},
                                  {"host", "127.0.0.1"},
                                  {"port", silent.port()}}));
        }
        rows.push_back(entry({{"label", "answers"},
                              {"protocol", "SSH"},
                              {"host", "127.0.0.1"},
                              {"port", listener.port()}}));
        write_store({{"Lab", rows}});
    }
    void TearDown() override {
        ProbeRows::TearDown();
    }
    int silent_reported() {
        return static_cast<int>(std::count_if(silent_labels.begin(), silent_labels.end(),
                                              [&](const QString& l) { return reported(l); }));
    }
    // The answering row turns online while every silent row still waits, in
    // the normal colour with ICON_UNKNOWN; then every silent row turns
    // offline after its own time-out, all together.
    void expect_one_round_from(Clock::time_point start) {
        ASSERT_TRUE(conntest::wait_until([&] { return reported("answers"); }, TIMEOUT_MS * 4));
        const auto answered = Clock::now() - start;
        EXPECT_EQ(silent_reported(), 0) << "a silent row reported before the answering one";
        for (const QString& l : silent_labels)
            EXPECT_EQ(row(l)->text(0), QString::fromUtf8(ICON_UNKNOWN)) << l.toStdString();
        expect_row("answers", true, ICON_LOCAL);
        EXPECT_LT(answered, milliseconds(TIMEOUT_MS / 2));

        ASSERT_TRUE(conntest::wait_until([&] { return silent_reported() == 16; }, TIMEOUT_MS * 4));
        const auto all = Clock::now() - start;
        for (const QString& l : silent_labels) expect_row(l, false, ICON_LOCAL);
        EXPECT_GE(all, milliseconds(TIMEOUT_MS)) << "each waits its own time-out";
        EXPECT_LT(all, milliseconds(TIMEOUT_MS * 8 / 5)) << "no silent row waits for another";
    }
    conntest::SilentPort silent;
    QStringList silent_labels;
    testsupport::TimingGuard timing_guard_;
};

TEST_F(SilentRows, TheAnsweringEntryUpdatesFirstAndTheSilentOnesAfterOneTimeOut) {
    const int threads_before = testsupport::threads_named("");
    const auto start = Clock::now();
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    // Seventeen probes under way, without a thread each.
    EXPECT_LT(testsupport::threads_named("") - threads_before, 12);
    EXPECT_EQ(testsupport::threads_named("reachability"), 1);
    expect_one_round_from(start);
    EXPECT_TRUE(listener.wait_for_closed_connections(1));
}

TEST_F(SilentRows, TwoQuickRefreshesLeaveNoRowWaitingBeyondOneTimeOut) {
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    ASSERT_TRUE(conntest::wait_until([&] { return reported("answers"); }));
    QTest::mouseClick(dialog->refresh_button, Qt::LeftButton);
    // The round to wait for starts with the second press.
    const auto start = Clock::now();
    QTest::mouseClick(dialog->refresh_button, Qt::LeftButton);
    expect_one_round_from(start);
    // The first load's answering connection and the last one's.
    EXPECT_TRUE(listener.wait_for_closed_connections(2));
}

TEST_F(ProbeRows, ANameStuckInItsLookUpHoldsUpNoOtherRow) {
    resolver.add("stuck.test", conntest::ipv4(127, 0, 0, 1));
    resolver.add("quick.test", conntest::ipv4(127, 0, 0, 1));
    resolver.hold("stuck.test");
    write_store(
        {{"G",
          {entry({{"label", "stuck"}, {"host", "stuck.test"}, {"port", listener.port()}}),
           entry({{"label", "quick"}, {"host", "quick.test"}, {"port", listener.port()}}),
           entry({{"label", "literal"}, {"host", "127.0.0.1"}, {"port", listener.port()}})}}});
    open();
    ASSERT_TRUE(conntest::wait_until([&] { return reported("quick") && reported("literal"); }));
    expect_row("quick", true, ICON_LOCAL);
    expect_row("literal", true, ICON_LOCAL);
    EXPECT_EQ(resolver.waiting(), 1);
    EXPECT_FALSE(reported("stuck"));
    resolver.release();
    ASSERT_TRUE(conntest::wait_until([&] { return reported("stuck"); }));
    expect_row("stuck", true, ICON_LOCAL);
}

}  // namespace
