// Undo and redo from the keyboard of the shown, active main window on a real
// X display: Ctrl+Z and Ctrl+Y pressed while a real SSH session's command
// field has the focus bring back and delete again a local and a remote item;
// the control bar's size follows; "View Bin" opens the bin window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QTest>
#include <QWindow>
#include <filesystem>
#include <fstream>

#include "active_main_window.h"
#include "app/main_app_window.h"
#include "common/message_box.h"
#include "protocols/ssh/sftp_channel.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "test_session_kind.h"
#include "windows/recycle_bin_window.h"

namespace fs = std::filesystem;

class BinKeys : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    FastTiming fast;
    std::unique_ptr<MainAppWindow> w;

    void SetUp() override {
        dialogs::set_test_mode(true);
        dialogs::take_asked();
        sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
        open_active_main_window(w);
    }
    void TearDown() override {
        if (w) remove_all_sessions(*w);
        close_main_window(w);
        dialogs::take_asked();
    }
    std::shared_ptr<SSHSession> open_ssh() {
        ConnectionDetails d = ConnectionDetails::object();
        d["protocol"] = "SSH";
        d["host"] = sshd.host();
        d["user"] = sshd.user();
        d["port"] = sshd.port();
        d["method"] = "password";
        d["pass"] = sshd.password();
        d["label"] = "bin-ssh";
        const int id = w->registry().next_session_id();
        w->add_session(d);
        std::shared_ptr<SSHSession> s;
        EXPECT_TRUE(pump_until(
            [&] {
                s = std::dynamic_pointer_cast<SSHSession>(w->registry().session(id));
                return s && s->shell_channel() && s->sftp_channel() && s->terminal().input() &&
                       s->terminal().input()->isEnabled() && !w->layout_pending();
            },
            std::chrono::seconds(20)));
        return s;
    }
    void click(QWidget* target) {
        QWindow* win = w->windowHandle();
        const QPoint at = target->mapTo(w.get(), target->rect().center());
        ASSERT_EQ(w->childAt(at), target) << "something covers the target";
        QTest::mouseClick(win, Qt::LeftButton, Qt::NoModifier, at);
        ASSERT_TRUE(pump_until([&] { return !w->layout_pending(); }));
    }
    // Presses Ctrl+key into the focused widget and waits for the box it ends with.
    dialogs::Asked press(Qt::Key key, QLineEdit* field) {
        // The focus comes back with the window's activation (after a click,
        // or once the last overlay has gone), a moment after the event.
        EXPECT_TRUE(pump_until([&] { return QApplication::focusWidget() == field; }));
        QTest::keyClick(w->windowHandle(), key, Qt::ControlModifier);
        std::deque<dialogs::Asked> asked;
        EXPECT_TRUE(pump_until(
            [&] {
                for (auto& a : dialogs::take_asked()) asked.push_back(a);
                return !asked.empty() && !w->loading_overlay();
            },
            std::chrono::seconds(20)));
        EXPECT_EQ(asked.size(), 1u);
        return asked.empty() ? dialogs::Asked{} : asked.front();
    }
    QString bin_label() { return w->recycle_bin_label()->text(); }
};

TEST_F(BinKeys, CtrlZAndCtrlYFromTheCommandField) {
    auto s = open_ssh();
    ASSERT_TRUE(s);
    RecycleBinManager* bin = w->stores().recycle_bin_manager.get();
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->bin_path(), home.path() / ".tovarin_recycle_bin");
    click(s->terminal().input());

    auto a = press(Qt::Key_Z, s->terminal().input());
    EXPECT_EQ(a.title, "Undo");
    EXPECT_EQ(a.text, "Nothing to undo.");
    a = press(Qt::Key_Y, s->terminal().input());
    EXPECT_EQ(a.title, "Redo");
    EXPECT_EQ(a.text, "Nothing to redo.");

    // A local file (2,048 bytes), then a remote one through the session's channel.
    const fs::path local = home.path() / "docs" / "local.txt";
    fs::create_directories(local.parent_path());
    std::ofstream(local) << std::string(2048, 'l');
    ASSERT_FALSE(bin->add_to_bin(local.string(), "File", false, s->session_id).error);
    ASSERT_TRUE(pump_until([&] { return bin_label() == "Recycle Bin: 2.0 KB"; }))
        << bin_label().toStdString();
    const std::string remote = (sshd.user_dir() / "remote file").string();
    ASSERT_EQ(sshd.run_as_user("printf abc > '" + remote + "'"), 0);
    auto r = bin->add_to_bin(remote, "File", true, s->session_id, s->sftp_channel());
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_FALSE(fs::exists(remote));
    ASSERT_TRUE(pump_until([&] { return bin_label() == "Recycle Bin: 2.0 KB"; }));

    a = press(Qt::Key_Z, s->terminal().input());
    EXPECT_EQ(a.text, "Successfully restored remote file.");
    EXPECT_TRUE(fs::exists(remote));
    a = press(Qt::Key_Z, s->terminal().input());
    EXPECT_EQ(a.text, "Successfully restored local.txt.");
    EXPECT_TRUE(fs::exists(local));
    EXPECT_TRUE(pump_until([&] { return bin_label() == "Recycle Bin: 0 B"; }))
        << bin_label().toStdString();
    a = press(Qt::Key_Y, s->terminal().input());
    EXPECT_EQ(a.text, "Successfully re-deleted local.txt.");
    EXPECT_FALSE(fs::exists(local));
    a = press(Qt::Key_Y, s->terminal().input());
    EXPECT_EQ(a.text, "Successfully re-deleted remote file.");
    EXPECT_FALSE(fs::exists(remote));
    EXPECT_TRUE(pump_until([&] { return bin_label() == "Recycle Bin: 2.0 KB"; }));
    // The field kept the focus and took none of the keys.
    EXPECT_EQ(QApplication::focusWidget(), s->terminal().input());
    EXPECT_TRUE(s->terminal().input()->text().isEmpty());

    // "View Bin" opens the window with both entries.
    QPushButton* view = w->control_button("View Bin");
    ASSERT_TRUE(view);
    click(view);
    RecycleBinWindow* win = nullptr;
    ASSERT_TRUE(pump_until([&] {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<RecycleBinWindow*>(t); b && b->isVisible()) win = b;
        return win != nullptr;
    }));
    EXPECT_EQ(win->tree()->topLevelItemCount(), 2);
    QTest::mouseClick(win->button("Close"), Qt::LeftButton);
    EXPECT_TRUE(pump_until([&] {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (qobject_cast<RecycleBinWindow*>(t)) return false;
        return true;
    }));
}
