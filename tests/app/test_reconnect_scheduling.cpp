// The main window's reconnect timers, countdown, manual triggers and notices,
// driven with real SSH sessions whose server is refusing or silent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QTest>
#include <atomic>
#include <chrono>

#include "app/main_app_window.h"
#include "app/reconnect_notification_popup.h"
#include "app/reconnect_scheduler.h"
#include "app/session_sidebar.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "sessions/placeholder_session.h"
#include "sessions/ssh/ssh_reconnect.h"
#include "sessions/ssh/ssh_session.h"
#include "support/main_window.h"
#include "support/process.h"
#include "support/settable_link.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"

namespace {

using namespace std::chrono_literals;

// A server that takes TCP connections into its backlog and never says a word,
// like a frozen machine: an attempt against it runs until its timeout.
class SilentServer {
  public:
    // The port is left at 0, so bind picks a free one and getsockname reads back which. Nothing
    // calls accept: the kernel completes each TCP connection from the backlog, so a client
    // connects and then waits for a greeting that never comes.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The real clock moved by an offset the test controls.
std::atomic<double> g_offset{0};
// Wall-clock seconds with their fraction, untouched by g_offset, so a test can work out the offset
// that puts the shifted clock at a chosen moment.
double real_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test gets its own main window, with short timings and a clock it can move. The timings,
// clock and dialog mode are process-wide, so they are set before the window starts.
class ReconnectScheduling : public ::testing::Test {
  protected:
    void SetUp() override {
        // A short tick lets a test see the label refresh itself well within a 2 s wait.
        timing().reconnect_countdown_ms = 50;
        ssh_reconnect::set_attempt_timeout_s(2);
        g_offset = 0;
        // The offset is read on every call, so storing a new g_offset moves the program's time at
        // once. Timers already running still wait in real time.
        set_clock([] { return real_now() + g_offset.load(); });
        dialogs::set_test_mode(true);
        // Drops boxes recorded before this test, so that counts start from zero.
        dialogs::take_asked();
        mw.reset(testsupport::start_main_window());
    }
    void TearDown() override {
        // The window goes first, while the test clock and timeouts it was started with are still
        // in place.
        mw.reset();
        set_clock({});
        ssh_reconnect::set_attempt_timeout_s(0);
        ssh_reconnect::set_attempt_deadline_ms(0);
    }

    // A registered SSH session of the given port, shown with its failed view
    // (its first connection failed), so its identity label reads the status.
    std::shared_ptr<testsupport::SettableLink<SSHSession>> add_ssh(int port) {
        const int id = mw->registry().next_session_id();
        auto* frame = new QFrame(mw.get());
        ConnectionDetails d = {{"protocol", "ssh"},   {"label", "t" + std::to_string(id)},
                               {"host", "127.0.0.1"}, {"port", port},
                               {"user", "nobody"},    {"method", "password"},
                               {"pass", "x"}};
        auto ssh = std::make_shared<testsupport::SettableLink<SSHSession>>(
            mw->session_context(id, frame, d));
        mw->adopt_session(ssh, frame);
        ssh->_build_failed_ui(QStringLiteral("Connection Failed\nrefused"));
        return ssh;
    }

    // Gives an empty string while there is no label, so a check on the status fails instead of
    // crashing.
    QString status_of(const std::shared_ptr<SSHSession>& s) {
        return s->server_identity_label() ? s->server_identity_label()->text() : QString();
    }
    // Refreshes the label before reading it, so the text matches the current records and clock
    // without waiting for the next tick.
    QString countdown() {
        mw->reconnects()._update_reconnect_countdown();
        return mw->sidebar().reconnect_countdown_label()
                   ? mw->sidebar().reconnect_countdown_label()->text()
                   : QString();
    }
    // Seconds until the session's retry, on the shifted clock. The lookup throws when the id has
    // no record, so a timer must exist before this is called.
    double remaining(int id) {
        return mw->reconnects().reconnect_timers().at(id).end_time - now_seconds();
    }

