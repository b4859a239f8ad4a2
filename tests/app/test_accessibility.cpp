// What screen readers and UI automation see: every visible input of every
// window has a name that says what it is, the widgets of a session view are
// named for their session, and Tab walks each dialog in its visual order.
// The session views are those of real sessions against real servers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_app_window.h"
#include "app/reconnect_notification_popup.h"
#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/availability.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "sessions/ftp_session.h"
#include "windows/command_guide_window.h"
#include "windows/devices_window.h"
#include "windows/error_log_window.h"
#include "windows/head_command_window.h"
#include "windows/health_check_window.h"
#include "sessions/line_terminal_session.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "storage/session_state_manager.h"
#include "support/event_loop.h"
#include "support/main_window.h"
#include "support/socat_pty_fixture.h"
#include "support/sshd_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"
#include "support/vsftpd_fixture.h"
#include "windows/connection_dialog.h"
#include "windows/history_window.h"
#include "windows/restore_session_dialog.h"
#include "windows/save_connection_dialog.h"
#include "windows/tunnel_forwards_editor.h"
#include "windows/settings_window.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

// What a user operates. The line edit inside a spin box or an editable combo
// box is announced through its owner.
bool is_input(const QWidget* w) {
    // QHeaderView derives from QAbstractItemView, so it has to be turned away before the item view
    // test further down would accept it.
    if (qobject_cast<const QHeaderView*>(w)) return false;  // part of its list
    // Only the direct parent is looked at, which is where a spin box or an editable combo box
    // keeps its line edit. A line edit anywhere else is an input of its own.
    if (qobject_cast<const QLineEdit*>(w))
        return !qobject_cast<const QAbstractSpinBox*>(w->parentWidget()) &&
               !qobject_cast<const QComboBox*>(w->parentWidget());
    // QPlainTextEdit and QTextEdit are unrelated classes, so each needs its own test. Labels,
    // frames and other containers match nothing here and are left out of the walk.
    return qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractItemView*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
           qobject_cast<const TerminalView*>(w);
}

// The name assistive technology reads out for w.
QString accessible_name(QWidget* w) {
    // Qt owns the interface, so it is not deleted here. Without an interface the name comes back
    // empty, which the walk then reports as unnamed.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// A name says something only with words in it ("🔄" or "..." do not).
bool says_something(const QString& name) {
    // Digits, punctuation and the surrogate halves of an emoji are not letters. "Session 3" passes
    // on its first character; "3" and an empty name fail.
    for (QChar c : name)
        if (c.isLetter()) return true;
    return false;
}

// Builds the text for failure messages: class name, object name and, for a button, its caption in
// quotes, which stay empty for other widgets. The pointer must not be null.
QString describe(const QWidget* w) {
    QString text;
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName() +
           QStringLiteral(" '") + text + QLatin1Char('\'');
}

// The result of one walk. The count goes with the list of failures because an empty list alone
// would also come from a window in which nothing was found.
struct Walk {
    int inputs = 0;
    QStringList unnamed;
};

// Checks all descendants of the window at any depth, but only as they are at this moment: a form
// or page that is hidden now needs another walk once it is shown.
Walk walk(QWidget* window) {
    Walk out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Dialogs and popups can be children of the window and still be windows themselves.
        // Comparing window() leaves them out, so each input is charged to the window it appears
        // in.
        if (!w->isVisible() || !is_input(w) || w->window() != window) continue;
        // Counted before the name is checked, so an unnamed input still counts towards the minimum
        // and shows up as a naming failure only.
        ++out.inputs;
        const QString name = accessible_name(w);
        if (!says_something(name))
            out.unnamed << describe(w) + QStringLiteral(" -> '") + name + "'";
    }
    return out;
}

