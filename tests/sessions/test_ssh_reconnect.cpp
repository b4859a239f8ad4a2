// A dropped SSH link against the real sshd: detection, error log, notice,
// status texts, delays, countdown and reconnection, closing while waiting or
// while an attempt runs, and a failed first connection reconnected by hand.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <thread>

#include "app/main_app_window.h"
#include "app/reconnect_notification_popup.h"
#include "app/reconnect_scheduler.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/message_box.h"
#include "common/palette.h"
#include "common/timing.h"
#include "core/ssh_browser_text.h"
#include "core/ssh_stats.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/file_list_tree.h"
#include "sessions/ssh/ssh_jobs.h"
#include "sessions/ssh/ssh_reconnect.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "storage/error_log_manager.h"
#include "storage/settings_manager.h"
#include "storage/sound_manager.h"
#include "support/quick_reconnect.h"
#include "support/main_window.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"

namespace {

// Drives a real main window against a local sshd and checks what a session does when its link
// drops. SetUp shortens the delays, trusts the server's key and starts the window; open() then
// adds a session and waits until it is fully set up. Tests freeze, stop or kill the server and
// poll with wait(), which turns the event loop and records each change of the watched status and
// of the countdown. Waiting must go through wait() or pump(), because the window's timers run only
// while the event loop turns.
class SshReconnect : public ::testing::Test {
  protected:
    // The delays are shortened and the host key is trusted before the window starts, so the first
    // connection already runs under them. take_asked() empties the list of questions left by
    // earlier tests; otherwise a later check that nothing was asked could fail for a question from
    // another test.
    void SetUp() override {
        Timing& t = timing();
        t.layout_coalesce_ms = 5;
        t.connected_notice_ms = 20;
        t.result_delay_ms = 10;
        t.reconnect_countdown_ms = 20;
        // Delays after the 1st, 2nd, 3rd failure: 300, 450, 600 ms.
        testsupport::quick_reconnect_timing();
        t.stats_interval_ms = 300;
        t.sysinfo_interval_ms = 400;
        dialogs::set_test_mode(true);
        dialogs::take_asked();
        // The last argument 0 keeps a driver that the environment already names; the dummy is only
        // the fallback.
        setenv("SDL_AUDIODRIVER", "dummy", 0);  // a real mixer without a sound card
        sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
        mw.reset(testsupport::start_main_window());
    }

    // Sampling is switched off first, then the window goes, and the short pump lets events still
    // queued run out. The attempt timeout is set through a free function and so outlives the
    // fixture; a test that raised it would otherwise slow down the next one.
    void TearDown() override {
        watched = -1;
        mw.reset();
        pump(50);
        ssh_reconnect::set_attempt_timeout_s(0);
    }

    ConnectionDetails details() const { return sshd.login_record("tovarin_test@sshd"); }

    // Gives null when the window is gone or the session is not an SSH one, so status() and
    // output() can be polled at any moment of a session's life.
    std::shared_ptr<SSHSession> ssh(int id) {
        if (!mw) return nullptr;
        return std::dynamic_pointer_cast<SSHSession>(mw->registry().session(id));
    }

    // Set up, with its view built, or waiting to be built when first shown.
    static bool set_up(const std::shared_ptr<SSHSession>& s) {
        // is_connected() alone would be too early: the tests use the shell, the SFTP channel and
        // the connection right away, and the reconnect job must be there for a drop to be noticed.
        // A null session counts as not set up, so the result of ssh() can be passed in directly.
        return s && s->is_connected() && (s->terminal_output() || s->view_deferred()) &&
               s->shell_channel() && s->sftp_channel() && s->connection() &&
               s->link().reconnect_job();
    }

    // Adds the session through the registry and waits for its full set-up.
    int open() {
        // A function that returns a value cannot use ASSERT, so a failed set-up is only recorded
        // here and the id is returned all the same. Callers therefore check the session pointer
        // themselves.
        EXPECT_TRUE(mw->stores().error_log_manager.get()) << "the window keeps no error log";
        // The id is read before the session is added, since add_session() is called without using
        // a result; this relies on the new session taking exactly the next id.
        const int id = mw->registry().next_session_id();
        mw->add_session(details());
        EXPECT_TRUE(wait([&] { return set_up(ssh(id)); }, 20000)) << "session never set up";
        return id;
    }

    // A session without an identity label, or none at all, gives an empty text instead of a crash,
    // because sample() calls this on every turn of the loop.
    QString status(int id) {
        auto s = ssh(id);
        return s && s->server_identity_label() ? s->server_identity_label()->text() : QString();
    }

