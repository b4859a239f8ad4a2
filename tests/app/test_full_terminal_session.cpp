// An SSH session of a record whose terminal is "Full", in the shown, active
// main window against the real sshd: keys typed into the full terminal reach
// a real xterm-256color shell (vim writes a file, checked on the server); a
// record without the choice still opens the line terminal.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTreeWidget>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/main_app_window.h"
#include "common/timing.h"
#include "core/connection_details.h"
#include "protocols/ssh/ssh_shell.h"
#include "app/idle_supervisor.h"
#include "app/session_sidebar.h"
#include "sessions/full_terminal_view.h"
#include "sessions/terminal_find_bar.h"
#include "storage/settings_manager.h"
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

// The settings file the window will read.
void write_settings(const testsupport::TempHome& home, const Settings& s) {
    std::ofstream(home.path() / ".tovarin_settings.json") << s.dump();
}

// A full session of the window at a prompt that is easy to find.
struct FullShell {
    Opened o;
    FullTerminalView* view = nullptr;

    QString screen() const { return view->visible_text(); }
    bool shows(const QString& t, std::chrono::milliseconds limit = 10s) const {
        return pump_until([&] { return screen().contains(t); }, limit);
    }
    void run(const QString& line) const {
        QTest::keyClicks(view, line);
        QTest::keyClick(view, Qt::Key_Return);
    }
    bool at_prompt() const {
        return pump_until([&] { return screen().trimmed().endsWith(QStringLiteral("READY$")); }, 10s);
    }
};

FullShell open_full_in(MainAppWindow& w, const testsupport::SshdFixture& sshd, const std::string& label) {
    ConnectionDetails record = sshd.login_record(label);
    set_detail_terminal_mode(record, TerminalMode::Full);
    FullShell f;
    f.o = open_session(w, record);
    if (!f.o.session) return f;
    f.view = qobject_cast<FullTerminalView*>(f.o.session->terminal_output());
    EXPECT_NE(f.view, nullptr);
    if (!f.view) return f;
    f.view->setFocus();
    EXPECT_TRUE(pump_until([&] { return f.view->hasFocus(); }, 5s));
    // The shell's own prompt first: keys typed before it would be echoed
    // around it.
    EXPECT_TRUE(pump_until([&] { return f.screen().trimmed().endsWith(QStringLiteral("$")); }, 15s))
        << f.screen().toStdString();
    f.run(QStringLiteral("export PS1='READY$ ' HISTFILE=/dev/null LANG=C.UTF-8"));
    EXPECT_TRUE(f.at_prompt()) << f.screen().toStdString();
    return f;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

}  // namespace

// A home of its own trusting the test sshd, short timings, and the shown,
// active main window, started once a test has set what it reads.
class FullTerminalSession : public ::testing::Test {
protected:
    FullTerminalSession() { sshd.trust_host_key(home.path() / ".ssh" / "known_hosts"); }
    void start_window() {
        w.reset(testsupport::start_main_window({}, testsupport::WindowFocus::active));
    }
    Opened open(const ConnectionDetails& record) { return open_session(*w, record); }
    FullShell open_full(const std::string& label) { return open_full_in(*w, sshd, label); }

    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    FastTiming fast;
    std::unique_ptr<MainAppWindow> w;
};

TEST_F(FullTerminalSession, FullRecordRunsVimAndRecordWithoutChoiceOpensLine) {
    timing().link_check_ms = 500;  // the lost link is seen within a second
    start_window();

    ConnectionDetails full = sshd.login_record("full-test");
    set_detail_terminal_mode(full, TerminalMode::Full);
    const Opened f = open(full);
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

    const Opened l = open(sshd.login_record("line-test"));
    ASSERT_TRUE(l.session);
    EXPECT_NE(qobject_cast<TerminalView*>(l.session->terminal_output()), nullptr)
        << "a record without the choice opens the line terminal";
    EXPECT_NE(l.session->command_field(), nullptr);

    w->remove_sessions(std::vector<int>{f.id, l.id});
}

