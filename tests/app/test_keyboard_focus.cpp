// Keyboard focus in the shown, active main window on a real X display: a
// click into a session's field and typing reach that session, with real SSH
// and Telnet peers, and never a control-bar button.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <memory>
#include <set>

#include "active_main_window.h"
#include "app/main_app_window.h"
#include "app/reconnect_scheduler.h"
#include "app/session_sidebar.h"
#include "sessions/line_terminal_session.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "support/sshd_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/temp_home.h"
#include "test_session_kind.h"

namespace {

QString shown_text(const BaseSession& s) {
    auto* out = qobject_cast<TerminalView*>(s.terminal_output());
    return out ? out->toPlainText() : QString();
}

std::set<QWidget*> visible_windows() {
    std::set<QWidget*> shown;
    for (QWidget* t : QApplication::topLevelWidgets())
        if (t->isVisible()) shown.insert(t);
    return shown;
}

QString describe(QWidget* w) {
    if (!w) return QStringLiteral("nothing");
    QString d = QString::fromLatin1(w->metaObject()->className());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) d += QStringLiteral(" \"%1\"").arg(b->text());
    if (!w->accessibleName().isEmpty()) d += QStringLiteral(" (%1)").arg(w->accessibleName());
    return d;
}

}  // namespace

class KeyboardFocus : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    testsupport::TelnetdFixture telnetd;
    FastTiming fast;
    std::unique_ptr<MainAppWindow> w;
    std::set<QWidget*> windows_before;

    void SetUp() override {
        sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
        open_active_main_window(w);
    }

    void TearDown() override {
        if (w) remove_all_sessions(*w);
        // Whatever a stray key press opened goes with the test.
        for (QWidget* t : visible_windows())
            if (!windows_before.count(t) && t != w.get()) delete t;
        close_main_window(w);
    }

    std::shared_ptr<SSHSession> open_ssh(const std::string& label) {
        const int id = w->registry().next_session_id();
        w->add_session(sshd.login_record(label));
        std::shared_ptr<SSHSession> s;
        const bool up = pump_until(
            [&] {
                s = std::dynamic_pointer_cast<SSHSession>(w->registry().session(id));
                return s && s->shell_channel() && s->terminal().input() &&
                       s->terminal().input()->isEnabled() && !w->layout_pending();
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(up) << "SSH session " << label << ": "
                        << (s ? (s->shell_channel() ? "shell" : "no shell") : "not registered")
                        << ", "
                        << (s && s->terminal().input() && s->terminal().input()->isEnabled()
                                ? "input enabled"
                                : "input disabled")
                        << (w->layout_pending() ? ", refresh pending" : "") << "\n"
                        << (s ? shown_text(*s).toStdString() : std::string());
        return up ? s : nullptr;
    }

    std::shared_ptr<LineTerminalSession> open_telnet(const std::string& label) {
        ConnectionDetails d = ConnectionDetails::object();
        d["protocol"] = "Telnet";
        d["host"] = "127.0.0.1";
        d["port"] = telnetd.port();
        d["label"] = label;
        const int id = w->registry().next_session_id();
        w->add_session(d);
        std::shared_ptr<LineTerminalSession> s;
        const bool up = pump_until(
            [&] {
                s = std::dynamic_pointer_cast<LineTerminalSession>(w->registry().session(id));
                return s && s->terminal_input && s->terminal_input->isEnabled() &&
                       shown_text(*s).contains(
                           QString::fromLatin1(testsupport::TelnetdFixture::READY)) &&
                       !w->layout_pending();
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(up) << "Telnet session " << label;
        return up ? s : nullptr;
    }

    // A left click at the middle of target, delivered to the window as the
    // display server delivers it; then the layout refresh it asked for runs.
    void click(QWidget* target) {
        ASSERT_TRUE(target && target->isVisible());
        QWindow* win = w->windowHandle();
        ASSERT_TRUE(win);
        const QPoint at = target->mapTo(w.get(), target->rect().center());
        ASSERT_EQ(w->childAt(at), target) << "something covers the target";
        QTest::mouseClick(win, Qt::LeftButton, Qt::NoModifier, at);
        ASSERT_TRUE(pump_until([&] { return !w->layout_pending(); }));
    }

    // Keys to whatever has the focus, as typing does, then Return.
    void type_line(const QString& line) {
        QWindow* win = w->windowHandle();
        for (QChar c : line) QTest::keyClick(win, c.toLatin1());
        QTest::keyClick(win, Qt::Key_Return);
    }

    // Typed text reaches the session's shell, whose output shows `expected`
    // on a line of its own; no window opened on the way.
    void expect_typed_line_runs(const BaseSession& s, QLineEdit* field, const QString& line,
                                const QString& expected) {
        EXPECT_EQ(QApplication::focusWidget(), field)
            << "focus on " << describe(QApplication::focusWidget()).toStdString();
        type_line(line);
        EXPECT_TRUE(pump_until([&] { return shown_text(s).contains(expected + "\n"); },
                               std::chrono::seconds(10)))
            << "focus on " << describe(QApplication::focusWidget()).toStdString() << "; output:\n"
            << shown_text(s).toStdString();
        EXPECT_EQ(visible_windows(), windows_before) << "a window opened while typing";
        EXPECT_EQ(QApplication::activeWindow(), w.get());
        EXPECT_TRUE(field->text().isEmpty()) << field->text().toStdString();
    }
};

TEST_F(KeyboardFocus, ClickIntoTheSshCommandFieldAndType) {
    auto s = open_ssh("ssh-one");
    ASSERT_TRUE(s);
    windows_before = visible_windows();
    click(s->terminal().input());
    expect_typed_line_runs(*s, s->terminal().input(), QStringLiteral("echo a b | tr ab xy"),
                           QStringLiteral("x y"));
    // A second line, with the refreshes of the first one behind it.
    expect_typed_line_runs(*s, s->terminal().input(), QStringLiteral("echo c d | tr cd uv"),
                           QStringLiteral("u v"));
}

TEST_F(KeyboardFocus, ClickIntoTheTelnetCommandFieldAndType) {
    auto s = open_telnet("telnet-one");
    ASSERT_TRUE(s);
    windows_before = visible_windows();
    click(s->terminal_input);
    expect_typed_line_runs(*s, s->terminal_input, QStringLiteral("echo a b | tr ab xy"),
                           QStringLiteral("x y"));
}

TEST_F(KeyboardFocus, ClickIntoTheOtherPaneOfTheGridAndType) {
    auto ssh = open_ssh("ssh-grid");
    ASSERT_TRUE(ssh);
    auto tn = open_telnet("telnet-grid");
    ASSERT_TRUE(tn);
    ASSERT_EQ(w->registry().active_session_id(), tn->session_id());
    ASSERT_FALSE(ssh->terminal().input()->isEnabled());
    windows_before = visible_windows();

    // The command field of the pane that is not active.
    click(ssh->terminal().input());
    EXPECT_EQ(w->registry().active_session_id(), ssh->session_id());
    EXPECT_FALSE(tn->terminal_input->isEnabled());
    expect_typed_line_runs(*ssh, ssh->terminal().input(), QStringLiteral("echo a b | tr ab xy"),
                           QStringLiteral("x y"));

    // The top bar of the other pane, which takes no focus itself: its command
    // field takes the typing.
    ASSERT_TRUE(tn->server_identity_label());
    click(tn->server_identity_label());
    EXPECT_EQ(w->registry().active_session_id(), tn->session_id());
    EXPECT_FALSE(ssh->terminal().input()->isEnabled());
    expect_typed_line_runs(*tn, tn->terminal_input, QStringLiteral("echo c d | tr cd uv"),
                           QStringLiteral("u v"));
    EXPECT_FALSE(shown_text(*ssh).contains(QStringLiteral("u v\n")));
    EXPECT_FALSE(shown_text(*tn).contains(QStringLiteral("x y\n")));
}

TEST_F(KeyboardFocus, ASessionReconnectingInTheBackgroundLeavesTheFocusAlone) {
    // An SSH session whose first connection fails shows its failed view.
    sshd.stop();
    const int id = w->registry().next_session_id();
    w->add_session(sshd.login_record("ssh-later"));
    std::shared_ptr<SSHSession> ssh;
    ASSERT_TRUE(pump_until(
        [&] {
            ssh = std::dynamic_pointer_cast<SSHSession>(w->registry().session(id));
            auto tags = w->sidebar().sidebar_tags(id);
            return ssh && std::find(tags.begin(), tags.end(), "disconnected") != tags.end();
        },
        std::chrono::seconds(20)));
    ASSERT_FALSE(ssh->terminal().input());

    auto tn = open_telnet("telnet-typing");
    ASSERT_TRUE(tn);
    windows_before = visible_windows();
    click(tn->terminal_input);
    ASSERT_EQ(w->registry().active_session_id(), tn->session_id());

    // It comes back while the user types elsewhere: its new view is built,
    // and the focus stays in the field the user works in.
    sshd.start();
    w->reconnects().manual_reconnect(std::vector<int>{id});
    ASSERT_TRUE(pump_until(
        [&] {
            return ssh->is_connected() && ssh->shell_channel() && ssh->terminal().input() &&
                   !w->layout_pending();
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(w->registry().active_session_id(), tn->session_id());
    EXPECT_FALSE(ssh->terminal().input()->isEnabled());
    expect_typed_line_runs(*tn, tn->terminal_input, QStringLiteral("echo a b | tr ab xy"),
                           QStringLiteral("x y"));
}
