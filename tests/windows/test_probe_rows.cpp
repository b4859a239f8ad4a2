// Probe results on the rows of the saved-connections tree: real sockets on
// 127.0.0.1, names through the injected resolver only.
#include <algorithm>

#include "common/palette.h"
#include "common/worker_pool.h"
#include "protocols/reachability_probe.h"
#include "support/process.h"
#include "test_connection_dialog_fixture.h"
#include "protocols/test_probe_listener.h"

namespace {
using conntest::DialogTest;
using conntest::entry;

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
    QTest::mouseClick(dialog->refresh_button, Qt::LeftButton);
    // One look-up comes from open() and one from the click. Both must be waiting before the file
    // changes, so that they still carry slow.test.
    ASSERT_TRUE(conntest::wait_until([&] { return resolver.waiting() == 2; }));
    write_store(
        {{"G", {entry({{"label", "web"}, {"host", "gone.test"}, {"port", listener.port()}})}}});
    QTest::mouseClick(dialog->refresh_button, Qt::LeftButton);
    // gone.test is unknown to the resolver, so this round reports while the two others are still
    // held. It needs a pool worker besides the two they occupy.
    ASSERT_TRUE(conntest::wait_until([&] { return reported("web"); }));
    expect_row("web", false, ICON_UNKNOWN);

    resolver.release();
    // Two closed connections prove that the old probes did reach the port and had the answer
    // "online" to give.
    ASSERT_TRUE(listener.wait_for_closed_connections(2)) << "the earlier rounds ran to the end";
    // The condition never holds, so this simply waits its full time. Without it the last check
    // could pass before the old answers had arrived.
    conntest::wait_until([] { return false; }, 200);  // their answers reach the UI thread
    expect_row("web", false, ICON_UNKNOWN);
}

TEST_F(ProbeRows, ClosingTheDialogWhileProbesRunIsSafe) {
    resolver.add("slow.test", conntest::ipv4(127, 0, 0, 1));
    resolver.hold("slow.test");
    std::vector<ConnectionDetails> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(entry({{"label", "e" + std::to_string(i)},
                              {"host", "slow.test"},
                              {"port", listener.port()}}));
    write_store({{"G", many}});
    open();
    // Probes run on a bounded pool: as many wait as it has workers.
    const int running = std::min<int>(20, static_cast<int>(probe_pool().size()));
    // With 8 workers 8 look-ups wait and 12 probes stay queued; with 32 workers all 20 wait.
    ASSERT_TRUE(conntest::wait_until([&] { return resolver.waiting() == running; }));
    dialog->close();
    // The dialog must be gone before the release, so that each answer comes back with no dialog to
    // take it.
    ASSERT_TRUE(dialog_gone());
    resolver.release();
    // All 20 connect, the queued ones included: closing the dialog does not cancel probes.
    ASSERT_TRUE(listener.wait_for_closed_connections(20));
    conntest::wait_until([] { return false; }, 200);  // the late answers are dropped
    EXPECT_TRUE(connected.empty());
}

}  // namespace