// The top bar's button swaps a live session's terminal: a new shell in the
// other mode on the same connection, the old one closed; a command typed
// after each swap runs on the server.
TEST_F(FullTerminalSession, TopBarButtonSwitchesALiveSessionBothWays) {
    start_window();

    const Opened o = open(sshd.login_record("switch-test"));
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

// The switch pressed while a reconnection sets up its channels (SFTP, then
// the shell) waits until that shell is up: afterwards the shell's TERM is
// the one of the view shown, and a command typed there runs. Rounds from
// Line to Full and back, a lost link in each; pressed during the set-up,
// then while the link is down.
TEST_F(FullTerminalSession, SwitchPressedWhileReconnectingAgreesWithTheShell) {
    timing().link_check_ms = 500;  // the lost link is seen within a second
    start_window();
    const Opened o = open(sshd.login_record("reconnect-switch"));
    ASSERT_TRUE(o.session);
    SSHSession& s = *o.session;
    ASSERT_TRUE(pump_until([&] { return s.sftp_channel() != nullptr; }, 10s));
    QPushButton* button = s.terminal_mode_button();
    ASSERT_NE(button, nullptr);

    for (int round = 0; round < 4; ++round) {
        const bool to_full = round % 2 == 0;
        SCOPED_TRACE(round);
        const std::shared_ptr<SshConnection> lost = s.connection();
        sshd.kill_connections();
        if (round < 2) {
            // The new connection is taken; its channels are being opened.
            ASSERT_TRUE(pump_until([&] { return s.connection() && s.connection() != lost; }, 30s));
        } else {
            // The link is seen lost; the reconnection has not come back yet.
            ASSERT_TRUE(pump_until([&] { return !s.connection(); }, 30s));
        }
        QTest::mouseClick(button, Qt::LeftButton);
        const QString after = to_full ? QStringLiteral("Line Terminal") : QStringLiteral("Full Terminal");
        // Settled: the set-up done, the other view shown and its shell up
        // (the button takes presses again).
        ASSERT_TRUE(pump_until(
            [&] {
                return button->text() == after && button->isEnabled() && s.sftp_channel() &&
                       s.shell_channel() && !s.shell_channel()->is_closed();
            },
            15s));
        EXPECT_EQ(s.full_terminal(), to_full);
        QWidget* view = to_full ? static_cast<QWidget*>(qobject_cast<FullTerminalView*>(s.terminal_output()))
                                : s.command_field();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(pump_until([&] { return view->isVisible() && view->isEnabled(); }, 10s));
        // The notice of the lost link took the activation; the user comes back.
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
        view->setFocus();
        ASSERT_TRUE(pump_until([&] { return view->hasFocus(); }, 5s));
        const auto file = sshd.user_dir() / ("term-" + std::to_string(round) + ".txt");
        QTest::keyClicks(view, QString::fromStdString("echo $TERM > " + file.string()));
        QTest::keyClick(view, Qt::Key_Return);
        const std::string term = to_full ? "xterm-256color\n" : "dumb\n";
        EXPECT_TRUE(pump_until([&] { return file_text(file) == term; }, 10s)) << file_text(file);
    }
    w->remove_sessions(std::vector<int>{o.id});
}

// One full session with the Settings' scrollback and session log: Ctrl+Shift+F
// finds a line that scrolled off with the line terminal's find bar; the
// scrollback keeps the set number of lines; a screen reader reads a line the
// server printed and where the cursor stands; the log holds what the main
// screen showed, neither vim's screen nor what was typed at a prompt that
// does not echo.
TEST_F(FullTerminalSession, FindScrollbackScreenReaderAndLog) {
    const auto logs = home.path() / "logs";
    Settings settings = Settings::object();
    settings["full_terminal_scrollback_lines"] = 150;
    settings["session_logs_enabled"] = true;
    settings["session_logs_folder"] = logs.string();
    write_settings(home, settings);
    start_window();
    const FullShell f = open_full("find-test");
    ASSERT_TRUE(f.view);
    FullTerminalView* view = f.view;

    // Find: one match, scrolled off, shown when found.
    f.run(QStringLiteral("echo FIND$((1))ME; seq 1 100; echo FIND$((2))ME"));
    ASSERT_TRUE(f.shows(QStringLiteral("FIND2ME"))) << f.screen().toStdString();
    ASSERT_TRUE(f.at_prompt());
    ASSERT_FALSE(f.screen().contains(QStringLiteral("FIND1ME"))) << "the view is taller than the test thinks";
    const QString before = f.screen();
    const int rows = view->rows();
    QTest::keyClick(view, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    auto* bar = f.o.session->master()->findChild<TerminalFindBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(pump_until([&] { return bar->isVisible() && bar->field()->hasFocus(); }, 5s));
    // Over the view's top, as wide as it, and the terminal keeps its size.
    const QRect over(bar->mapToGlobal(QPoint(0, 0)), bar->size());
    const QRect under(view->mapToGlobal(QPoint(0, 0)), view->size());
    EXPECT_EQ(over.top(), under.top());
    EXPECT_EQ(over.width(), under.width());
    EXPECT_LT(over.height(), under.height() / 2);
    EXPECT_EQ(view->rows(), rows);
    QTest::keyClicks(bar->field(), QStringLiteral("d1me"));
    EXPECT_EQ(bar->count_label()->text(), QStringLiteral("1 of 1"));
    EXPECT_GT(view->scrolled_back(), 0);
    EXPECT_TRUE(f.screen().contains(QStringLiteral("FIND1ME"))) << f.screen().toStdString();
    QTest::keyClick(bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    ASSERT_TRUE(pump_until([&] { return view->hasFocus(); }, 5s));
    // Again, for a line on the screen: the view stays on the live screen.
    view->scroll_to_bottom();
    QTest::keyClick(view, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(pump_until([&] { return bar->isVisible() && bar->field()->hasFocus(); }, 5s));
    EXPECT_EQ(bar->field()->selectedText(), QStringLiteral("d1me"));
    QTest::keyClicks(bar->field(), QStringLiteral("d2me"));
    EXPECT_EQ(bar->count_label()->text(), QStringLiteral("1 of 1"));
    EXPECT_EQ(view->scrolled_back(), 0);
    QTest::keyClick(bar->field(), Qt::Key_Escape);
    ASSERT_TRUE(pump_until([&] { return view->hasFocus(); }, 5s));
    // No key of the bar went to the shell.
    view->scroll_to_bottom();
    pump_until([&] { return false; }, 300ms);
    EXPECT_EQ(f.screen(), before);

    // The scrollback keeps the Settings' 150 lines.
    f.run(QStringLiteral("seq 1 400"));
    ASSERT_TRUE(f.shows(QStringLiteral("\n400\n"))) << f.screen().toStdString();
    ASSERT_TRUE(f.at_prompt());
    view->scroll_back(1000000);
    EXPECT_EQ(view->scrolled_back(), 150);
    view->scroll_to_bottom();

    // A screen reader reads the server's line and the cursor after the prompt.
    f.run(QStringLiteral("echo ACC$((40+2))"));
    ASSERT_TRUE(f.shows(QStringLiteral("\nACC42\n")));
    ASSERT_TRUE(f.at_prompt());
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Terminal);
    EXPECT_TRUE(a->text(QAccessible::Name).startsWith(QStringLiteral("Terminal output")))
        << a->text(QAccessible::Name).toStdString();
    QAccessibleTextInterface* text = a->textInterface();
    ASSERT_NE(text, nullptr);
    const QString all = text->text(0, text->characterCount());
    const qsizetype line = all.indexOf(QStringLiteral("\nACC42\n"));
    ASSERT_GE(line, 0) << all.toStdString();
    EXPECT_EQ(text->text(static_cast<int>(line) + 1, static_cast<int>(line) + 6), QStringLiteral("ACC42"));
    // Past the prompt and its space, where the next key goes.
    ASSERT_TRUE(pump_until([&] { return text->cursorPosition() == static_cast<int>(line) + 7 + 7; }, 5s))
        << text->cursorPosition() << " in " << all.toStdString();
    EXPECT_EQ(text->text(static_cast<int>(line) + 7, text->cursorPosition()), QStringLiteral("READY$ "));

    // The log: vim's screen and a secret typed at a silent prompt stay out.
    f.run(QStringLiteral("vim -u NONE -i NONE -n"));
    ASSERT_TRUE(pump_until([&] { return view->snapshot()->alt_screen; }, 15s));
    QTest::keyClicks(view, QStringLiteral("iVIMTEXT"));
    ASSERT_TRUE(f.shows(QStringLiteral("VIMTEXT")));
    QTest::keyClick(view, Qt::Key_Escape);
    f.run(QStringLiteral(":q!"));
    ASSERT_TRUE(pump_until([&] { return !view->snapshot()->alt_screen; }, 10s));
    // As a password prompt does it: the pty's echo off while the line is read.
    f.run(QStringLiteral("stty -echo; printf 'Secret: '; read pw; stty echo; echo; echo LEN=${#pw}"));
    // The prompt of read itself, not the command line that names it.
    ASSERT_TRUE(pump_until([&] { return f.screen().trimmed().endsWith(QStringLiteral("Secret:")); }, 10s))
        << f.screen().toStdString();
    QTest::keyClicks(view, QStringLiteral("hunter2typed"));
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(f.shows(QStringLiteral("LEN=12"))) << f.screen().toStdString();
    ASSERT_TRUE(f.at_prompt());
    w->remove_sessions(std::vector<int>{f.o.id});
    std::string log;
    ASSERT_TRUE(pump_until(
        [&] {
            const auto files = files_in(logs);
            if (files.size() != 1) return false;
            log = file_text(files.front());
            return log.find("LEN=12\n") != std::string::npos;
        },
        10s))
        << log;
    for (const char* wanted : {"READY$ echo ACC$((40+2))\n", "\nACC42\n", "\n400\n", "\nFIND1ME\n",
                             "READY$ vim -u NONE -i NONE -n\n", "\nSecret:", "\nLEN=12\n"})
        EXPECT_NE(log.find(wanted), std::string::npos) << wanted << " in:\n" << log;
    for (const char* absent : {"VIMTEXT", "hunter2typed", "\x1b", "\r"})
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << " in:\n" << log;
    // Lines typed into a full terminal are kept in no history.
    EXPECT_TRUE(f.o.session->terminal().command_history().empty());
    EXPECT_EQ(file_text(home.path() / ".tovarin_history.txt").find("ACC"), std::string::npos);
}

// Idle mode while `yes` floods a full session: the server is held once the
// reader stops (what is in flight is bounded), the screen goes on after a
// click on the IDLE cover, and Ctrl+C still stops it.
TEST_F(FullTerminalSession, IdleHoldsAFloodAndWakingGoesOn) {
    start_window();
    const FullShell f = open_full("idle-full");
    ASSERT_TRUE(f.view);
    SSHSession& s = *f.o.session;

    // yes through a counter the server keeps in a file every 1000 lines.
    const auto count_file = sshd.user_dir() / "flood-count";
    // awk rewrites the file: a read between its truncation and its write
    // finds it empty, and is made again.
    const auto count = [&] {
        std::string t;
        for (int i = 0; i < 100 && t.empty(); ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            t = file_text(count_file);
        }
        return std::atoll(t.c_str());
    };
    f.run(QString::fromStdString("yes FLOOD | awk -v f='" + count_file.string() +
                                 "' '{print NR, $0; if (NR % 1000 == 0) {print NR > f; close(f)}}'"));
    ASSERT_TRUE(pump_until([&] { return count() > 20000; }, 15s)) << f.screen().toStdString();

    // "Set Idle" from the session list's menu.
    QTreeWidgetItem* entry = w->sidebar().sidebar_entry(f.o.id);
    ASSERT_NE(entry, nullptr);
    w->sidebar().session_sidebar_tree()->clearSelection();
    entry->setSelected(true);
    std::unique_ptr<QMenu> menu(w->build_sidebar_context_menu(
        w->sidebar().session_sidebar_tree()->visualItemRect(entry).center()));
    ASSERT_TRUE(menu);
    QAction* set_idle = nullptr;
    for (QAction* act : menu->actions())
        if (act->text() == QStringLiteral("Set Idle")) set_idle = act;
    ASSERT_NE(set_idle, nullptr);
    set_idle->trigger();
    ASSERT_TRUE(s.is_idle());
    ASSERT_NE(s.idle_overlay(), nullptr);
    const long long at_idle = count();
    // What was read before and what is in flight drains; then nothing moves.
    pump_until([&] { return false; }, 1500ms);
    const long long held = count();
    pump_until([&] { return false; }, 1500ms);
    EXPECT_EQ(count(), held) << "the server goes on writing while idle";
    // Bytes of about 13 per line: what got out after idle mode began is
    // the channel's window, the pty and the sockets, not the whole flood.
    EXPECT_LT((held - at_idle) * 13, 16ll * 1024 * 1024) << at_idle << " -> " << held;
    const QString frozen = f.screen();
    pump_until([&] { return false; }, 500ms);
    EXPECT_EQ(f.screen(), frozen) << "the screen goes on while idle";

    // A click on the cover wakes it: the flood shows again.
    QLabel* cover = s.idle_overlay();
    QTest::mouseClick(cover, Qt::LeftButton, Qt::NoModifier, cover->rect().center());
    ASSERT_TRUE(pump_until([&] { return !s.is_idle(); }, 5s));
    EXPECT_TRUE(pump_until([&] { return count() > held + 20000; }, 15s)) << held << " " << count();
    EXPECT_TRUE(pump_until([&] { return f.screen() != frozen; }, 5s));
    f.view->setFocus();
    ASSERT_TRUE(pump_until([&] { return f.view->hasFocus(); }, 5s));
    QTest::keyClick(f.view, Qt::Key_C, Qt::ControlModifier);
    f.run(QStringLiteral("echo STOPPED$((6*7))"));
    EXPECT_TRUE(f.shows(QStringLiteral("STOPPED42"), 15s)) << f.screen().toStdString();
    const long long stopped = count();
    pump_until([&] { return false; }, 500ms);
    EXPECT_EQ(count(), stopped);
    w->remove_sessions(std::vector<int>{f.o.id});
}

// tmux in a full session: Ctrl+B " splits the window into two panes, and
// Ctrl+B d detaches, both seen on the server; then top draws its header and
// quits on q.
TEST_F(FullTerminalSession, TmuxSplitsAndDetachesAndTopQuits) {
    start_window();
    const FullShell f = open_full("tmux-test");
    ASSERT_TRUE(f.view);
    // A server of its own (-L), no user configuration, and none left behind.
    const std::string tmux = "tmux -L tovarin-test -f /dev/null";
    struct KillTmux {
        const testsupport::SshdFixture& sshd;
        std::string tmux;
        ~KillTmux() { sshd.run_as_user(tmux + " kill-server 2>/dev/null || true"); }
    } kill_tmux{sshd, tmux};
    const auto server = [&](const std::string& command) {
        std::string out;
        sshd.run_as_user(tmux + " " + command + " 2>&1 || true", &out);
        return out;
    };

    f.run(QString::fromStdString(tmux + " new -s tvr"));
    ASSERT_TRUE(pump_until([&] { return server("ls").rfind("tvr: 1 windows", 0) == 0; }, 15s))
        << server("ls");
    ASSERT_TRUE(f.shows(QStringLiteral("[tvr]"))) << f.screen().toStdString();
    QTest::keyClick(f.view, Qt::Key_B, Qt::ControlModifier);
    QTest::keyClick(f.view, Qt::Key_QuoteDbl, Qt::ShiftModifier);
    EXPECT_TRUE(pump_until([&] { return server("list-panes -t tvr").find("\n1: ") != std::string::npos; }, 10s))
        << server("list-panes -t tvr");
    // The split shows as a line of box drawing across the screen.
    EXPECT_TRUE(f.shows(QString(20, QChar(0x2500)))) << f.screen().toStdString();
    QTest::keyClick(f.view, Qt::Key_B, Qt::ControlModifier);
    QTest::keyClick(f.view, Qt::Key_D);
    ASSERT_TRUE(f.shows(QStringLiteral("[detached (from session tvr)]"))) << f.screen().toStdString();
    const std::string listed = server("ls");
    EXPECT_EQ(listed.rfind("tvr: 1 windows", 0), 0u) << listed;
    EXPECT_EQ(listed.find("(attached)"), std::string::npos) << listed;
    ASSERT_TRUE(f.at_prompt());

    f.run(QStringLiteral("top -d 1"));
    ASSERT_TRUE(f.shows(QStringLiteral("load average"), 15s)) << f.screen().toStdString();
    EXPECT_TRUE(f.shows(QStringLiteral("Tasks:")));
    QTest::keyClick(f.view, Qt::Key_Q);
    ASSERT_TRUE(f.at_prompt()) << f.screen().toStdString();
    f.run(QStringLiteral("echo TOPDONE$((1+1))"));
    EXPECT_TRUE(f.shows(QStringLiteral("TOPDONE2"))) << f.screen().toStdString();
    w->remove_sessions(std::vector<int>{f.o.id});
}
