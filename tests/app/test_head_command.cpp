// The Head Command window on a real X display, against real sshd servers: a
// line typed into the shown, active window reaches the shell of every
// connected SSH session and no other, with the status popup reporting each
// one in list order; Ctrl+C interrupts a running command everywhere; the
// echo, the history entries and the closing timers; a popup with more rows
// than the screen holds scrolls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "active_main_window.h"
#include "app/main_app_window.h"
#include "common/message_box.h"
#include "common/palette.h"
#include "common/timing.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/full_terminal_view.h"
#include "sessions/line_terminal_session.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "storage/broadcast_groups_manager.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/temp_home.h"
#include "test_session_kind.h"
#include "windows/head_command_popup.h"
#include "windows/head_command_window.h"

namespace fs = std::filesystem;

namespace {

const QString SENDING = QStringLiteral("Sending...");
const QString SENT = QStringLiteral("Sent \u2713");
const QString INTERRUPT_SENT = QStringLiteral("Interrupt Sent \u2713");
const QString FAILED = QStringLiteral("Error \u2717");

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string shown_text(const BaseSession& s) {
    if (auto* v = qobject_cast<TerminalView*>(s.terminal_output()))
        return v->toPlainText().toStdString();
    // A session in no viewport keeps its output until its view is first shown.
    if (auto* ssh = dynamic_cast<const SSHSession*>(&s)) return ssh->terminal().held_output();
    return {};
}

// The colour a label is drawn in.
QString text_colour(QLabel* l) {
    l->ensurePolished();
    return l->palette().color(l->foregroundRole()).name(QColor::HexRgb).toUpper();
}

}  // namespace