    // Pumps the event loop until pred holds, noting every new identity-label
    // text of `watched` and every countdown text on the way.
    bool wait(const std::function<bool()>& pred, int timeout_ms = 15000) {
        // Each turn samples first and tests pred second, so the status that goes with the awaited
        // state is recorded before returning. The time limit is looked at last, which means pred
        // is tested at least once. A text that comes and goes within a single processEvents() call
        // is not seen.
        QElapsedTimer t;
        t.start();
        for (;;) {
            sample();
            if (pred()) return true;
            if (t.elapsed() > timeout_ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The predicate never holds, so this runs for the whole time and keeps sampling meanwhile. It
    // is used to show that something does not happen.
    void pump(int ms) {
        wait([] { return false; }, ms);
    }
    // Only changes are kept: a text that stays for a hundred turns gives one entry, while A, B, A
    // gives three. This makes the list comparable with an exact sequence.
    void sample() {
        if (watched >= 0) {
            const QString s = status(watched);
            if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
        }
        if (mw && mw->sidebar().reconnect_countdown_label()) {
            const QString c = mw->sidebar().reconnect_countdown_label()->text();
            if (countdowns.empty() || countdowns.back() != c) countdowns.push_back(c);
        }
    }
    // The statuses seen, without the address icon in front.
    std::vector<std::string> status_texts() const {
        // Cuts up to the first blank, so an icon followed by "Reconnecting (Attempt 1)..." leaves
        // just the words. Neighbours are compared again after the cut, because two statuses that
        // differ only in their icon become equal.
        std::vector<std::string> out;
        for (const QString& s : statuses) {
            const int blank = s.indexOf(QLatin1Char(' '));
            const std::string text = (blank < 0 ? s : s.mid(blank + 1)).toStdString();
            if (out.empty() || out.back() != text) out.push_back(text);
        }
        return out;
    }

    // Alert playbacks running now.
    int alerts() const { return mw->stores().sound_manager->playbacks(); }
    // The audio device is open only while an alert plays: SDL's mixing thread
    // runs exactly then (a joined thread lingers in /proc for a moment).
    int audio_threads() const { return testsupport::threads_named("SDLAudio"); }
    bool audio_device_closed() {
        return wait([&] { return audio_threads() == 0; }, 1000);
    }

    // Null while the log is missing or empty, so tests assert it once before reading through it.
    // It is called anew for each check and so follows the newest entry: after a second drop it
    // gives that drop's entry, and the first drop's is at index 1.
    const ErrorLogEntry* newest_entry() {
        auto* log = mw->stores().error_log_manager.get();
        if (!log || log->get_logs().empty()) return nullptr;
        return &mw->stores().error_log_manager.get()->get_logs().front();
    }
    // Reads only a built view. For a session in no viewport this stays empty, and its text has to
    // be taken from held_output() instead.
    std::string output(int id) {
        auto s = ssh(id);
        auto* v = s ? s->terminal().view() : nullptr;
        return v ? v->toPlainText().toStdString() : std::string();
    }

    // Declared first and therefore destroyed last: the server, whose key is written into this
    // home, and the window are gone before the folder is.
    testsupport::TempHome home;
    // Its own bin folder lets a test stand in for a server tool (ping).
    testsupport::SshdFixture sshd{testsupport::SshdFixture::Options{true}};
    testsupport::TimingGuard timing_guard_;
    std::unique_ptr<MainAppWindow> mw;
    // The session whose status sample() records; -1 means none. Tests set it after the first
    // set-up, so that the texts of the initial connection stay out of the list.
    int watched = -1;
    std::vector<QString> statuses;
    std::vector<QString> countdowns;
};

// Freezing comes before killing. The other way round, the first attempt could reach a listener
// that still answers, and the session would be back without a single failure.
TEST_F(SshReconnect, KilledServerIsLoggedAnnouncedRetriedAndReconnected) {
    const int id = open();
    auto s = ssh(id);
    ASSERT_TRUE(s);
    ASSERT_TRUE(mw->stores().error_log_manager.get());
    EXPECT_TRUE(mw->stores().error_log_manager.get()->get_logs().empty());
    ASSERT_TRUE(mw->stores().sound_manager && mw->stores().sound_manager->is_initialized);
    EXPECT_EQ(alerts(), 0);
    EXPECT_TRUE(audio_device_closed());
    watched = id;

    // The listener is frozen: every attempt waits in vain until its timeout.
    sshd.freeze();
    sshd.kill_connections();
    ASSERT_TRUE(wait([&] { return !s->is_connected(); }, 5000)) << "drop not detected";
    EXPECT_GT(alerts(), 0) << "no alert";
    // One mixing thread stands for one open audio device, so a repeated alert must not open a
    // second one.
    EXPECT_TRUE(wait([&] { return audio_threads() == 1; }, 1000));
    ASSERT_TRUE(newest_entry());
    EXPECT_EQ((*newest_entry())["session_label"], "tovarin_test@sshd");
    EXPECT_EQ((*newest_entry())["reason"], "Connection lost unexpectedly.");
    EXPECT_EQ((*newest_entry())["final_status"], "Attempting to reconnect...");
    ASSERT_TRUE(mw->reconnects().reconnect_popups().count(id) &&
                mw->reconnects().reconnect_popups().at(id));
    // Only the start is compared, since the time of the loss follows it.
    EXPECT_TRUE(mw->reconnects().reconnect_popups().at(id)->message_text().startsWith(
        QStringLiteral("Connection to 'tovarin_test@sshd' was lost at ")));
    // Torn down at once: no shell, no SFTP, no connection, no pending figures.
    EXPECT_FALSE(s->shell_channel());
    EXPECT_FALSE(s->sftp_channel());
    EXPECT_FALSE(s->connection());
    EXPECT_FALSE(s->statistics().stats_job());

    // A check asked for while the link is down must be answered with an error in the terminal and
    // not be left waiting for the reconnection.
    s->statistics().check_internet_connectivity();
    EXPECT_TRUE(wait([&] {
        return output(id).find("\n[ERROR] Not connected to the server.\n") != std::string::npos;
    }));

    // The counter holds failed attempts, not started ones. It reaches 3 when the third attempt has
    // failed, and the fourth, which succeeds, does not raise it; hence "Reconnected after 3
    // attempt(s)." further down.
    ASSERT_TRUE(wait([&] { return s->link().reconnect_attempts() == 3; }, 20000));
    EXPECT_EQ((*newest_entry())["reconnect_attempts"], 3);
    EXPECT_EQ((*newest_entry())["final_status"], "Attempting to reconnect...");
    EXPECT_TRUE(mw->reconnects().reconnect_timers().count(id));
    EXPECT_GT(alerts(), 0) << "the alert repeats until the session is back";
    // Thawed once three failures are counted, so that the fourth attempt is the one that gets
    // through. The expected list of statuses below depends on this moment.
    sshd.thaw();

    ASSERT_TRUE(
        wait([&] { return set_up(s) && !mw->reconnects().reconnect_popups().count(id); }, 20000))
        << "no reconnection";
    EXPECT_EQ((*newest_entry())["final_status"], "Reconnected after 3 attempt(s).");
    EXPECT_EQ((*newest_entry())["reconnect_attempts"], 3);
    EXPECT_EQ(s->link().reconnect_attempts(), 0);
    EXPECT_EQ(alerts(), 0) << "the alert outlived the reconnection";
    EXPECT_TRUE(audio_device_closed());
    EXPECT_FALSE(s->link().current_error_log_id());
    EXPECT_TRUE(mw->reconnects().reconnect_timers().empty());
    EXPECT_TRUE(wait([&] { return mw->sidebar().reconnect_countdown_label()->text().isEmpty(); }));
    EXPECT_TRUE(wait([&] {
        return output(id).find("[SUCCESS] Reconnected successfully.") != std::string::npos;
    }));

    // Each failure shows its own text during the delay, then the next attempt shows its number.
    // After the fourth attempt the label returns to the session's plain name.
    const std::vector<std::string> expected = {
        "Reconnecting (Attempt 1)...", "Reconnect Failed. Retrying...",
        "Reconnecting (Attempt 2)...", "Reconnect Failed. Retrying...",
        "Reconnecting (Attempt 3)...", "Reconnect Failed. Retrying...",
        "Reconnecting (Attempt 4)...", "tovarin_test@sshd"};
    std::vector<std::string> seen = status_texts();
    // What was shown between the drop and the first attempt depends on when the samples fell, so
    // the comparison starts at attempt 1. From there on the lists must match exactly, and an extra
    // or missing status fails.
    auto from = std::find(seen.begin(), seen.end(), expected.front());
    ASSERT_NE(from, seen.end());
    EXPECT_EQ(std::vector<std::string>(from, seen.end()), expected);
    EXPECT_TRUE(
        s->server_identity_label()->styleSheet().contains(FOREGROUND_COLOR, Qt::CaseInsensitive));
    // While the frozen server held an attempt, the countdown said so.
    EXPECT_NE(std::find(countdowns.begin(), countdowns.end(), QStringLiteral("Retrying...")),
              countdowns.end());

    // The new shell works, and the link is watched again: a second drop with
    // the server up reconnects at the first attempt.
    s->shell_channel()->write_line("echo back_$((40+2))");
    // The terminal also echoes the typed command, but that holds "$((40+2))". Only a shell that
    // really ran it can print "back_42".
    EXPECT_TRUE(wait([&] { return output(id).find("back_42") != std::string::npos; }));
    statuses.clear();
    sshd.kill_connections();
    // The second log entry is waited for, not the disconnected state: with the server up the
    // session can be back quickly, while the entry stays. It also proves that the drop was noticed
    // before set_up() is asked, which could otherwise still be true from the old link.
    ASSERT_TRUE(
        wait([&] { return mw->stores().error_log_manager.get()->get_logs().size() == 2; }, 5000));
    ASSERT_TRUE(wait([&] { return set_up(s) && !s->link().current_error_log_id(); }, 20000));
    EXPECT_EQ((*newest_entry())["final_status"], "Reconnected after 0 attempt(s).");
    // The very first attempt succeeds here, so no failure is counted and both the number and the
    // text say 0.
    EXPECT_EQ((*newest_entry())["reconnect_attempts"], 0);
    EXPECT_EQ(mw->stores().error_log_manager.get()->get_logs()[1]["final_status"],
              "Reconnected after 3 attempt(s).");
}

// With the server's processes stopped, the TCP connection stays open and no error arrives, so the
// session has to conclude from missing answers that the link is dead.
TEST_F(SshReconnect, FrozenServerIsFoundBySilenceAndReconnectedWhenThawed) {
    const int id = open();
    auto s = ssh(id);
    ASSERT_TRUE(s);
    sshd.freeze();  // nothing closes: only the silence tells
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(wait([&] { return !s->is_connected(); }, 15000)) << "silent link not detected";
    const double detected_s = t.elapsed() / 1000.0;
    // The wait above allows 15 s, longer than the limit, so that a slow detection fails here with
    // its measured time instead of as a plain timeout.
    EXPECT_LT(detected_s, 8.0);
    EXPECT_TRUE(mw->reconnects().reconnect_popups().count(id));
    sshd.kill_connections();  // the stale connection ends (a stopped process dies too)
    sshd.thaw();              // and the listener serves the next attempt
    ASSERT_TRUE(wait([&] { return set_up(s) && !s->link().current_error_log_id(); }, 20000));
    ASSERT_TRUE(mw->stores().error_log_manager.get());
    // The silence and the later end of the stale connection are one loss, so they must not give
    // two entries.
    EXPECT_EQ(mw->stores().error_log_manager.get()->get_logs().size(), 1u);
}

TEST_F(SshReconnect, CloseWhileWaitingCancelsEverything) {
    timing().reconnect_base_s = 30;  // a long wait after the first failure
    timing().reconnect_cap_s = 120;
    const int id = open();
    auto s = ssh(id);
    ASSERT_TRUE(s);
    // Stopping is used instead of freezing: a refused connection fails immediately, so the first
    // failure arrives quickly and the 30 s wait begins.
    sshd.stop();  // refused at once
    ASSERT_TRUE(wait([&] { return s->link().reconnect_attempts() == 1; }, 10000));
    ASSERT_TRUE(mw->reconnects().reconnect_timers().count(id));
    EXPECT_TRUE(wait([&] {
        return mw->sidebar().reconnect_countdown_label()->text().startsWith(
            QStringLiteral("Retry in: "));
    }));
    QPointer<QPushButton> disconnect = s->disconnect_button();
    ASSERT_TRUE(disconnect);
    // The checks after the click do not wait: unregistering the session, dropping its timer and
    // notice and closing the log entry must be finished when click() returns. The test's own
    // pointer keeps the session object alive afterwards, which the late calls further down need.
    disconnect->click();
    EXPECT_FALSE(mw->registry().is_registered(id));
    EXPECT_TRUE(s->user_initiated_disconnect());
    EXPECT_TRUE(mw->reconnects().reconnect_timers().empty());
    EXPECT_FALSE(mw->reconnects().reconnect_popups().count(id));
    ASSERT_TRUE(newest_entry());
    EXPECT_EQ((*newest_entry())["final_status"], "Cancelled by user.");
    EXPECT_EQ((*newest_entry())["reconnect_attempts"], 1);
    EXPECT_EQ(alerts(), 0);
    EXPECT_TRUE(audio_device_closed());
    // A late timer call finds the session closed and does nothing.
    s->link().attempt_reconnect_loop();
    // The counter still shows the one failure from before the click, so the late call neither
    // started an attempt nor scheduled another.
    EXPECT_EQ(s->link().reconnect_attempts(), 1);
    EXPECT_TRUE(mw->reconnects().reconnect_timers().empty());
    s->on_closing();  // a second close changes nothing
    EXPECT_EQ((*newest_entry())["final_status"], "Cancelled by user.");
}

TEST_F(SshReconnect, SuccessArrivingAfterCloseIsDiscarded) {
    // The attempt has to outlive the closing and the thaw. With a shorter timeout it could fail
    // while the server is frozen, and there would be no late success to discard.
    ssh_reconnect::set_attempt_timeout_s(8);
    const int id = open();
    auto s = ssh(id);
    ASSERT_TRUE(s);
    sshd.freeze();
    sshd.kill_connections();
    // The first attempt now hangs on the frozen listener.
    ASSERT_TRUE(wait([&] { return !s->is_connected(); }, 5000));
    // Closing must wait until the attempt is really running; closed any earlier, this would only
    // repeat the case of a cancelled wait.
    ASSERT_TRUE(wait([&] { return status(id).endsWith("Reconnecting (Attempt 1)..."); }));
    s->on_closing();
    ASSERT_TRUE(newest_entry());
    EXPECT_EQ((*newest_entry())["final_status"], "Cancelled by user.");
    // The server wakes and the attempt logs in: its connection is closed again.
    auto logins = [&] {
        // Counts the successful password logins in the server's log. The search goes on one
        // character behind each hit, so every line is counted once.
        const std::string log = sshd.log();
        size_t n = 0;
        for (size_t at = log.find("Accepted password"); at != std::string::npos;
             at = log.find("Accepted password", at + 1))
            ++n;
        return n;
    };
    // Taken while the server is still frozen and cannot accept a login, so the one login added
    // after the thaw must be that of the hanging attempt.
    const size_t before = logins();
    sshd.thaw();
    ASSERT_TRUE(wait([&] { return logins() == before + 1; }, 8000))
        << "the attempt never logged in";
    // The login alone proves nothing about its end. The old connections were killed before, so a
    // process left here would belong to the late one.
    EXPECT_TRUE(wait([&] { return sshd.connection_pids().empty(); }, 10000))
        << "the late connection was kept";
    EXPECT_FALSE(s->connection());
    EXPECT_FALSE(s->is_connected());
    EXPECT_EQ((*newest_entry())["final_status"], "Cancelled by user.");
    EXPECT_TRUE(mw->reconnects().reconnect_timers().empty());
}

TEST_F(SshReconnect, FailedFirstConnectionGetsFullViewOnManualReconnect) {
    sshd.stop();
    const int id = mw->registry().next_session_id();
    mw->add_session(details());
    // A failed first connection still registers the session and gives it a view with a disconnect
    // button; that button is the sign that the failed view is complete.
    ASSERT_TRUE(wait(
        [&] { return mw->registry().is_registered(id) && ssh(id) && ssh(id)->disconnect_button(); },
        15000));
    auto s = ssh(id);
    EXPECT_FALSE(s->is_connected());
    EXPECT_FALSE(s->terminal_output());  // the failed view
    sshd.start();
    // Set before the reconnection starts, so that its first status text is caught.
    watched = id;
    mw->reconnects().manual_reconnect(std::vector<std::string>{std::to_string(id)});
    // The failed view has no terminal, file pane or figures, so reconnecting has to build the full
    // view, not just the connection.
    ASSERT_TRUE(wait([&] { return set_up(s); }, 20000)) << "no full view after reconnecting";
    EXPECT_TRUE(s->browser().remote_tree());
    EXPECT_TRUE(s->statistics().cpu_label());
    EXPECT_TRUE(wait([&] {
        return s->browser().remote_tree() && s->browser().remote_tree()->topLevelItemCount() > 0;
    }));
    // Never lost: no error-log entry and no notice.
    ASSERT_TRUE(mw->stores().error_log_manager.get());
    EXPECT_TRUE(mw->stores().error_log_manager.get()->get_logs().empty());
    EXPECT_TRUE(mw->reconnects().reconnect_popups().empty());
    const auto seen = status_texts();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Reconnecting (Attempt 1)..."), seen.end());
}

// Removing known_hosts after the first login makes the server's key unknown to every further
// attempt. Nobody may be there to answer during an automatic reconnection, so the attempt must
// fail and be counted instead of opening a question.
TEST_F(SshReconnect, ReconnectionNeverAsksAboutAnUnknownKey) {
    const int id = open();
    auto s = ssh(id);
    ASSERT_TRUE(s);
    std::filesystem::remove(home.path() / ".ssh" / "known_hosts");
    sshd.kill_connections();
    ASSERT_TRUE(wait([&] { return s->link().reconnect_attempts() >= 2; }, 15000));
    EXPECT_TRUE(dialogs::take_asked().empty());
    EXPECT_FALSE(s->is_connected());
    // The file must not come back either: that would mean the unknown key had been accepted
    // silently.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".ssh" / "known_hosts"));
}

TEST_F(SshReconnect, FiguresFromTheRealServerAndTheInternetCheck) {
    const int id = open();
    auto s = ssh(id);
    ASSERT_TRUE(s);
    ASSERT_TRUE(
        wait([&] { return s->statistics().cpu_label()->text() != QStringLiteral("CPU: -- %"); }));
    ASSERT_TRUE(
        wait([&] { return s->statistics().ram_label()->text() != QStringLiteral("RAM: --/--"); }));
    ASSERT_TRUE(wait(
        [&] { return s->statistics().storage_label()->text() != QStringLiteral("Disk: --/--"); }));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^CPU: \\d+\\.\\d%$"))
                    .match(s->statistics().cpu_label()->text())
                    .hasMatch())
        << s->statistics().cpu_label()->text().toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^RAM: \\d+\\.\\d/\\d+\\.\\dG$"))
                    .match(s->statistics().ram_label()->text())
                    .hasMatch())
        << s->statistics().ram_label()->text().toStdString();
    EXPECT_TRUE(s->statistics().storage_label()->text().startsWith(QStringLiteral("Disk: ")));
    // The server runs on this machine, so looking at the local file tells whether its sessions can
    // read a temperature.
    const bool has_sensor = std::filesystem::exists("/sys/class/thermal/thermal_zone0/temp");
    if (!has_sensor) {
        // No temperature file on this server: the label keeps its first text.
        pump(800);
        // The 800 ms before this span more than two of the 300 ms fetch intervals, so fetches had
        // time to spoil the label if a missing figure were shown.
        EXPECT_EQ(s->statistics().temp_label()->text(), QString::fromUtf8("Temp: -- \u00B0C"));
    } else {
        EXPECT_TRUE(
            wait([&] { return s->statistics().temp_label()->text().startsWith("Temp: "); }));
    }

    // The figures' colours follow the thresholds; an unreadable run changes nothing.
    struct Look {
        double cpu;
        double temp;
        const char* cpu_text;
        const char* cpu_color;
        const char* temp_text;
        const char* temp_color;
    };
    // The order of the rows matters. 70.1 takes the warning colour and 70.0 does not, so the CPU
    // limit lies above 70.0. The last row passes -1 for both figures and expects the texts and
    // colours that the second row left.
    for (const Look& l :
         {Look{70.1, 61.0, "CPU: 70.1%", CPU_WARN_COLOR, "Temp: 61.0\u00B0C", TEMP_WARN_COLOR},
          Look{70.0, 45.0, "CPU: 70.0%", FOREGROUND_COLOR, "Temp: 45.0\u00B0C", FOREGROUND_COLOR},
          Look{-1, -1, "CPU: 70.0%", FOREGROUND_COLOR, "Temp: 45.0\u00B0C", FOREGROUND_COLOR}}) {
        // The event loop does not turn between this call and the checks, so the session's own
        // periodic fetches cannot put real figures in between.
        s->statistics().update_stat_labels(l.cpu, l.temp);
        EXPECT_EQ(s->statistics().cpu_label()->text(), QString::fromUtf8(l.cpu_text));
        EXPECT_TRUE(s->statistics().cpu_label()->styleSheet().contains(
            QString("color:") + l.cpu_color, Qt::CaseInsensitive))
            << s->statistics().cpu_label()->styleSheet().toStdString();
        EXPECT_EQ(s->statistics().temp_label()->text(), QString::fromUtf8(l.temp_text));
        EXPECT_TRUE(s->statistics().temp_label()->styleSheet().contains(
            QString("color:") + l.temp_color, Qt::CaseInsensitive));
    }
    // Memory is rounded to one decimal, 7.68 becoming 7.7, while the two disk texts appear as they
    // are passed.
    s->statistics().update_info_labels(1.50, 7.68, "12G", "98G");
    EXPECT_EQ(s->statistics().ram_label()->text(), QStringLiteral("RAM: 1.5/7.7G"));
    EXPECT_EQ(s->statistics().storage_label()->text(), QStringLiteral("Disk: 12G/98G"));
    s->statistics().update_info_labels(-1, -1, "N/A", "N/A");
    EXPECT_EQ(s->statistics().ram_label()->text(), QStringLiteral("RAM: 1.5/7.7G"));

    // Leaving idle mode restarts both loops, and however often it happens a
    // single run of each stays pending.
    auto active_timers = [&] {
        // findChildren() searches the whole tree below the session's master object, so a timer
        // left over anywhere in it is counted. Stopped timers are passed over.
        int n = 0;
        for (QTimer* t : s->master()->findChildren<QTimer*>())
            if (t->isActive()) ++n;
        return n;
    };
    s->enter_idle_mode();
    s->exit_idle_mode();
    const int once = active_timers();
    ASSERT_TRUE(s->statistics().stats_job() && s->statistics().system_info_job());
    // After idle mode the statistics come back first, within about a second, and the system
    // information later than that. The upper bound leaves room for the timer's tolerance.
    EXPECT_LE(s->statistics().stats_job()->remainingTime(), 1100);  // coarse timers may add 5 %
    EXPECT_GT(s->statistics().system_info_job()->remainingTime(), 1000);
    for (int i = 0; i < 3; ++i) {
        s->enter_idle_mode();
        s->exit_idle_mode();
    }
    // Were a loop restarted without dropping its pending run, three more rounds through idle mode
    // would leave additional active timers and the count would grow.
    EXPECT_EQ(active_timers(), once);
    s->exit_idle_mode();  // not idle: nothing restarts
    EXPECT_EQ(active_timers(), once);

    struct Row {
        const char* target;
        const char* report;
        const char* ping_stand_in;  // the server's ping, when not its own
    };
    // Loopback answers; the broadcast address is refused by ping itself; a
    // ping that outlasts the bound tells nothing about the server.
    timing().internet_check_timeout_s = 1.0;
    for (const Row& r :
         {Row{"127.0.0.1", "[SUCCESS] Server has internet connectivity.\n", nullptr},
          Row{"255.255.255.255", "[FAILED] Server does not appear to have internet connectivity.\n",
              nullptr},
          Row{"127.0.0.1",
              "\n[ERROR] Could not perform internet check: ping did not finish within 1 s\n",
              "exec sleep 30"}}) {
        if (r.ping_stand_in) sshd.write_program("ping", r.ping_stand_in);
        ssh_stats::set_internet_check_address(r.target);
        // Without clearing, the report of an earlier row could satisfy the search for this one.
        s->terminal().clear_terminal_output();
        s->statistics().check_internet_connectivity();
        EXPECT_TRUE(wait([&] {
            const std::string out = output(id);
            return out.find("\n[INFO] Checking internet connectivity on the remote server...\n") !=
                       std::string::npos &&
                   out.find(r.report) != std::string::npos;
        })) << r.target
            << ": " << output(id);
        // A check that timed out has learned nothing about the server's connectivity, so it must
        // not also say that there is none.
        if (std::string(r.report).find("[FAILED]") == std::string::npos) {
            EXPECT_EQ(output(id).find("[FAILED]"), std::string::npos) << output(id);
        }
    }
    ssh_stats::set_internet_check_address({});

    // After the drop the figures keep their last values and no fetch runs.
    sshd.stop();
    ASSERT_TRUE(wait([&] { return !s->is_connected(); }, 5000));
    EXPECT_FALSE(s->statistics().stats_job());
    EXPECT_FALSE(s->statistics().system_info_job());
    // Longer than both the 300 ms and the 400 ms interval, so a fetch loop that survived the drop
    // would have run again by now.
    pump(500);
    EXPECT_NE(s->statistics().cpu_label()->text(), QStringLiteral("CPU: -- %"));
    EXPECT_NE(s->statistics().ram_label()->text(), QStringLiteral("RAM: --/--"));
    // After the reconnection they are fetched again.
    s->statistics().cpu_label()->setText(QStringLiteral("CPU: -- %"));
    // The first texts are put back by hand; a different text afterwards can then only come from a
    // fetch over the new connection.
    s->statistics().storage_label()->setText(QStringLiteral("Disk: --/--"));
    sshd.start();
    ASSERT_TRUE(wait([&] { return set_up(s); }, 20000));
    EXPECT_TRUE(wait([&] {
        return s->statistics().cpu_label()->text() != QStringLiteral("CPU: -- %") &&
               s->statistics().storage_label()->text() != QStringLiteral("Disk: --/--");
    }));
}

TEST_F(SshReconnect, SettingsChangesReachTheSessionAtOnce) {
    const int id = open();
    auto s = ssh(id);
    ASSERT_TRUE(s);
    Settings settings = mw->stores().settings_manager->load_settings();
    const std::string folder = (home.path() / "elsewhere").string();
    settings["download_dir"] = folder;
    settings["recycle_bin_enabled"] = !s->recycle_bin_enabled();
    // Worked out before the session takes over the change; afterwards recycle_bin_enabled() gives
    // the new value, and its negation would be the old one.
    const bool flipped = !s->recycle_bin_enabled();
    ASSERT_TRUE(mw->stores().settings_manager->save_settings(settings));
    s->on_settings_changed();
    EXPECT_EQ(s->download_dir(), folder);
    EXPECT_EQ(s->recycle_bin_enabled(), flipped);
}

// Idle mode slows or stops a session's background work, but the watch over the link must go on,
// and so must the reconnection that follows.
TEST_F(SshReconnect, DropWhileIdleIsFoundByTheNextCheck) {
    const int id = open();
    auto s = ssh(id);
    ASSERT_TRUE(s);
    s->enter_idle_mode();
    ASSERT_TRUE(s->is_idle());
    sshd.kill_connections();
    EXPECT_TRUE(wait([&] { return !s->is_connected(); }, 5000)) << "idle mode hid the drop";
    EXPECT_TRUE(wait([&] { return set_up(s); }, 20000));
}

// After a reconnection the remote pane (and the new shell) is back in the
// folder it showed; when that folder has gone meanwhile, it is in the login
// folder and the terminal says why.
TEST_F(SshReconnect, ThePaneComesBackToItsFolder) {
    const int id = open();
    auto s = ssh(id);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait([&] { return s->terminal().input() && s->browser().remote_path_field(); }));
    const std::string base = sshd.user_dir().string();
    const std::string login = s->browser().login_folder();
    ASSERT_EQ(sshd.run_as_user("cd " + ssh_browser::shell_quote(base) +
                               " && mkdir stays goes && touch stays/inside.txt goes/inside.txt"),
              0);
    // The folder counts as shown only when the pane's path, a finished listing and the text of the
    // path field agree. The path alone could change while the old rows are still there.
    auto shows = [&](const std::string& folder) {
        return s->browser().remote_path() == folder && !s->browser().remote_listing_pending() &&
               s->browser().remote_path_field()->path() == QString::fromStdString(folder);
    };
    struct Case {
        const char* folder;
        bool removed;
    };
    for (const Case& c : {Case{"stays", false}, Case{"goes", true}}) {
        SCOPED_TRACE(c.folder);
        const std::string folder = base + "/" + c.folder;
        TerminalInput* input = s->terminal().input();
        input->setFocus();
        // The folder is changed by typing into the terminal, so the pane has to follow the shell
        // there before the link is dropped.
        input->setText(QString::fromStdString("cd " + folder));
        QTest::keyClick(input, Qt::Key_Return);
        ASSERT_TRUE(wait([&] { return shows(folder); }));
        if (c.removed) {
            // Removed while the session is still connected and through a separate command, so the
            // session first finds the folder missing when it returns.
            ASSERT_EQ(sshd.run_as_user("rm -r " + ssh_browser::shell_quote(folder)), 0);
        }
        // Cleared in each round, so that the searches for the note look only at what this
        // reconnection wrote.
        s->terminal().view()->clear();
        sshd.kill_connections();
        ASSERT_TRUE(wait([&] { return !s->is_connected(); }, 5000));
        ASSERT_TRUE(wait([&] { return set_up(s) && !s->link().current_error_log_id(); }, 20000));
        const std::string now = c.removed ? login : folder;
        ASSERT_TRUE(wait([&] { return shows(now); })) << s->browser().remote_path();
        const std::string note = "\n[INFO] Remote folder '" + folder +
                                 "' is no longer available; showing the login folder.\n";
        if (c.removed) {
            EXPECT_TRUE(wait([&] { return output(id).find(note) != std::string::npos; }))
                << output(id);
            continue;
        }
        EXPECT_EQ(s->browser().remote_tree()->topLevelItemCount(), 2);
        // The new shell is there too: a file it makes lands in the folder.
        s->shell_channel()->write_line("touch ./made-by-new-shell");
        // write_line() does not wait for the shell, so the file is polled for, and from outside
        // the session. The command used a relative path, so the file is found here only if the new
        // shell stands in this folder.
        EXPECT_TRUE(wait([&] {
            return sshd.run_as_user("test -e " +
                                    ssh_browser::shell_quote(folder + "/made-by-new-shell")) == 0;
        }));
        EXPECT_EQ(output(id).find("[INFO] Remote folder"), std::string::npos) << output(id);
    }
}

}  // namespace