// Makes window the active one, as a click on it would, and waits for it.
bool activate(QWidget* window) {
    // Exposure comes first because only a window already on the screen can be activated.
    // Activation is a request to the window system that may be granted later, hence the wait after
    // it.
    if (!QTest::qWaitForWindowExposed(window)) return false;
    window->activateWindow();
    return wait_until([&] { return QApplication::activeWindow() == window; });
}

// Finds the visible top-level window of type T, or null. Hidden ones are skipped, so a closed
// dialog that still exists is not taken for a new one. With two visible, either could be returned.
template <class T>
T* shown() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(top); t && t->isVisible()) return t;
    return nullptr;
}

// Gives each test a main window in a home of its own, with helpers that add sessions and open
// windows. The helpers return null after recording a failure, so a test must check the result
// before using it.
class Accessibility : public ::testing::Test {
  protected:
    // The timing and the dialogs' test mode are set before the main window starts, so that they
    // already hold for whatever it does while starting.
    void SetUp() override {
        timing().connected_notice_ms = 10;
        dialogs::set_test_mode(true);
        w = testsupport::start_main_window();
    }
    // Takes things down from the outside in: the other windows, then the sessions, then the main
    // window. This also runs after a failed ASSERT, so any dialog or session may still be there.
    void TearDown() override {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top != w && top->isVisible()) top->close();
        if (w) {
            // The ids are copied first, so that the registry's map is not being iterated while its
            // sessions are removed.
            std::vector<int> ids;
            for (const auto& [id, s] : w->registry().sessions()) ids.push_back(id);
            w->remove_sessions(ids);
            QApplication::processEvents();
        }
        // The QPointer turns null if the window is already gone, and deleting null does nothing.
        // The short pump afterwards lets events that were still queued be handled before the next
        // test.
        delete w.data();
        testsupport::pump_for(20ms);
        // This is static and outlives the test, so it is reset here for the next one.
        FTPSession::ca_file_for_tests.clear();
    }

    // Adds a session and waits until its view is built.
    std::shared_ptr<BaseSession> open(const ConnectionDetails& d) {
        // The id has to be read before the session is added, since it is how the new session is
        // found afterwards. Nothing else may add a session in between.
        const int id = w->registry().next_session_id();
        w->add_session(d);
        std::shared_ptr<BaseSession> s;
        const bool built = wait_until(
            [&] {
                // Fetched anew on each poll, so s is whatever the registry holds last. While it is
                // null the cast gives null too, and the wait goes on.
                s = w->registry().session(id);
                // An FTP session is judged by its remote tree, the other kinds by their terminal
                // output.
                if (auto* f = dynamic_cast<FTPSession*>(s.get())) return f->remote_tree != nullptr;
                return s && s->terminal_output();
            },
            20s);
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // and null tells the caller to stop.
        EXPECT_TRUE(built) << "session " << id << " of " << d.dump();
        return built ? s : nullptr;
    }

    // Opens the window and waits until it is shown and active.
    template <class T>
    T* click_open(const char* control_button) {
        QTest::mouseClick(w->control_button(control_button), Qt::LeftButton);
        // Set inside the wait's condition and null if no such window appears. A window that
        // appears but does not become active is still returned, with the failure recorded.
        T* d = nullptr;
        EXPECT_TRUE(wait_until([&] { return (d = shown<T>()) != nullptr; })) << control_button;
        if (d) {
            EXPECT_TRUE(activate(d)) << control_button;
        }
        return d;
    }

    // Closing may delete the window, so a QPointer watches it: null counts as closed, just as
    // hidden does. The result of the wait is not checked, so a window that stays open does not
    // fail the test here.
    static void close_window(QWidget* window) {
        QPointer<QWidget> guard(window);
        window->close();
        wait_until([&] { return !guard || !guard->isVisible(); });
    }

    // Declared first, so the home exists before the main window starts and is destroyed last,
    // after TearDown has deleted the window.
    testsupport::TempHome home;
    testsupport::TimingGuard timing_guard_;
    QPointer<MainAppWindow> w;
};

