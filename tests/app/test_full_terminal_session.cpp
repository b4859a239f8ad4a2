// An SSH session of a record whose terminal is "Full", in the shown, active
// main window against the real sshd: keys typed into the full terminal reach
// a real xterm-256color shell (vim writes a file, checked on the server); a
// record without the choice still opens the line terminal.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <sstream>

#include "app/main_app_window.h"
#include "common/timing.h"
#include "core/connection_details.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/full_terminal_view.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/terminal_view.h"
#include "support/main_window.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "test_session_kind.h"

using namespace std::chrono_literals;

namespace {

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Opened {
    std::shared_ptr<SSHSession> session;
    int id = 0;
};

Opened open_session(MainAppWindow& w, const ConnectionDetails& record) {
    Opened o;
    o.id = w.registry().next_session_id();
    w.add_session(record);
    EXPECT_TRUE(pump_until(
        [&] {
            o.session = std::dynamic_pointer_cast<SSHSession>(w.registry().session(o.id));
            return o.session && o.session->shell_channel() && o.session->terminal_output();
        },
        20s));
    return o;
}

}  // namespace

TEST(FullTerminalSession, FullRecordRunsVimAndRecordWithoutChoiceOpensLine) {
    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    FastTiming fast;
    timing().link_check_ms = 500;  // the lost link is seen within a second
    std::unique_ptr<MainAppWindow> w(
        testsupport::start_main_window({}, testsupport::WindowFocus::active));

    ConnectionDetails full = sshd.login_record("full-test");
    set_detail_terminal_mode(full, TerminalMode::Full);
    const Opened f = open_session(*w, full);
    ASSERT_TRUE(f.session);
    auto* view = qobject_cast<FullTerminalView*>(f.session->terminal_output());
    ASSERT_NE(view, nullptr) << "a Full record shows the full terminal";
    EXPECT_EQ(f.session->command_field(), nullptr) << "no command field in full mode";
    ASSERT_TRUE(view->isVisible());
    view->setFocus();
    ASSERT_TRUE(pump_until([&] { return view->hasFocus(); }, 5s));

    const auto screen_has = [&](const QString& t, std::chrono::milliseconds limit = 10s) {
        return pump_until([&] { return view->visible_text().contains(t); }, limit);
    };
    QTest::keyClicks(view, "export PS1='READY$ ' HISTFILE=/dev/null; echo TERM=$TERM");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(screen_has("TERM=xterm-256color", 15s)) << view->visible_text().toStdString();

    const auto file = sshd.user_dir() / "full-notes.txt";
    QTest::keyClicks(view, QString::fromStdString("vim -u NONE -i NONE -n " + file.string()));
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(pump_until([&] { return view->snapshot()->alt_screen; }, 15s))
        << view->visible_text().toStdString();
    ASSERT_TRUE(screen_has("~"));
    QTest::keyClicks(view, "ityped in the session");
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::keyClicks(view, ":wq");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(pump_until([&] { return file_text(file) == "typed in the session\n"; }, 10s))
        << file_text(file);
    ASSERT_TRUE(pump_until([&] { return !view->snapshot()->alt_screen; }, 10s));

    // The title the program sets is shown in the session's top bar, its
    // control characters taken out.
    auto* title = f.session->master()->findChild<QLabel*>("full_terminal_title");
    ASSERT_NE(title, nullptr);
    EXPECT_FALSE(title->isVisible()) << "no title yet";
    QTest::keyClicks(view, "printf '\\033]2;build\\tlog on box7\\007'");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(pump_until([&] { return title->isVisible(); }, 10s));
    EXPECT_EQ(title->text(), QStringLiteral("buildlog on box7"));

    // A lost link comes back with a new shell in the same mode.
    const std::shared_ptr<SshShell> first_shell = f.session->shell_channel();
    sshd.kill_connections();
    ASSERT_TRUE(pump_until(
        [&] {
            return f.session->is_connected() && f.session->shell_channel() &&
                   f.session->shell_channel() != first_shell;
        },
        30s));
    EXPECT_EQ(f.session->terminal_output(), view);
    QTest::keyClicks(view, "echo BACK$((20+1)) $TERM");
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_TRUE(screen_has("BACK21 xterm-256color", 15s)) << view->visible_text().toStdString();

    const Opened l = open_session(*w, sshd.login_record("line-test"));
    ASSERT_TRUE(l.session);
    EXPECT_NE(qobject_cast<TerminalView*>(l.session->terminal_output()), nullptr)
        << "a record without the choice opens the line terminal";
    EXPECT_NE(l.session->command_field(), nullptr);

    w->remove_sessions(std::vector<int>{f.id, l.id});
}

