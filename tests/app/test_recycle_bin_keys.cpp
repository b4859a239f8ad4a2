// Undo and redo from the keyboard of the shown, active main window on a real
// X display: Ctrl+Z and Ctrl+Y pressed while a real SSH session's command
// field has the focus bring back and delete again a local and a remote item;
// the control bar's size follows; "View Bin" opens the bin window. The keys
// never also reach a field's own undo, except in the editor, where they are
// its undo and redo.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QTest>
#include <QWindow>
#include <filesystem>
#include <fstream>

#include "active_main_window.h"
#include "app/main_app_window.h"
#include "app/session_sidebar.h"
#include "common/message_box.h"
#include "protocols/ssh/sftp_channel.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "sessions/ssh/nano_editor_window.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "test_session_kind.h"
#include "windows/head_command_window.h"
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
    // Presses Ctrl+key into the focused field of its window and waits for the
    // box it ends with; a second box (the key acted on twice) would show in
    // the moment after.
    dialogs::Asked press(Qt::Key key, QWidget* field) {
        // The focus comes back with the window's activation (after a click,
        // or once the last overlay has gone), a moment after the event.
        EXPECT_TRUE(pump_until([&] { return QApplication::focusWidget() == field; }));
        QTest::keyClick(field->window()->windowHandle(), key, Qt::ControlModifier);
        std::deque<dialogs::Asked> asked;
        EXPECT_TRUE(pump_until(
            [&] {
                for (auto& a : dialogs::take_asked()) asked.push_back(a);
                return !asked.empty() && !w->loading_overlay();
            },
            std::chrono::seconds(20)));
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        for (auto& a : dialogs::take_asked()) asked.push_back(a);
        EXPECT_EQ(asked.size(), 1u);
        return asked.empty() ? dialogs::Asked{} : asked.front();
    }
    // Types text into whatever has the focus of field's window, as a user does.
    static void type(QWidget* field, const std::string& text) {
        for (char c : text) QTest::keyClick(field->window()->windowHandle(), c);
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
    ASSERT_FALSE(bin->add_to_bin(local.string(), "File", false, s->session_id()).error);
    ASSERT_TRUE(pump_until([&] { return bin_label() == "Recycle Bin: 2.0 KB"; }))
        << bin_label().toStdString();
    const std::string remote = (sshd.user_dir() / "remote file").string();
    ASSERT_EQ(sshd.run_as_user("printf abc > '" + remote + "'"), 0);
    auto r = bin->add_to_bin(remote, "File", true, s->session_id(), s->sftp_channel());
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

// The keys belong to the bin alone, in every window: a field never also
// undoes, redoes or empties itself. Only the editor's text area keeps its own
// undo and redo, which is what the keys mean there.
TEST_F(BinKeys, KeysNeverAlsoReachAFieldsOwnUndo) {
    auto s = open_ssh();
    ASSERT_TRUE(s);
    QLineEdit* field = s->terminal().input();
    click(field);

    // A sent line, then Ctrl+Z: only the bin's answer, the field stays empty.
    type(field, "echo zz1");
    QTest::keyClick(w->windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(pump_until([&] { return s->terminal().view()->toPlainText().contains("zz1\n"); }));
    ASSERT_TRUE(field->text().isEmpty());
    struct Step {
        Qt::Key key;
        const char* title;
        const char* text;
    };
    for (const Step& k : {Step{Qt::Key_Z, "Undo", "Nothing to undo."},
                          Step{Qt::Key_Y, "Redo", "Nothing to redo."}}) {
        const auto a = press(k.key, field);
        EXPECT_EQ(a.title, k.title);
        EXPECT_EQ(a.text, k.text);
        EXPECT_EQ(field->text().toStdString(), "") << "the sent line came back";
    }
    // Typed, unsent text stays through every application key, which still
    // counts as activity in the session.
    type(field, "draft");
    for (const Step& k : {Step{Qt::Key_Z, "Undo", "Nothing to undo."},
                          Step{Qt::Key_Y, "Redo", "Nothing to redo."}}) {
        s->set_last_activity_time(0);
        EXPECT_EQ(press(k.key, field).text, k.text);
        EXPECT_EQ(field->text().toStdString(), "draft");
        EXPECT_GT(s->last_activity_time(), 0);
    }
    for (Qt::Key key : {Qt::Key_H, Qt::Key_U}) {
        QTest::keyClick(w->windowHandle(), key, Qt::ControlModifier);
        EXPECT_EQ(field->text().toStdString(), "draft") << "Ctrl+" << char(key);
        EXPECT_EQ(w->sidebar().sidebar_visible(), key == Qt::Key_U);
        ASSERT_TRUE(pump_until([&] { return !w->sidebar().sidebar_animation_pending(); }));
    }
    field->clear();

    // The Head-Command window's field: the same.
    QPushButton* head = w->control_button("Head-Command");
    ASSERT_TRUE(head);
    click(head);
    HeadCommandWindow* win = nullptr;
    ASSERT_TRUE(pump_until([&] {
        win = w->head_command_window();
        return win && win->isVisible();
    }));
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));
    ASSERT_TRUE(pump_until([&] { return QApplication::focusWidget() == win->command_input; }));
    type(win->command_input, "uptime");
    EXPECT_EQ(press(Qt::Key_Z, win->command_input).text, "Nothing to undo.");
    EXPECT_EQ(win->command_input->text().toStdString(), "uptime");
    win->close();
    ASSERT_TRUE(pump_until([&] { return !w->head_command_window() || !win->isVisible(); }));

    // The editor: Ctrl+Z and Ctrl+Y undo and redo the typing; the bin is not touched.
    const std::string file = (sshd.user_dir() / "notes.txt").string();
    ASSERT_EQ(sshd.run_as_user("printf 'first line\\n' > '" + file + "'"), 0);
    s->terminal().set_nano_installed(true);
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    click(field);
    ASSERT_TRUE(pump_until([&] { return QApplication::focusWidget() == field; }));
    type(field, "nano " + file);
    QTest::keyClick(w->windowHandle(), Qt::Key_Return);
    NanoEditorWindow* editor = nullptr;
    ASSERT_TRUE(pump_until([&] {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (auto* e = dynamic_cast<NanoEditorWindow*>(t); e && e->isVisible() && !e->busy())
                editor = e;
        return editor != nullptr;
    }));
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor));
    ASSERT_TRUE(pump_until([&] { return QApplication::focusWidget() == editor->text_area(); }));
    const QString loaded = editor->text_area()->toPlainText();
    ASSERT_EQ(loaded, QStringLiteral("first line\n"));
    type(editor->text_area(), "x");
    const QString typed = editor->text_area()->toPlainText();
    ASSERT_NE(typed, loaded);
    dialogs::take_asked();
    QTest::keyClick(editor->windowHandle(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(editor->text_area()->toPlainText().toStdString(), loaded.toStdString());
    QTest::keyClick(editor->windowHandle(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(editor->text_area()->toPlainText().toStdString(), typed.toStdString());
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    for (const auto& a : dialogs::take_asked())
        ADD_FAILURE() << "asked: " << a.title.toStdString() << ": " << a.text.toStdString();
    EXPECT_FALSE(w->loading_overlay());
    dialogs::set_next_answer(QMessageBox::No);  // leave without writing it out
    editor->close_window();
    EXPECT_TRUE(pump_until([] {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (dynamic_cast<NanoEditorWindow*>(t) && t->isVisible()) return false;
        return true;
    }));
    dialogs::take_asked();
}