    // These two are built before SetUp and destroyed after TearDown, so they outlive the window.
    testsupport::TempHome home;
    testsupport::TimingGuard timing_guard_;
    std::unique_ptr<MainAppWindow> mw;
};

TEST_F(ReconnectScheduling, CountdownShowsSoonestRetryInWholeSeconds) {
    ASSERT_TRUE(mw->sidebar().reconnect_countdown_label());
    EXPECT_EQ(countdown(), QString());
    const int refused = testsupport::free_port();
    auto a = add_ssh(refused);
    auto b = add_ssh(refused);
    mw->reconnects().schedule_reconnect(b->session_id(), 33000);
    mw->reconnects().schedule_reconnect(a->session_id(), 15000);
    // The soonest record counts, whatever the order of scheduling.
    const double end_a = mw->reconnects().reconnect_timers().at(a->session_id()).end_time;
    // Seconds left until the soonest retry, and the label expected for them.
    struct Row {
        double left;
        const char* text;
    };
    // The seconds are cut, not rounded: 15.5 gives 15 and 10.9 gives 10. Under one second, or when
    // the time has already passed, the label reads "Retrying...".
    for (const Row& r :
         {Row{15.5, "Retry in: 15s"}, Row{1.2, "Retry in: 1s"}, Row{0.7, "Retrying..."},
          Row{10.9, "Retry in: 10s"}, Row{-3.0, "Retrying..."}}) {
        // Makes the clock read end_a - r.left. For 15.5 that leaves 15.5 s minus the instant the
        // check takes; every row lies far enough above a whole second for that delay not to change
        // the text.
        g_offset = end_a - r.left - real_now();
        EXPECT_EQ(countdown(), QString::fromUtf8(r.text)) << r.left;
    }
    g_offset = 0;
    mw->reconnects().cancel_reconnect(a->session_id());
    const QString second = countdown();
    // Only b's 33 s wait is left. Once any time has passed, 32.9 is cut to 32; 33 is accepted too.
    EXPECT_TRUE(second == QStringLiteral("Retry in: 32s") ||
                second == QStringLiteral("Retry in: 33s"))
        << second.toStdString();
    mw->reconnects().cancel_reconnect(b->session_id());
    mw->reconnects().cancel_reconnect(b->session_id());  // a second cancel is harmless
    EXPECT_EQ(countdown(), QString());
}

TEST_F(ReconnectScheduling, CountdownTicksByItself) {
    auto a = add_ssh(testsupport::free_port());
    mw->reconnects().schedule_reconnect(a->session_id(), 20000);
    mw->reconnects()._update_reconnect_countdown();
    mw->reconnects()._update_reconnect_countdown();  // called twice: still one periodic tick
    // With the text wiped, only a later tick can bring "Retry in: " back, since nothing below
    // calls the update directly. The 20 s wait outlasts the check, so no attempt interferes.
    mw->sidebar().reconnect_countdown_label()->setText(QString());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return mw->sidebar().reconnect_countdown_label()->text().startsWith("Retry in: "); },
        2000));
    mw->reconnects().cancel_reconnect(a->session_id());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return mw->sidebar().reconnect_countdown_label()->text().isEmpty(); }, 2000));
}

TEST_F(ReconnectScheduling, FiredTimerShowsRetryingWhileItsAttemptRuns) {
    SilentServer silent;
    auto a = add_ssh(silent.port());
    auto b = add_ssh(testsupport::free_port());
    mw->reconnects().schedule_reconnect(b->session_id(), 33000);
    mw->reconnects().schedule_reconnect(a->session_id(), 50);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return status_of(a).endsWith(QStringLiteral("Reconnecting (Attempt 1)...")); },
        3000));
    // The fired record stays while the attempt runs, so the label says so
    // although b still waits.
    EXPECT_TRUE(mw->reconnects().reconnect_timers().count(a->session_id()));
    EXPECT_EQ(countdown(), QStringLiteral("Retrying..."));
    // The silent server makes the attempt fail at its timeout; the next wait is 15 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->link().reconnect_attempts() == 1; }, 5000));
    EXPECT_TRUE(status_of(a).endsWith(QStringLiteral("Reconnect Failed. Retrying...")));
    EXPECT_NEAR(remaining(a->session_id()), 15.0, 1.0);
    // The prefix fits both 15s and 14s, so a slow run still passes.
    EXPECT_TRUE(countdown().startsWith(QStringLiteral("Retry in: 1")));
}