// The top bar's button swaps a live session's terminal: a new shell in the
// other mode on the same connection, the old one closed; a command typed
// after each swap runs on the server.
TEST(FullTerminalSession, TopBarButtonSwitchesALiveSessionBothWays) {
    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    FastTiming fast;
    std::unique_ptr<MainAppWindow> w(
        testsupport::start_main_window({}, testsupport::WindowFocus::active));

    const Opened o = open_session(*w, sshd.login_record("switch-test"));
    ASSERT_TRUE(o.session);
    SSHSession& s = *o.session;
    const std::shared_ptr<SshConnection> conn = s.connection();
    QPushButton* button = s.terminal_mode_button();
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), QStringLiteral("Full Terminal"));

    const auto switched = [&](const std::shared_ptr<SshShell>& before) {
        return pump_until(
            [&] {
                return s.shell_channel() && s.shell_channel() != before && s.connection() == conn;
            },
            15s);
    };

    for (int round = 0; round < 2; ++round) {
        const std::string tag = std::to_string(round);
        // Line to Full.
        std::shared_ptr<SshShell> before = s.shell_channel();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(switched(before)) << "round " << round;
        EXPECT_EQ(button->text(), QStringLiteral("Line Terminal"));
        auto* view = qobject_cast<FullTerminalView*>(s.terminal_output());
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(view->isVisible());
        EXPECT_FALSE(s.command_field() && s.command_field()->isVisible());
        ASSERT_TRUE(pump_until([&] { return before->is_closed(); }, 10s))
            << "the line shell is closed";
        view->setFocus();
        const auto full_file = sshd.user_dir() / ("full-" + tag + ".txt");
        QTest::keyClicks(view, QString::fromStdString("echo $TERM > " + full_file.string()));
        QTest::keyClick(view, Qt::Key_Return);
        EXPECT_TRUE(pump_until([&] { return file_text(full_file) == "xterm-256color\n"; }, 10s))
            << file_text(full_file);

        // Full to Line.
        before = s.shell_channel();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(switched(before)) << "round " << round;
        EXPECT_EQ(button->text(), QStringLiteral("Full Terminal"));
        EXPECT_NE(qobject_cast<TerminalView*>(s.terminal_output()), nullptr);
        EXPECT_FALSE(view->isVisible());
        auto* input = qobject_cast<QLineEdit*>(s.command_field());
        ASSERT_NE(input, nullptr);
        ASSERT_TRUE(pump_until([&] { return input->isVisible() && input->isEnabled(); }, 10s));
        ASSERT_TRUE(pump_until([&] { return before->is_closed(); }, 10s))
            << "the full shell is closed";
        const auto line_file = sshd.user_dir() / ("line-" + tag + ".txt");
        QTest::keyClicks(input, QString::fromStdString("echo $TERM > " + line_file.string()));
        QTest::keyClick(input, Qt::Key_Return);
        EXPECT_TRUE(pump_until([&] { return file_text(line_file) == "dumb\n"; }, 10s))
            << file_text(line_file);
    }
    w->remove_sessions(std::vector<int>{o.id});
}