// Picks the protocol the way a user does: the arrow keys on the combo box.
void choose_protocol(ConnectionDialog* d, const QString& protocol) {
    d->protocol_combobox->setFocus();
    // findText gives -1 for an unknown protocol. The ASSERT leaves only this function; the calling
    // test goes on with the failure recorded.
    const int target = d->protocol_combobox->findText(protocol);
    ASSERT_GE(target, 0) << protocol.toStdString();
    // At most one of the two loops runs. From index 0 to target 2 it presses Down twice and the Up
    // loop is never entered; from 3 to 1 it is Up twice.
    while (d->protocol_combobox->currentIndex() < target)
        QTest::keyClick(d->protocol_combobox, Qt::Key_Down);
    while (d->protocol_combobox->currentIndex() > target)
        QTest::keyClick(d->protocol_combobox, Qt::Key_Up);
    // Checks that the dialog followed the choice, not only that the combo box moved.
    ASSERT_EQ(d->protocol_var, protocol);
}

// Opens one session of each kind, then walks the main window and each dialog in turn, and last
// compares the exact names in the session views. The servers are locals of the test, so they are
// destroyed before TearDown removes the sessions.
TEST_F(Accessibility, EveryVisibleInputOfEveryWindowHasAName) {
    testsupport::SshdFixture sshd;
    // Has to come before the SSH session is opened, so that the server's key is already known when
    // it connects.
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    testsupport::TelnetdFixture telnetd;
    testsupport::VsftpdFixture vsftpd(true);
    ASSERT_TRUE(SERIAL_AVAILABLE) << "the serial view needs Qt Serial Port";
    testsupport::SocatPtyFixture pty;
    // Set before the FTP session below, which connects with "secure" on. TearDown clears it.
    FTPSession::ca_file_for_tests = vsftpd.ca_file();

    auto ssh = open(sshd.login_record("ssh-box"));
    // No label: the session goes by its number, as in the sidebar.
    auto telnet = open({{"protocol", "Telnet"}, {"host", "127.0.0.1"}, {"port", telnetd.port()}});
    auto ftp = open({{"protocol", "FTP/FTPS"},
                     {"label", "ftp-box"},
                     {"host", "127.0.0.1"},
                     {"port", vsftpd.port()},
                     {"user", testsupport::VsftpdFixture::USER},
                     {"pass", testsupport::VsftpdFixture::password()},
                     {"secure", true}});
    auto serial = open({{"protocol", "Serial (COM)"},
                        {"label", "com-box"},
                        {"port_path", pty.device_path()},
                        {"baud", 115200}});
    // Each of these is dereferenced below, so one that failed to open ends the test here.
    ASSERT_TRUE(ssh && telnet && ftp && serial);
    // The walk skips what is not visible, so the layout has to settle and each session's frame has
    // to show before the main window is walked.
    ASSERT_TRUE(wait_until([&] { return !w->layout_pending(); }));
    for (const auto& s : {ssh, telnet, ftp, serial}) {
        const int id = s->session_id();
        ASSERT_TRUE(wait_until([&] { return w->grid().session_frame(id)->isVisible(); }))
            << "session " << id << " shown";
    }

    // One window to walk. Its open function runs only when its turn comes and returns null if the
    // window did not reach the wanted state.
    struct Case {
        const char* window;
        int min_inputs;  // what the walk must at least find, so that it saw the window
        bool close_after;
        std::function<QWidget*()> open;
    };
    // Set by the first New Connection case and used by the four after it, which change the form of
    // the same open dialog. Those cases must keep their order, and none may use it after the
    // serial case has closed the dialog.
    ConnectionDialog* connection = nullptr;
    auto protocol = [&](const char* name) -> QWidget* {
        choose_protocol(connection, QString::fromUtf8(name));
        return connection;
    };
    const Case cases[] = {
        {"main window with SSH, Telnet, FTP and serial sessions", 30, false,
         [&] { return w.data(); }},
        {"New Connection, SSH with password", 12, false,
         [&] { return connection = click_open<ConnectionDialog>("Add New Connection"); }},
        {"New Connection, SSH with private key", 13, false,
         [&]() -> QWidget* {
             // Switches the form in place. If the key path field does not appear, null stops the
             // test before the password form is walked a second time.
             QTest::mouseClick(connection->ssh_key_radio, Qt::LeftButton);
             return connection->ssh_key_path_entry->isVisible() ? connection : nullptr;
         }},
        {"New Connection, Telnet", 9, false, [&] { return protocol("Telnet"); }},
        {"New Connection, FTP/FTPS", 12, false, [&] { return protocol("FTP/FTPS"); }},
        {"New Connection, Serial (COM)", 9, true, [&] { return protocol("Serial (COM)"); }},
        {"Save Connection", 4, true,
         [&]() -> QWidget* {
             auto* d = new SaveConnectionDialog(w, {QStringLiteral("Default")},
                                                QStringLiteral("user@host:22"));
             // The dialog is made on the heap and nothing here deletes it, so closing it must. The
             // guard in close_window allows for that.
             d->setAttribute(Qt::WA_DeleteOnClose);
             d->show();
             return activate(d) ? d : nullptr;
         }},
        {"Settings", 7, true, [&] { return click_open<SettingsWindow>("Settings"); }},
        {"Command History", 3, true, [&] { return click_open<HistoryWindow>("Command History"); }},
        {"Restore Previous Sessions", 4, true,
         [&]() -> QWidget* {
             // One entry has a label and one has only a host, so the walk also covers a check box
             // whose session has no label. Saved first, so that the prompt has something to offer.
             w->stores().session_state_manager->save_sessions(
                 {{{"protocol", "SSH"}, {"label", "first"}, {"host", "10.0.0.1"}},
                  {{"protocol", "SSH"}, {"host", "10.0.0.2"}}});
             w->prompt_to_restore_sessions();
             // Looked up once without waiting, so the dialog has to be visible by the time the
             // prompt call returns.
             auto* d = shown<RestoreSessionDialog>();
             return d && activate(d) ? d : nullptr;
         }},
        {"Head Command", 2, true,
         [&] { return click_open<HeadCommandWindow>("Head-Command"); }},
        {"Server Health", 2, true,
         [&] { return click_open<HealthCheckWindow>("Server Health"); }},
        {"Disconnection Error Log", 4, true,
         [&] { return click_open<ErrorLogWindow>("Error Log"); }},
        {"Keyboard Shortcut Guide", 1, true,
         [&] { return click_open<CommandGuideWindow>("Help"); }},
        {"Connected Devices Inspector", 2, true,
         [&]() -> QWidget* {
             // This window opens from a button in the session's own view, not from a control
             // button of the main window, so click_open does not serve here.
             QTest::mouseClick(static_cast<SSHSession*>(ssh.get())->devices_button(),
                               Qt::LeftButton);
             DevicesWindow* d = nullptr;
             return wait_until([&] { return (d = shown<DevicesWindow>()) != nullptr; }) &&
                            activate(d)
                        ? d
                        : nullptr;
         }},
        {"Connection Lost notice", 0, true,
         [&]() -> QWidget* {
             // The notice only has to be exposed, not active. Its minimum is 0, so it may have no
             // inputs, but one that it does have still needs a name.
             auto* p = new ReconnectNotificationPopup(w, QStringLiteral("ssh-box"),
                                                      QStringLiteral("Socket error"));
             return QTest::qWaitForWindowExposed(p) ? p : nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        QWidget* window = c.open();
        // Ends the whole test rather than this round, because later cases may build on the window
        // that this one should have opened.
        ASSERT_NE(window, nullptr);
        const Walk found = walk(window);
        EXPECT_GE(found.inputs, c.min_inputs);
        EXPECT_TRUE(found.unnamed.isEmpty()) << found.unnamed.join('\n').toStdString();
        if (c.close_after) close_window(window);
    }

    // The widgets of a session view carry the session's sidebar text.
    struct Named {
        std::shared_ptr<BaseSession> session;
        QString tab_text;
    };
    // Telnet was opened without a label, so its text is made from its id: with id 2 it is "Session
    // 2".
    const Named named[] = {{ssh, QStringLiteral("ssh-box")},
                           {telnet, QStringLiteral("Session %1").arg(telnet->session_id())},
                           {serial, QStringLiteral("com-box")}};
    for (const Named& n : named) {
        SCOPED_TRACE(n.tab_text.toStdString());
        EXPECT_EQ(accessible_name(n.session->terminal_output()),
                  QStringLiteral("Terminal output: ") + n.tab_text);
        // The field is kept in different places: directly in a line terminal session, but behind
        // terminal() in an SSH session. It stays null for a session that is neither, and the
        // ASSERT below catches that.
        QLineEdit* input = nullptr;
        if (auto* l = dynamic_cast<LineTerminalSession*>(n.session.get()))
            input = l->terminal_input;
        if (auto* s = dynamic_cast<SSHSession*>(n.session.get())) input = s->terminal().input();
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(accessible_name(input), QStringLiteral("Command input: ") + n.tab_text);
        // Only the end is compared, so the sidebar entry may show something else in front of the
        // session's text.
        EXPECT_TRUE(
            w->sidebar().sidebar_entry(n.session->session_id())->text(0).endsWith(n.tab_text));
    }
    auto* f = static_cast<FTPSession*>(ftp.get());
    EXPECT_EQ(accessible_name(f->local_tree), QStringLiteral("Local System: ftp-box"));
    EXPECT_EQ(accessible_name(f->remote_tree), QStringLiteral("Remote Server: ftp-box"));
    auto* s = static_cast<SSHSession*>(ssh.get());
    // The file browser of an SSH session names its two trees by the same pattern as an FTP session
    // does.
    EXPECT_EQ(accessible_name(s->browser().local_tree()), QStringLiteral("Local System: ssh-box"));
    EXPECT_EQ(accessible_name(s->browser().remote_tree()),
              QStringLiteral("Remote Server: ssh-box"));
    EXPECT_EQ(accessible_name(w->sidebar().reconnect_all_button()),
              QStringLiteral("Reconnect all disconnected sessions"));
}

// Tab from the first widget visits exactly these, in this order, and comes
// back to the first.
void expect_tab_cycle(QWidget* window, const std::vector<QWidget*>& order) {
    // front() on an empty list is undefined, so this has to be checked before anything else.
    ASSERT_FALSE(order.empty());
    ASSERT_TRUE(activate(window));
    order.front()->setFocus(Qt::TabFocusReason);
    // Waits for any widget to have the focus; whether it is the right one is checked next.
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() != nullptr; }));
    // Focus on a child counts as well, since a compound widget may hand it to an inner part, such
    // as the line edit of an editable combo box.
    auto holds = [](QWidget* expected) {
        QWidget* f = QApplication::focusWidget();
        return f && (f == expected || expected->isAncestorOf(f));
    };
    ASSERT_TRUE(holds(order.front()))
        << describe(order.front()).toStdString() << ", focus on "
        << describe(QApplication::focusWidget()).toStdString() << " active "
        << (QApplication::activeWindow() ? describe(QApplication::activeWindow()).toStdString()
                                         : std::string("none"));
    // Runs up to and including order.size(), so that the modulo checks the step back to the start:
    // with four widgets, indices 1, 2, 3 and 0 are expected.
    for (size_t i = 1; i <= order.size(); ++i) {
        QWidget* expected = order[i % order.size()];
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Stops at the first miss, as each later step would be off too. A stop missing from the
        // list fails here just as one in the wrong place does.
        ASSERT_TRUE(holds(expected))
            << "Tab " << i << ": expected " << describe(expected).toStdString() << ", focus on "
            << (QApplication::focusWidget() ? describe(QApplication::focusWidget()).toStdString()
                                            : std::string("nothing"));
    }
}