TEST_F(ReconnectScheduling, AttemptPastItsDeadlineCountsAsFailedOnce) {
    SilentServer silent;
    ssh_reconnect::set_attempt_deadline_ms(300);  // well before the 2 s handshake timeout
    auto a = add_ssh(silent.port());
    mw->reconnects().manual_reconnect(std::vector<int>{a->session_id()});
    // The 1.5 s limit is shorter than the 2 s handshake timeout, so only the 300 ms deadline can
    // have counted this failure in time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->link().reconnect_attempts() == 1; }, 1500));
    EXPECT_TRUE(status_of(a).endsWith(QStringLiteral("Reconnect Failed. Retrying...")));
    EXPECT_NEAR(remaining(a->session_id()), 15.0, 1.0);
    // The stuck attempt gives up later; it was already counted.
    QTest::qWait(2500);
    // The 2.5 s wait runs past the 2 s timeout but stays well short of the 15 s retry. A count of
    // 2 could therefore only come from the stuck attempt being counted again.
    EXPECT_EQ(a->link().reconnect_attempts(), 1);
    EXPECT_TRUE(a->link().abandoned_reconnect_attempts().empty());
    ssh_reconnect::set_attempt_deadline_ms(0);
}

TEST_F(ReconnectScheduling, ScheduleReplacesAndIgnoresUnknownIds) {
    auto a = add_ssh(testsupport::free_port());
    mw->reconnects().schedule_reconnect(999, 10);
    EXPECT_FALSE(mw->reconnects().reconnect_timers().count(999));
    // Unlike 999, id 500 is registered, so this covers a known session that cannot reconnect.
    auto placeholder = std::make_shared<PlaceholderSession>(
        mw->session_context(500, new QFrame(mw.get()), ConnectionDetails{{"protocol", "zz"}}));
    mw->adopt_session(placeholder, nullptr);
    mw->reconnects().schedule_reconnect(500, 10);  // no reconnect operation: no timer
    EXPECT_FALSE(mw->reconnects().reconnect_timers().count(500));

    mw->reconnects().schedule_reconnect(a->session_id(), 40000);
    mw->reconnects().schedule_reconnect(a->session_id(), 60);
    EXPECT_EQ(mw->reconnects().reconnect_timers().size(), 1u);
    // The wide tolerance only has to tell the 60 ms timer from the 40 s one it replaced.
    EXPECT_NEAR(remaining(a->session_id()), 0.06, 0.5);
    // The replaced 40 s timer is gone; the 60 ms one fires an attempt.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->link().reconnect_attempts() == 1; }, 4000));
    // The failed attempt scheduled its own follow-up, which is the record read here.
    EXPECT_NEAR(remaining(a->session_id()), 15.0, 1.0);

    // A cancelled timer never fires.
    mw->reconnects().schedule_reconnect(a->session_id(), 50);
    mw->reconnects().cancel_reconnect(a->session_id());
    // Six times the 50 ms delay, enough for a timer that survived the cancel to show itself.
    QTest::qWait(300);
    EXPECT_EQ(a->link().reconnect_attempts(), 1);
    EXPECT_TRUE(mw->reconnects().reconnect_timers().empty());
}

TEST_F(ReconnectScheduling, ManualReconnectStartsAtOnceAndResetsTheDelay) {
    auto a = add_ssh(testsupport::free_port());
    // Four failed attempts, each against the refusing port.
    for (int n = 1; n <= 4; ++n) {
        // Starts each attempt directly instead of waiting for its timer, which would take far
        // longer than the 4 s limit.
        a->link().attempt_reconnect_loop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return a->link().reconnect_attempts() == n; }, 4000));
    }
    mw->reconnects().schedule_reconnect(a->session_id(), 50625);
    // Ids may also come as text. "junk" is no number and must not keep the valid id from being
    // handled.
    mw->reconnects().manual_reconnect(
        std::vector<std::string>{std::to_string(a->session_id()), "junk"});
    // Checked with no wait in between: the call itself drops the pending timer, sets the count to
    // 0 and starts attempt 1.
    EXPECT_FALSE(mw->reconnects().reconnect_timers().count(a->session_id()));
    EXPECT_EQ(a->link().reconnect_attempts(), 0);
    EXPECT_TRUE(status_of(a).endsWith(QStringLiteral("Reconnecting (Attempt 1)...")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->link().reconnect_attempts() == 1; }, 4000));
    // The wait is back at 15 s, so the four earlier failures no longer lengthen it.
    EXPECT_NEAR(remaining(a->session_id()), 15.0, 1.0);

    // Connected sessions are passed over.
    a->set_connected(true);
    mw->reconnects().manual_reconnect(std::vector<int>{a->session_id()});
    // The timer left by the last failure and the count of 1 both survive, which shows the call did
    // not touch the session.
    EXPECT_TRUE(mw->reconnects().reconnect_timers().count(a->session_id()));
    EXPECT_EQ(a->link().reconnect_attempts(), 1);
    a->set_connected(false);
}