class HeadCommand : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    FastTiming fast;
    std::unique_ptr<MainAppWindow> w;

    void SetUp() override {
        dialogs::set_test_mode(true);
        dialogs::take_asked();
        // A dropped link must still count as connected when the line goes
        // out: the link check and the statistics stay out of the way.
        timing().link_check_ms = 3600 * 1000;
        timing().stats_interval_ms = 3600 * 1000;
        timing().sysinfo_interval_ms = 3600 * 1000;
        open_active_main_window(w);
    }
    void TearDown() override {
        if (w) {
            if (auto* win = w->head_command_window()) win->close();
            remove_all_sessions(*w);
        }
        close_main_window(w);
        dialogs::take_asked();
    }

    using Wanted = std::vector<std::pair<const testsupport::SshdFixture*, std::string>>;

    // Adds every record at once and waits until each session has its shell
    // at a prompt.
    std::vector<std::shared_ptr<SSHSession>> open_ssh(const Wanted& wanted) {
        std::vector<int> ids;
        for (const auto& [sshd, label] : wanted) {
            sshd->trust_host_key(home.path() / ".ssh" / "known_hosts");
            ids.push_back(w->registry().next_session_id());
            w->add_session(testsupport::key_login_record(*sshd, label));
        }
        std::vector<std::shared_ptr<SSHSession>> out(ids.size());
        const bool up = pump_until(
            [&] {
                for (size_t i = 0; i < ids.size(); ++i) {
                    out[i] = std::dynamic_pointer_cast<SSHSession>(w->registry().session(ids[i]));
                    auto& s = out[i];
                    if (!s || !s->shell_channel() ||
                        (!s->terminal().input() && !s->view_deferred()) ||
                        shown_text(*s).find("$ ") == std::string::npos)
                        return false;
                }
                return !w->layout_pending();
            },
            std::chrono::seconds(90));
        EXPECT_TRUE(up) << "not every SSH session came up";
        if (!up) out.clear();
        return out;
    }

    std::shared_ptr<LineTerminalSession> open_telnet(const testsupport::TelnetdFixture& telnetd) {
        ConnectionDetails d = ConnectionDetails::object();
        d["protocol"] = "Telnet";
        d["host"] = "127.0.0.1";
        d["port"] = telnetd.port();
        d["label"] = "switch-telnet";
        const int id = w->registry().next_session_id();
        w->add_session(d);
        std::shared_ptr<LineTerminalSession> s;
        const bool up = pump_until(
            [&] {
                s = std::dynamic_pointer_cast<LineTerminalSession>(w->registry().session(id));
                return s && s->is_connected() && s->terminal_input &&
                       s->terminal_input->isEnabled() &&
                       shown_text(*s).find(testsupport::TelnetdFixture::READY) !=
                           std::string::npos &&
                       !w->layout_pending();
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(up) << "Telnet session did not come up";
        return up ? s : nullptr;
    }

    // A click on "Head-Command" as the display server delivers it; returns
    // the window once it is shown and active with the entry focused.
    HeadCommandWindow* open_window() {
        QPushButton* button = w->control_button("Head-Command");
        EXPECT_TRUE(button && button->isVisible());
        if (!button) return nullptr;
        const QPoint at = button->mapTo(w.get(), button->rect().center());
        EXPECT_EQ(w->childAt(at), button) << "something covers the button";
        QTest::mouseClick(w->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
        HeadCommandWindow* win = nullptr;
        EXPECT_TRUE(pump_until([&] {
            win = w->head_command_window();
            return win && win->isVisible();
        }));
        if (!win) return nullptr;
        EXPECT_TRUE(QTest::qWaitForWindowActive(win));
        // The application's focus follows the activation a moment later.
        EXPECT_TRUE(pump_until([&] { return QApplication::focusWidget() == win->command_input; }))
            << (QApplication::focusWidget()
                    ? std::string(QApplication::focusWidget()->metaObject()->className()) + " in " +
                          QApplication::focusWidget()->window()->windowTitle().toStdString()
                    : "nothing");
        return win;
    }

    // Typing into whatever has the focus of the active window, as a user does.
    static void type(HeadCommandWindow* win, const std::string& text) {
        for (char c : text) QTest::keyClick(win->windowHandle(), c);
    }
    static void press_return(HeadCommandWindow* win) {
        QTest::keyClick(win->windowHandle(), Qt::Key_Return);
    }
    static void press_ctrl_c(HeadCommandWindow* win) {
        QTest::keyClick(win->windowHandle(), Qt::Key_C, Qt::ControlModifier);
    }

    HeadCommandPopup& status() { return *w->head_command_popup(); }
    bool popup_shown() { return w->head_command_popup() && status().popup(); }

    std::vector<QString> statuses(const std::vector<int>& ids) {
        std::vector<QString> out;
        for (int id : ids) {
            QLabel* l = w->head_command_popup() ? status().status_label(id) : nullptr;
            out.push_back(l ? l->text() : QStringLiteral("<no row>"));
        }
        return out;
    }

    // Waits until every row has turned, checking on the way that rows turn
    // strictly in list order (no row turns while one above it still waits).
    std::vector<QString> wait_for_rows(const std::vector<int>& ids, int timeout_s = 30) {
        bool in_order = true;
        std::string seen_out_of_order;
        std::vector<QString> last;
        const bool done = pump_until(
            [&] {
                last = statuses(ids);
                bool waiting_above = false;
                for (const QString& s : last) {
                    if (s == SENDING)
                        waiting_above = true;
                    else if (waiting_above && in_order) {
                        in_order = false;
                        for (const QString& t : last) seen_out_of_order += t.toStdString() + " | ";
                    }
                }
                return !waiting_above;
            },
            std::chrono::seconds(timeout_s));
        EXPECT_TRUE(done) << "rows still sending";
        EXPECT_TRUE(in_order) << "a row turned before a row above it: " << seen_out_of_order;
        return last;
    }

    // The sessions' ids in the targets' order: registration order, which is
    // the order in which their connections came up.
    std::vector<int> ids_of(const std::vector<std::shared_ptr<SSHSession>>& ss) {
        std::vector<int> ids;
        for (const auto& [id, s] : w->registry().sessions())
            for (const auto& mine : ss)
                if (mine == s) ids.push_back(id);
        return ids;
    }
    // What each row should read, in the targets' order.
    static std::vector<QString> expected(const std::vector<int>& ids, int failed_id,
                                         const QString& ok) {
        std::vector<QString> out;
        for (int id : ids) out.push_back(id == failed_id ? FAILED : ok);
        return out;
    }

    std::vector<std::string> history_lines() {
        std::vector<std::string> out;
        std::ifstream in(home.path() / ".tovarin_history.txt");
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    // History lines "[time] (label): command" for exactly this label and command.
    int history_count(const std::string& label, const std::string& command) {
        const std::string tail = "] (" + label + "): " + command;
        int n = 0;
        for (const auto& l : history_lines())
            if (l.size() == 20 + tail.size() && l.compare(20, std::string::npos, tail) == 0) ++n;
        return n;
    }
};

TEST_F(HeadCommand, LineReachesEveryLiveShellAndTheDroppedOneReadsError) {
    testsupport::SshdFixture a, b, c;
    testsupport::TelnetdFixture telnetd;
    auto ss = open_ssh({{&a, "web-1"}, {&b, "web-2"}, {&c, "web-3"}});
    ASSERT_EQ(ss.size(), 3u);
    auto telnet = open_telnet(telnetd);
    ASSERT_TRUE(telnet);

    HeadCommandWindow* win = open_window();
    ASSERT_TRUE(win);
    EXPECT_EQ(win->windowTitle(), "Head Command - Execute on All SSH Sessions");
    EXPECT_EQ(win->session_count_label->text(), "Targets: 3 active SSH session(s)");
    // The button again only brings the open window to the front.
    w->open_head_command_window();
    EXPECT_EQ(w->head_command_window(), win);

    // web-2's server goes away; its session has not noticed yet.
    b.kill_connections();
    ASSERT_TRUE(
        pump_until([&] { return ss[1]->shell_channel()->is_closed(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(ss[1]->is_connected());

    // Each server writes a file named after its own port.
    const fs::path dir = a.user_dir();
    const std::string command = "echo broadcast > '" + dir.string() + "'/hit-${SSH_CONNECTION##* }";
    type(win, "   " + command + "  ");
    press_return(win);
    EXPECT_TRUE(win->command_input->text().isEmpty());
    ASSERT_TRUE(popup_shown());
    EXPECT_TRUE(status().popup()->isVisible());
    // Exactly the SSH sessions, in registration order, by label.
    const std::vector<int> ids = ids_of(ss);
    ASSERT_EQ(ids.size(), 3u);
    for (const auto& s : ss) {
        ASSERT_TRUE(status().name_label(s->session_id()));
        EXPECT_EQ(status().name_label(s->session_id())->text().toStdString(), s->label_or(""));
    }
    EXPECT_EQ(status().status_label(telnet->session_id()), nullptr);

    const int dropped = ss[1]->session_id();
    EXPECT_EQ(wait_for_rows(ids), expected(ids, dropped, SENT));
    EXPECT_EQ(text_colour(status().status_label(ss[0]->session_id())), FOREGROUND_COLOR);
    EXPECT_EQ(text_colour(status().status_label(dropped)), TEMP_WARN_COLOR);
    EXPECT_EQ(text_colour(status().status_label(ss[2]->session_id())), FOREGROUND_COLOR);
    // The entry comes back, with the focus, for the next line.
    EXPECT_TRUE(win->command_input->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), win->command_input);

    // The live servers ran the line, trimmed; the dropped one did not.
    const fs::path hit_a = dir / ("hit-" + std::to_string(a.port()));
    const fs::path hit_c = dir / ("hit-" + std::to_string(c.port()));
    // The shell makes the file before echo writes into it: wait for the line.
    ASSERT_TRUE(pump_until([&] { return !read_file(hit_a).empty() && !read_file(hit_c).empty(); },
                           std::chrono::seconds(15)));
    EXPECT_EQ(read_file(hit_a), "broadcast\n");
    EXPECT_EQ(read_file(hit_c), "broadcast\n");
    EXPECT_FALSE(fs::exists(dir / ("hit-" + std::to_string(b.port()))));
    EXPECT_EQ(shown_text(*telnet).find("broadcast"), std::string::npos);

    // The echo on a line of its own, and the line first in Up's order.
    for (int i : {0, 2}) {
        EXPECT_TRUE(pump_until([&] {
            return shown_text(*ss[i]).find("\n$ [HEAD-CMD] " + command + "\n") != std::string::npos;
        })) << shown_text(*ss[i]);
        ASSERT_FALSE(ss[i]->terminal().command_history().empty());
        EXPECT_EQ(ss[i]->terminal().command_history().back(), command);
        EXPECT_EQ(ss[i]->terminal().history_index(),
                  static_cast<int>(ss[i]->terminal().command_history().size()));
    }

    // One history line per session the line was handed to (web-2's attempt
    // included: it is recorded before its write fails).
    EXPECT_EQ(history_count("web-1", command), 1);
    EXPECT_EQ(history_count("web-2", command), 1);
    EXPECT_EQ(history_count("web-3", command), 1);
    EXPECT_EQ(history_lines().size(), 3u);

    // The same line again: the store gains a line per session, a session's
    // own list does not repeat its newest entry.
    const size_t own_before = ss[0]->terminal().command_history().size();
    type(win, command);
    press_return(win);
    EXPECT_EQ(wait_for_rows(ids), expected(ids, dropped, SENT));
    EXPECT_EQ(ss[0]->terminal().command_history().size(), own_before);
    EXPECT_EQ(history_count("web-1", command), 2);
    EXPECT_EQ(history_count("web-3", command), 2);
}

TEST_F(HeadCommand, CtrlCInterruptsARunningCommandOnEveryServer) {
    testsupport::SshdFixture sshd;
    auto ss = open_ssh({{&sshd, "db-1"}, {&sshd, "db-2"}});
    ASSERT_EQ(ss.size(), 2u);
    const std::vector<int> ids = ids_of(ss);
    HeadCommandWindow* win = open_window();
    ASSERT_TRUE(win);

    // A sleep that outlasts the test, in both shells.
    auto sleeping = [&] {
        std::string out;
        sshd.run_as_user("pgrep -c -f '^sleep 4242[.]5$' || true", &out);
        return std::atoi(out.c_str());
    };
    QElapsedTimer since_press;
    type(win, "sleep 4242.5");
    since_press.start();
    press_return(win);
    EXPECT_EQ(wait_for_rows(ids), (std::vector<QString>{SENT, SENT}));
    const qint64 sent_at = since_press.elapsed();
    ASSERT_TRUE(pump_until([&] { return sleeping() == 2; }, std::chrono::seconds(15)));
    for (auto& s : ss) ASSERT_EQ(shown_text(*s).find("^C"), std::string::npos);

    // A command's popup closes 4000 ms after the last target was handled.
    ASSERT_TRUE(pump_until([&] { return !popup_shown(); }, std::chrono::seconds(10)));
    const qint64 command_closed_at = since_press.elapsed();
    EXPECT_GE(command_closed_at, timing().head_command_close_ms);
    EXPECT_LE(command_closed_at - sent_at, timing().head_command_close_ms + 1000);

    // Ctrl+C in the entry: an interrupt to all, never a copy; the entry stays
    // enabled and keeps its text.
    type(win, "kept");
    since_press.restart();
    press_ctrl_c(win);
    EXPECT_TRUE(win->command_input->isEnabled());
    EXPECT_EQ(win->command_input->text(), "kept");
    EXPECT_EQ(wait_for_rows(ids), (std::vector<QString>{INTERRUPT_SENT, INTERRUPT_SENT}));
    const qint64 turned_at = since_press.elapsed();
    EXPECT_EQ(text_colour(status().status_label(ids[0])), FOREGROUND_COLOR);
    for (auto& s : ss)
        EXPECT_TRUE(pump_until([&] { return shown_text(*s).find("^C\n") != std::string::npos; }))
            << shown_text(*s);
    ASSERT_TRUE(pump_until([&] { return sleeping() == 0; }, std::chrono::seconds(15)));

    // The popup of an interrupt closes 3000 ms after it went to every target.
    ASSERT_TRUE(pump_until([&] { return !popup_shown(); }, std::chrono::seconds(10)));
    const qint64 closed_at = since_press.elapsed();
    EXPECT_GE(closed_at, timing().interrupt_close_ms);
    EXPECT_LE(closed_at - turned_at, timing().interrupt_close_ms + 1000);

    // Both shells are free again: the next line runs at once on each server.
    win->command_input->clear();
    const fs::path dir = sshd.user_dir();
    type(win, "echo free > '" + dir.string() + "'/after-$$");
    press_return(win);
    EXPECT_EQ(wait_for_rows(ids), (std::vector<QString>{SENT, SENT}));
    EXPECT_TRUE(pump_until(
        [&] {
            int n = 0;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().rfind("after-", 0) == 0) ++n;
            return n == 2;
        },
        std::chrono::seconds(15)));
}

// A Full session takes the line as typed keys and Enter, and Ctrl+C, as a
// Line session does; the program shows the line, and no history keeps it
// (a full terminal cannot tell a command from a password or editor text).
TEST_F(HeadCommand, LineAndCtrlCReachALineAndAFullSession) {
    testsupport::SshdFixture sshd;
    auto line = open_ssh({{&sshd, "plain-1"}});
    ASSERT_EQ(line.size(), 1u);
    ConnectionDetails record = testsupport::key_login_record(sshd, "full-1");
    set_detail_terminal_mode(record, TerminalMode::Full);
    const int full_id = w->registry().next_session_id();
    w->add_session(record);
    std::shared_ptr<SSHSession> full;
    FullTerminalView* view = nullptr;
    ASSERT_TRUE(pump_until(
        [&] {
            full = std::dynamic_pointer_cast<SSHSession>(w->registry().session(full_id));
            view = full ? qobject_cast<FullTerminalView*>(full->terminal_output()) : nullptr;
            // A row's trailing blank is not part of its text.
            return view && full->shell_channel() &&
                   view->visible_text().trimmed().endsWith(QStringLiteral("$")) &&
                   !w->layout_pending();
        },
        std::chrono::seconds(30)));
    const std::vector<int> ids = ids_of({line[0], full});
    ASSERT_EQ(ids.size(), 2u);
    HeadCommandWindow* win = open_window();
    ASSERT_TRUE(win);
    EXPECT_EQ(win->session_count_label->text(), "Targets: 2 active SSH session(s)");

    // Each shell writes the terminal it runs in into a file of its own.
    const fs::path dir = sshd.user_dir();
    const std::string command = "echo $TERM > '" + dir.string() + "'/term-$TERM";
    type(win, command);
    press_return(win);
    EXPECT_EQ(wait_for_rows(ids), (std::vector<QString>{SENT, SENT}));
    ASSERT_TRUE(pump_until(
        [&] {
            return read_file(dir / "term-dumb") == "dumb\n" &&
                   read_file(dir / "term-xterm-256color") == "xterm-256color\n";
        },
        std::chrono::seconds(15)))
        << read_file(dir / "term-dumb") << "|" << read_file(dir / "term-xterm-256color");
    // The full terminal shows the line as its program echoed it, once.
    EXPECT_TRUE(pump_until([&] { return view->visible_text().contains(QString::fromStdString(command)); }));
    EXPECT_FALSE(view->visible_text().contains(QStringLiteral("[HEAD-CMD]")));
    EXPECT_EQ(history_count("plain-1", command), 1);
    EXPECT_EQ(history_count("full-1", command), 0);
    EXPECT_TRUE(full->terminal().command_history().empty());

    // Ctrl+C stops a sleep in both.
    auto sleeping = [&] {
        std::string out;
        sshd.run_as_user("pgrep -c -f '^sleep 4343[.]5$' || true", &out);
        return std::atoi(out.c_str());
    };
    win->command_input->clear();
    type(win, "sleep 4343.5");
    press_return(win);
    EXPECT_EQ(wait_for_rows(ids), (std::vector<QString>{SENT, SENT}));
    ASSERT_TRUE(pump_until([&] { return sleeping() == 2; }, std::chrono::seconds(15)));
    ASSERT_TRUE(pump_until([&] { return !popup_shown(); }, std::chrono::seconds(10)));
    press_ctrl_c(win);
    EXPECT_EQ(wait_for_rows(ids), (std::vector<QString>{INTERRUPT_SENT, INTERRUPT_SENT}));
    ASSERT_TRUE(pump_until([&] { return sleeping() == 0; }, std::chrono::seconds(15)));
    // The pty echoes the ^C; the program adds none of its own.
    EXPECT_TRUE(pump_until([&] { return view->visible_text().count(QStringLiteral("^C")) == 1; }))
        << view->visible_text().toStdString();
}

// The window's own sessions carry their records: a ticked one saved as a
// group is found again by user, host and port, and only its server gets the line.
TEST_F(HeadCommand, AGroupOfTheWindowsOwnSessionsMatchesThemAgain) {
    testsupport::SshdFixture a, b;
    auto ss = open_ssh({{&a, "web-1"}, {&b, "db-1"}});
    ASSERT_EQ(ss.size(), 2u);
    HeadCommandWindow* win = open_window();
    ASSERT_TRUE(win);
    ASSERT_EQ(win->target_list->count(), 2);
    QListWidgetItem* web = win->target_list->findItems("web-1", Qt::MatchExactly).value(0);
    ASSERT_TRUE(web);
    const QRect box = win->target_list->visualItemRect(web);
    win->target_list->scrollToItem(web);
    // The check box sits at the row's left edge.
    QTest::mouseClick(win->target_list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(box.left() + box.height() / 2, box.center().y()));
    ASSERT_TRUE(pump_until([&] { return web->checkState() == Qt::Checked; }));
    EXPECT_EQ(win->session_count_label->text(), "Targets: 1 active SSH session(s)");
    win->group_name_input->setFocus();
    QTest::keyClicks(win->group_name_input, "web");
    QTest::mouseClick(win->save_group_button, Qt::LeftButton);
    EXPECT_TRUE(dialogs::take_asked().empty());
    const BroadcastGroups stored = BroadcastGroupsManager(home.path()).load_groups();
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].members.size(), 1u);
    EXPECT_EQ(stored[0].members[0].port, a.port());
    EXPECT_EQ(stored[0].members[0].host, "127.0.0.1");

    QTest::mouseClick(win->group_radio, Qt::LeftButton);
    EXPECT_EQ(win->session_count_label->text(), "Targets: 1 active SSH session(s)");
    const fs::path dir = a.user_dir();
    win->command_input->setFocus();
    type(win, "echo grouped > '" + dir.string() + "'/hit-${SSH_CONNECTION##* }");
    press_return(win);
    const fs::path hit_a = dir / ("hit-" + std::to_string(a.port()));
    EXPECT_TRUE(pump_until([&] { return fs::exists(hit_a); }, std::chrono::seconds(20)));
    // b's line would have landed by now beside a's.
    EXPECT_TRUE(pump_until([&] {
        return !status().status_label(ss[0]->session_id())->text().isEmpty() &&
               status().status_label(ss[0]->session_id())->text() != SENDING;
    }));
    EXPECT_EQ(status().status_label(ss[1]->session_id()), nullptr);
    EXPECT_FALSE(fs::exists(dir / ("hit-" + std::to_string(b.port()))));
}

TEST_F(HeadCommand, BlankLinesAndNoTargets) {
    testsupport::TelnetdFixture telnetd;
    auto telnet = open_telnet(telnetd);
    ASSERT_TRUE(telnet);
    HeadCommandWindow* win = open_window();
    ASSERT_TRUE(win);
    EXPECT_EQ(win->session_count_label->text(), "Targets: 0 active SSH session(s)");

    // Blanks only: nothing happens and the entry keeps them.
    type(win, "   ");
    press_return(win);
    EXPECT_EQ(win->command_input->text(), "   ");
    EXPECT_TRUE(dialogs::take_asked().empty());
    EXPECT_FALSE(popup_shown());

    // A Telnet session is no target.
    win->command_input->clear();
    type(win, "uptime");
    press_return(win);
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Warning);
    EXPECT_EQ(asked[0].title, "No Targets");
    EXPECT_EQ(asked[0].text, "There are no active SSH sessions to send the command to.");
    EXPECT_EQ(win->command_input->text(), "uptime");
    EXPECT_TRUE(win->command_input->isEnabled());
    EXPECT_FALSE(popup_shown());

    press_ctrl_c(win);
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "No Targets");
    EXPECT_EQ(asked[0].text, "There are no active SSH sessions to send an interrupt to.");
    EXPECT_FALSE(popup_shown());
    EXPECT_EQ(win->command_input->text(), "uptime");
    EXPECT_EQ(history_lines().size(), 0u);
}

TEST_F(HeadCommand, PopupWithMoreRowsThanTheScreenHoldsScrolls) {
    // The window lower on the screen leaves less room below its top.
    w->move(100, 250);
    w->resize(1400, 700);
    ASSERT_TRUE(pump_until([&] { return w->geometry().y() >= 250; }));
    testsupport::SshdFixture sshd;
    Wanted wanted;
    for (int i = 0; i < 40; ++i) wanted.push_back({&sshd, "node-" + std::to_string(i)});
    auto ss = open_ssh(wanted);
    ASSERT_EQ(ss.size(), 40u);
    const std::vector<int> ids = ids_of(ss);
    HeadCommandWindow* win = open_window();
    ASSERT_TRUE(win);
    EXPECT_EQ(win->session_count_label->text(), "Targets: 40 active SSH session(s)");

    type(win, "true");
    press_return(win);
    ASSERT_TRUE(popup_shown());
    EXPECT_EQ(wait_for_rows(ids, 60), std::vector<QString>(40, SENT));

    QWidget* popup = status().popup();
    QScrollArea* area = status().rows_area();
    ASSERT_TRUE(area);
    const QRect screen = popup->screen()->availableGeometry();
    const QRect frame = popup->frameGeometry();
    EXPECT_TRUE(screen.contains(frame)) << "popup at " << frame.y() << " with height "
                                        << frame.height() << " on a screen of " << screen.height();
    EXPECT_EQ(frame.y(), w->geometry().y() + 100);
    EXPECT_NEAR(frame.center().x(), w->geometry().center().x(), 1);
    QScrollBar* bar = area->verticalScrollBar();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_GT(bar->maximum(), 0);

    // The rows followed the newest status: the last row is in view, the first not.
    auto in_view = [&](int id) {
        QLabel* l = status().status_label(id);
        const QRect r(l->mapTo(area->viewport(), QPoint(0, 0)), l->size());
        return area->viewport()->rect().contains(r);
    };
    EXPECT_TRUE(pump_until([&] { return in_view(ids.back()); }));
    QLabel* first = status().status_label(ids.front());
    QLabel* last = status().status_label(ids.back());
    EXPECT_FALSE(in_view(ids.front()))
        << "viewport " << area->viewport()->height() << ", rows from "
        << first->mapTo(area->viewport(), QPoint(0, 0)).y() << " to "
        << last->mapTo(area->viewport(), QPoint(0, last->height())).y() << ", bar " << bar->value()
        << "/" << bar->maximum() << ", window y " << w->geometry().y();
}