namespace {

// Adds nothing to the fixture; it gives the tests about sessions in no viewport a suite of their
// own.
class SshStandbyReconnect : public SshReconnect {};

bool has_tag(const std::vector<std::string>& tags, const std::string& tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

}  // namespace

// A fifth session sits in no viewport: its link is watched and brought back
// all the same, its entry shows the attempt and then the standby star again,
// and what the reconnection wrote is in its output.
TEST_F(SshStandbyReconnect, SessionInNoViewportReconnectsAndItsEntryFollows) {
    std::vector<int> ids;
    // The earlier sessions fill the viewports, so the one opened last is left over and is the one
    // tested.
    for (int i = 0; i < 5; ++i) ids.push_back(open());
    const int standby = ids.back();
    ASSERT_TRUE(wait([&] { return has_tag(mw->sidebar().sidebar_tags(standby), "standby"); }));
    auto s = ssh(standby);
    ASSERT_TRUE(s);
    // This ends the connections of all five sessions, so the standby one has to come back while
    // the others reconnect too.
    sshd.kill_connections();
    bool saw_connecting = false;
    // The "connecting" tag is there only for a while, so it is remembered once seen. Requiring it
    // first also keeps the "standby" tag from before the drop from ending the wait too early.
    ASSERT_TRUE(wait(
        [&] {
            const auto tags = mw->sidebar().sidebar_tags(standby);
            saw_connecting = saw_connecting || has_tag(tags, "connecting");
            return saw_connecting && set_up(s) && has_tag(tags, "standby");
        },
        30000))
        << "connecting seen: " << saw_connecting;
    QTreeWidgetItem* entry = mw->sidebar().sidebar_entry(standby);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->text(0).startsWith(QString::fromUtf8(ICON_STANDBY))) << entry->text(0).toStdString();
    EXPECT_FALSE(s->terminal().view()) << "a session in no viewport built its view";
    EXPECT_TRUE(wait([&] {
        return QString::fromStdString(s->terminal().held_output())
            .contains(QStringLiteral("[SUCCESS] Reconnected successfully."));
    }));
}