TEST_F(ReconnectScheduling, ReconnectAllWithNothingToDo) {
    // No session at all, and only a connected one: the information box.
    mw->reconnects().reconnect_all_disconnected();
    auto a = add_ssh(testsupport::free_port());
    a->set_connected(true);
    mw->reconnects().reconnect_all_disconnected();
    auto asked = dialogs::take_asked();
    // One box from the call without sessions and one from the call with only a connected session.
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& q : asked) {
        EXPECT_EQ(q.kind, dialogs::Kind::Info);
        EXPECT_EQ(q.title, QStringLiteral("Info"));
        EXPECT_EQ(q.text, QStringLiteral("No disconnected sessions to reconnect."));
    }
    // A session of another kind that is not connected: nothing visible happens.
    auto other = std::make_shared<PlaceholderSession>(
        mw->session_context(700, new QFrame(mw.get()), ConnectionDetails{{"protocol", "telnet"}}));
    mw->adopt_session(other, nullptr);
    mw->reconnects().reconnect_all_disconnected();
    // The placeholder counts as disconnected, so the information box stays away, yet it has no
    // reconnect operation and gets no timer.
    EXPECT_TRUE(dialogs::take_asked().empty());
    EXPECT_TRUE(mw->reconnects().reconnect_timers().empty());

    // A lost SSH session is tried at once.
    a->set_connected(false);
    mw->reconnects().reconnect_all_disconnected();
    EXPECT_TRUE(status_of(a).endsWith(QStringLiteral("Reconnecting (Attempt 1)...")));
    EXPECT_TRUE(dialogs::take_asked().empty());
}

TEST_F(ReconnectScheduling, OneNoticePerSessionUntilHidden) {
    mw->reconnects().show_disconnection_popup(3, QStringLiteral("first"), QStringLiteral("why"));
    // The QPointer turns null when the popup is destroyed, which the end of the test relies on.
    QPointer<ReconnectNotificationPopup> p = mw->reconnects().reconnect_popups().at(3);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->message_text().contains(QStringLiteral("'first'")));
    // A second loss while the notice is shown adds none.
    mw->reconnects().show_disconnection_popup(3, QStringLiteral("second"), QStringLiteral("why"));
    EXPECT_EQ(mw->reconnects().reconnect_popups().at(3), p);
    // Counts the window's actual child popups, so a duplicate missing from the map would still be
    // noticed.
    EXPECT_EQ(mw->findChildren<ReconnectNotificationPopup*>().size(), 1);
    mw->reconnects().show_disconnection_popup(4, QStringLiteral("other"), QStringLiteral("why"));
    EXPECT_EQ(mw->findChildren<ReconnectNotificationPopup*>().size(), 2);

    mw->reconnects().hide_disconnection_popup(3);
    // Hiding again, or hiding an id that never had a notice, must do nothing.
    mw->reconnects().hide_disconnection_popup(3);
    mw->reconnects().hide_disconnection_popup(42);
    // Delivers pending deferred deletions now; no event loop runs in this test, so a popup
    // released with deleteLater would otherwise still exist at the next check.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(p.isNull());
    EXPECT_FALSE(mw->reconnects().reconnect_popups().count(3));
    EXPECT_TRUE(mw->reconnects().reconnect_popups().count(4));
}

}  // namespace