// Needs no servers, because only dialogs are opened. Tab passes over hidden and disabled widgets,
// so the lists name just the stops that are live in each state.
TEST_F(Accessibility, TabFollowsTheVisualOrderOfEachDialog) {
    auto* c = click_open<ConnectionDialog>("Add New Connection");
    ASSERT_NE(c, nullptr);
    // The stops that come before the form whichever protocol is chosen. The protocol box is last,
    // as the form follows it.
    const std::vector<QWidget*> saved = {c->connection_tree, c->refresh_button,
                                         c->delete_button,   c->new_group_button,
                                         c->rename_button,   c->protocol_combobox};
    // The SSH form's forwards editor, below its login rows (Remove is off
    // while the list is empty).
    TunnelForwardsEditor* const fe = c->ssh_forwards_editor;
    const std::vector<QWidget*> forwards = {fe->list,
                                            fe->kind_combo,
                                            fe->bind_address_entry,
                                            fe->bind_port_entry,
                                            fe->target_host_entry,
                                            fe->target_port_entry,
                                            fe->add_button};
    // Builds the full cycle around the form's own fields. It reads what is visible at the time of
    // the call, so the protocol has to be chosen before it is called. For Telnet that gives 6
    // saved stops, 2 fields, up to 2 choices and 2 buttons.
    auto with = [&](std::vector<QWidget*> form) {
        // A form that starts with the SSH host is the SSH one, and only that one has the forwards
        // editor. The form is taken by value, so it can be extended here.
        if (form.front() == c->ssh_host_entry) form.insert(form.end(), forwards.begin(), forwards.end());
        std::vector<QWidget*> all = saved;
        all.insert(all.end(), form.begin(), form.end());
        // Below every form but FTP's: the connection's session-log choice.
        if (c->session_log_combobox->isVisible()) all.push_back(c->session_log_combobox);
        if (c->terminal_combobox->isVisible()) all.push_back(c->terminal_combobox);
        all.push_back(c->save_button);
        all.push_back(c->connect_button);
        return all;
    };
    {
        SCOPED_TRACE("New Connection, SSH with password");
        // Nothing has been chosen yet, so this also relies on the dialog opening on SSH with
        // password. Of a group of exclusive radio buttons Qt lets Tab stop only at the checked
        // one, so each SSH list names a single radio button.
        expect_tab_cycle(c, with({c->ssh_host_entry, c->ssh_port_entry, c->ssh_user_entry,
                                  c->ssh_password_radio, c->ssh_password_entry,
                                  c->ssh_via_combo}));
    }
    {
        SCOPED_TRACE("New Connection, SSH with private key");
        // The password field gives way to three stops: key path, browse and passphrase.
        QTest::mouseClick(c->ssh_key_radio, Qt::LeftButton);
        expect_tab_cycle(
            c, with({c->ssh_host_entry, c->ssh_port_entry, c->ssh_user_entry, c->ssh_key_radio,
                     c->ssh_key_path_entry, c->ssh_browse_button, c->ssh_passphrase_entry,
                     c->ssh_via_combo}));
    }
    {
        SCOPED_TRACE("New Connection, SSH with the agent");
        // With the agent there is no secret to enter, so the SSH connection choice follows the
        // radio button directly.
        QTest::mouseClick(c->ssh_agent_radio, Qt::LeftButton);
        expect_tab_cycle(c, with({c->ssh_host_entry, c->ssh_port_entry, c->ssh_user_entry,
                                  c->ssh_agent_radio, c->ssh_via_combo}));
    }
    {
        SCOPED_TRACE("New Connection, Telnet");
        choose_protocol(c, QStringLiteral("Telnet"));
        expect_tab_cycle(c, with({c->telnet_host_entry, c->telnet_port_entry}));
    }
    {
        SCOPED_TRACE("New Connection, FTP/FTPS");
        choose_protocol(c, QStringLiteral("FTP/FTPS"));
        expect_tab_cycle(c, with({c->ftp_host_entry, c->ftp_port_entry, c->ftp_user_entry,
                                  c->ftp_pass_entry, c->ftp_secure_check}));
    }
    {
        SCOPED_TRACE("New Connection, Serial (COM)");
        choose_protocol(c, QStringLiteral("Serial (COM)"));
        expect_tab_cycle(c, with({c->serial_port_entry, c->serial_baud_entry}));
    }
    close_window(c);

    {
        SCOPED_TRACE("Save Connection");
        // This one lives on the stack, so it must not get WA_DeleteOnClose as the heap one in the
        // other test does. It is destroyed at the end of the block, before its parent window.
        SaveConnectionDialog d(w, {QStringLiteral("Default")}, QStringLiteral("user@host:22"));
        d.show();
        expect_tab_cycle(&d, {d.label_entry, d.group_combo, d.cancel_button, d.save_button});
        d.close();
    }
    {
        SCOPED_TRACE("Save Connection of an SSH entry with a forward");
        SaveConnectionDialog d(w, {QStringLiteral("Default")}, QStringLiteral("user@host:22"));
        // Offered before the dialog is shown. With one forward in the list the Remove button
        // becomes a stop, unlike in the connection dialog, where the list is empty.
        d.offer_forwards({StoredTunnel{"local", "127.0.0.1", 8080, "db.internal", 5432}});
        d.show();
        TunnelForwardsEditor* const e = d.forwards_editor;
        expect_tab_cycle(&d, {d.label_entry, d.group_combo, e->list, e->kind_combo,
                              e->bind_address_entry, e->bind_port_entry, e->target_host_entry,
                              e->target_port_entry, e->add_button, e->remove_button,
                              d.cancel_button, d.save_button});
        d.close();
    }
    {
        SCOPED_TRACE("Settings");
        auto* d = click_open<SettingsWindow>("Settings");
        ASSERT_NE(d, nullptr);
        // All fourteen stops must be enabled with the settings of a fresh home, the idle timeout
        // and the log fields included, since Tab would pass over a disabled one.
        expect_tab_cycle(
            d, {d->download_dir_var, d->browse_button, d->recycle_bin_enabled_var,
                d->auto_idle_enabled_var, d->idle_timeout_var, d->full_scrollback_var,
                d->session_logs_enabled_var,
                d->session_logs_folder_var, d->session_logs_browse_button,
                d->session_logs_file_name_var, d->session_logs_time_stamps_var,
                d->session_logs_roll_over_var, d->cancel_button, d->save_button});
        close_window(d);
    }
    {
        SCOPED_TRACE("Command History");
        auto* d = click_open<HistoryWindow>("Command History");
        ASSERT_NE(d, nullptr);
        // The text comes last, so the step back to Close also shows that the text lets Tab through
        // instead of keeping it.
        expect_tab_cycle(d, {d->close_button, d->clear_button, d->history_text});
        close_window(d);
    }
    {
        SCOPED_TRACE("Restore Previous Sessions");
        w->stores().session_state_manager->save_sessions(
            {{{"protocol", "SSH"}, {"label", "first"}, {"host", "10.0.0.1"}},
             {{"protocol", "SSH"}, {"label", "second"}, {"host", "10.0.0.2"}}});
        w->prompt_to_restore_sessions();
        auto* d = shown<RestoreSessionDialog>();
        ASSERT_NE(d, nullptr);
        // Checked before the boxes are indexed below: one box for each of the two sessions saved
        // above.
        ASSERT_EQ(d->check_boxes.size(), 2u);
        expect_tab_cycle(d,
                         {d->check_boxes[0], d->check_boxes[1], d->skip_button, d->restore_button});
        close_window(d);
    }
}

}  // namespace