// Right-click on the entry, "Display in Viewport", "Viewport 1", with real
// clicks; returns once the submenu's entry was clicked.
void show_through_sidebar_menu(MainAppWindow& mw, int id,
                               const std::function<bool(const std::function<bool()>&)>& wait) {
    // The fixture's wait() comes in as a parameter because this is a free function. A failed
    // ASSERT only leaves this function, so the caller checks the result of the click itself.
    QTreeWidget* tree = mw.sidebar().session_sidebar_tree();
    QTreeWidgetItem* entry = mw.sidebar().sidebar_entry(id);
    ASSERT_TRUE(tree && entry);
    const QPoint at = tree->visualItemRect(entry).center();
    // The right button's press, then the context-menu request the platform
    // sends with it.
    QTest::mousePress(tree->viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &request);
    QTest::mouseRelease(tree->viewport(), Qt::RightButton, {}, at);
    // Looks only at the active popup. Once the submenu is open it is the active one, so the same
    // search serves both menus; as long as the text is not found, both pointers are null and the
    // caller's wait goes on.
    auto popup_with = [](const QString& text) -> std::pair<QMenu*, QAction*> {
        if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
            for (QAction* a : m->actions())
                if (a->text() == text && m->isVisible()) return {m, a};
        return {nullptr, nullptr};
    };
    ASSERT_TRUE(wait([&] { return popup_with(QStringLiteral("Display in Viewport")).first; }))
        << "no sidebar menu";
    auto [menu, cascade] = popup_with(QStringLiteral("Display in Viewport"));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(cascade).center());
    ASSERT_TRUE(wait([&] { return popup_with(QStringLiteral("Viewport 1")).first; }))
        << "the viewport cascade did not open";
    auto [sub, first] = popup_with(QStringLiteral("Viewport 1"));
    QTest::mouseClick(sub, Qt::LeftButton, {}, sub->actionGeometry(first).center());
}

// A session in no viewport keeps its shell, its figures and its status
// without a view; shown for the first time, its view holds all of it.
TEST_F(SshStandbyReconnect, StandbySessionShowsWhatItGatheredWhenFirstShown) {
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(open());
    const int standby = ids.back();
    auto s = ssh(standby);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->view_deferred());
    ASSERT_FALSE(s->terminal().view());
    ASSERT_FALSE(s->statistics().cpu_label());
    // The expected text ends in 42 while the command sent holds "$((6*7))", so the echoed command
    // line cannot be taken for its output.
    const std::string marker = "standby_output_" + std::to_string(6 * 7);
    s->shell_channel()->write("echo standby_output_$((6*7)); echo second_$((1+1))\n");
    ASSERT_TRUE(wait([&] {
        const std::string held = s->terminal().held_output();
        // "second_2" is printed last, so once it is held the first line is too. The CPU figure is
        // awaited as well, because the new label is later expected to show it at once.
        return held.find("second_2") != std::string::npos && s->statistics().has_cpu_figure();
    })) << s->terminal().held_output();
    // Idle as an unused session goes idle: the window's idle check, once a
    // second, wakes a session whose last use was a moment ago.
    s->set_last_activity_time(0);
    s->enter_idle_mode();
    ASSERT_TRUE(s->is_idle());

    show_through_sidebar_menu(*mw, standby, [&](const auto& p) { return wait(p); });
    ASSERT_TRUE(wait([&] { return s->terminal().view() != nullptr; })) << "never built";
    // Everything is in the view from the start, before any new fetch or read.
    const std::string text = s->terminal().view()->buffer().text();
    // Searching with the line break makes sure that a whole output line was carried over.
    const size_t first = text.find(marker + "\n");
    const size_t second = text.find("second_2\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    // The held text is handed to the view and not kept beside it; otherwise the same output would
    // exist twice.
    EXPECT_TRUE(s->terminal().held_output().empty());
    ASSERT_TRUE(s->statistics().cpu_label());
    EXPECT_TRUE(s->statistics().cpu_label()->text().startsWith(QStringLiteral("CPU: ")));
    EXPECT_NE(s->statistics().cpu_label()->text(), QStringLiteral("CPU: -- %"));
    ASSERT_TRUE(s->server_identity_label());
    const QString identity = s->server_identity_label()->text();
    // The view is built while the session is idle, so its label must carry the idle mark from the
    // start, and no longer the star, since the session now sits in a viewport.
    EXPECT_TRUE(identity.endsWith(QStringLiteral(" [IDLE]"))) << identity.toStdString();
    EXPECT_FALSE(identity.startsWith(QString::fromUtf8(ICON_STANDBY))) << identity.toStdString();
    EXPECT_TRUE(s->server_identity_label()->styleSheet().contains(QString::fromUtf8(IDLE_COLOR)));
    EXPECT_TRUE(s->idle_overlay()) << "the idle cover is missing from the new view";
    EXPECT_TRUE(mw->grid().in_view(standby));
}
