// The remote text editor and the image viewer against the real sshd, driven
// with real key events: status texts, the close question, saves that never
// lose the old file, refused files, and image scaling and clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "common/message_box.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "replace_cases.h"
#include "sessions/ssh/image_viewer_window.h"
#include "sessions/ssh/nano_editor_window.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "support/temp_home.h"
#include "test_ssh_session_support.h"

using sshtest::output_text;
using sshtest::pump;
using sshtest::SessionRig;
using sshtest::type_command;
using sshtest::wait_for_output;
using sshtest::wait_for_remote_path;
using sshtest::wait_until;
namespace fs = std::filesystem;

namespace {

// Collects by dynamic type and only while visible, so a window that was closed but whose object is
// not yet deleted no longer counts. The tests read an empty result as "closed", not as
// "destroyed".
template <class W>
std::vector<W*> open_windows() {
    std::vector<W*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = dynamic_cast<W*>(w); t && t->isVisible()) found.push_back(t);
    return found;
}

// Needs exactly one editor on screen whose load has finished. A second editor left open by an
// earlier step makes this time out and return null, which is why each case ends by closing its
// window and checking no_editor_left().
NanoEditorWindow* wait_for_editor() {
    NanoEditorWindow* editor = nullptr;
    wait_until([&] {
        auto all = open_windows<NanoEditorWindow>();
        // Set afresh on each poll, so a window that turns busy again, or is joined by a second
        // one, drops back to null instead of leaving an old pointer.
        editor = all.size() == 1 && !all[0]->busy() ? all[0] : nullptr;
        return editor != nullptr;
    });
    // The window's keys (Ctrl+O, Ctrl+X) reach it once it is the active window.
    if (editor && !QTest::qWaitForWindowActive(editor)) return nullptr;
    return editor;
}

// Waits until a box was shown, then what was asked.
std::deque<dialogs::Asked> wait_for_asked(int timeout_ms = 15000) {
    // Boxes are gathered over several polls because each take_asked() call may return only some of
    // them. On a timeout the result is empty, and the callers' check for exactly one box reports
    // it.
    std::deque<dialogs::Asked> asked;
    wait_until(
        [&] {
            for (auto& a : dialogs::take_asked()) asked.push_back(a);
            return !asked.empty();
        },
        timeout_ms);
    // One more short turn of the event loop picks up a second box that follows the first, so a
    // size of 1 in the tests also means that no duplicate was shown.
    pump(50);
    for (auto& a : dialogs::take_asked()) asked.push_back(a);
    return asked;
}

// Returns false if an editor is still visible when the wait runs out, so callers wrap it in
// EXPECT_TRUE or ASSERT_TRUE.
bool no_editor_left() {
    return wait_until([] { return open_windows<NanoEditorWindow>().empty(); });
}

// Reads through the local file system, not over SFTP, so a saved file is checked independently of
// the connection that wrote it. Binary mode keeps the bytes exact; a file that cannot be opened
// reads as an empty string.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files in the server's folder other than the ones named.
std::vector<std::string> leftovers(const fs::path& dir, const std::set<std::string>& known) {
    // A single look at the folder at the time of the call. Hidden files and subfolders count too,
    // since the iterator leaves out only "." and "..", so a temporary file shows up whatever its
    // name is.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (!known.count(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
}

// A session in the server's writable folder, as if the server had nano.
struct Viewers {
    // Declared before the session so that it is destroyed after it: members go in reverse order,
    // and the session's reference is dropped while the server is still there.
    SessionRig rig;
    std::shared_ptr<SSHSession> s;
    fs::path dir;
    // A constructor cannot use gtest's ASSERT macros, so a failed open just leaves s null and dir
    // empty. Every test therefore checks v.s before it touches anything else.
    Viewers() {
        s = rig.open();
        if (!s) return;
        // Set by hand, so the editor opens whether or not nano exists on the machine running the
        // tests.
        s->terminal().set_nano_installed(true);
        dir = rig.sshd.user_dir();
        type_command(*s, "cd " + dir.string());
        // The tests type bare names such as "nano notes.txt" and expect the path inside dir, so
        // the session must have noticed the new folder before a test goes on.
        wait_for_remote_path(*s, dir.string());
        // Throws away boxes shown while the session was opening, so that later counts hold only
        // what the test itself caused.
        dialogs::take_asked();
    }
    // Owned by the server's user, like any file of its own.
    void put(const std::string& name, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
        // The order matters: the temporary stream is closed at the end of its statement, so the
        // bytes are on disk before the owner changes. The mode comes last because it must be
        // exact, free of the umask and of bits that chown may clear. A failed ASSERT leaves only
        // this helper, not the calling test.
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        ASSERT_EQ(::chown(p.c_str(), st.st_uid, st.st_gid), 0);
        fs::permissions(p, mode);
    }
    // Gives the permission bits as decimal text, to be compared with std::to_string of an octal
    // constant: mode 0640 becomes "416" on both sides. Follows symbolic links, so asking for a
    // link reports its target.
    std::string mode_of(const std::string& name) {
        return std::to_string(
            static_cast<unsigned>(fs::status(dir / name).permissions() & fs::perms::mask));
    }
    // Refreshes the tree, then polls until the row turns up, since the listing arrives later than
    // the call. The old selection is cleared so that this row is the only one a menu action can
    // pick. A row that never appears fails the test but returns only from this helper.
    void select_remote(const std::string& name) {
        s->populate_remote_treeview();
        QTreeWidget* tree = s->browser().remote_tree();
        QTreeWidgetItem* found = nullptr;
        ASSERT_TRUE(wait_until([&] {
            for (int i = 0; i < tree->topLevelItemCount(); ++i)
                if (SshRemoteBrowser::tree_row_name(tree->topLevelItem(i)) == name)
                    found = tree->topLevelItem(i);
            return found != nullptr;
        })) << name;
        tree->clearSelection();
        found->setSelected(true);
    }
    // Goes through the command field, so it also tests that the session takes the line itself
    // instead of sending it to the shell. Returns null if no single idle editor appears.
    NanoEditorWindow* open_editor_by_typing(const std::string& name) {
        type_command(*s, "nano " + name);
        return wait_for_editor();
    }
};

// Real key events go in at the cursor, which starts at the top of a freshly opened file. Tests
// that mean to append move the cursor to the end first; those that mean to replace select
// everything first.
void type_into(NanoEditorWindow* e, const QString& text) {
    QTest::keyClicks(e->text_area(), text);
}
// Sent to the text area, where the focus is in real use, so the shortcut must work from inside the
// text and not just on the window.
void ctrl(NanoEditorWindow* e, Qt::Key key) {
    QTest::keyClick(e->text_area(), key, Qt::ControlModifier);
}

}  // namespace

// ---------------------------------------------------------------------------
// Editor
// ---------------------------------------------------------------------------

TEST(NanoEditor, TypedNanoOpensTheFileAndWritesItOutKeepingItsMode) {
    Viewers v;
    ASSERT_TRUE(v.s);
    // A mode without any access for others, so a save that made a new file with ordinary default
    // permissions would be caught by the check below.
    v.put("notes.txt", "first line\n", fs::perms(0640));
    NanoEditorWindow* e = v.open_editor_by_typing("notes.txt");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path(), v.dir.string() + "/notes.txt");
    EXPECT_EQ(e->windowTitle(), QStringLiteral("Nano Editor - notes.txt"));
    EXPECT_EQ(e->text_area()->toPlainText(), QStringLiteral("first line\n"));
    EXPECT_EQ(e->status_bar()->text(), QStringLiteral("^X Exit  |  ^O Write Out"));
    EXPECT_FALSE(e->is_modified());
    EXPECT_EQ(output_text(*v.s).find("nano notes.txt"), std::string::npos)
        << "the line never reaches the shell";

    e->text_area()->moveCursor(QTextCursor::End);
    type_into(e, QStringLiteral("second "));
    // The character goes in as the text of an event with no known key. The file check below then
    // expects it as the two UTF-8 bytes c3 a9.
    QTest::sendKeyEvent(QTest::Click, e->text_area(), Qt::Key_unknown,
                        QString::fromUtf8("\xc3\xa9"), {});
    type_into(e, QStringLiteral(" line"));
    EXPECT_TRUE(e->is_modified());
    EXPECT_EQ(e->status_bar()->text(), QStringLiteral("*modified* ^X Exit  |  ^O Write Out"));

    ctrl(e, Qt::Key_O);
    // The key event only starts the save; the status, the modified flag and the file are final
    // once the editor is no longer busy.
    ASSERT_TRUE(wait_until([&] { return !e->busy(); }));
    EXPECT_EQ(e->status_bar()->text(), QStringLiteral("[ Saved ]  ^X Exit  |  ^O Write Out"));
    EXPECT_FALSE(e->is_modified());
    EXPECT_EQ(file_text(v.dir / "notes.txt"), "first line\nsecond \xc3\xa9 line");
    EXPECT_EQ(v.mode_of("notes.txt"), std::to_string(0640));
    EXPECT_TRUE(leftovers(v.dir, {"notes.txt"}).empty()) << "no temporary file stays";
    EXPECT_TRUE(dialogs::take_asked().empty());
    // Two seconds later the plain keys again.
    EXPECT_TRUE(wait_until(
        [&] { return e->status_bar()->text() == QStringLiteral("^X Exit  |  ^O Write Out"); },
        5000));

    // Unchanged: Ctrl+X closes at once, asking nothing.
    ctrl(e, Qt::Key_X);
    EXPECT_TRUE(no_editor_left());
    EXPECT_TRUE(dialogs::take_asked().empty());
}

// Opens the file by its link name. A save that renamed a new file onto that name would turn the
// link into a regular file and leave run.sh with the old text, so both the link and its target are
// checked.
TEST(NanoEditor, SavesThroughALinkAndKeepsAnExecutableMode) {
    Viewers v;
    ASSERT_TRUE(v.s);
    v.put("run.sh", "#!/bin/sh\necho old\n", fs::perms(0750));
    // Made by the server's user, with a target relative to the folder, so the link belongs to the
    // same account that later saves through it.
    ASSERT_EQ(v.rig.sshd.run_as_user("ln -s run.sh " +
                                     ssh_browser::shell_quote((v.dir / "link.sh").string())),
              0);
    v.s->viewers().open_nano_editor_with_path(v.dir.string() + "/link.sh");
    NanoEditorWindow* e = wait_for_editor();
    ASSERT_NE(e, nullptr);
    e->text_area()->selectAll();
    type_into(e, QStringLiteral("echo new"));
    ctrl(e, Qt::Key_O);
    ASSERT_TRUE(wait_until([&] { return !e->busy(); }));
    EXPECT_EQ(file_text(v.dir / "run.sh"), "echo new");
    EXPECT_TRUE(fs::is_symlink(v.dir / "link.sh")) << "the link stays a link";
    EXPECT_EQ(v.mode_of("run.sh"), std::to_string(0750));
    EXPECT_TRUE(leftovers(v.dir, {"run.sh", "link.sh"}).empty());
    ctrl(e, Qt::Key_X);
    EXPECT_TRUE(no_editor_left());
}

TEST(NanoEditor, SavesAsACarefulEditorDoesKeepingOwnerModeAndLinks) {
    Viewers v;
    ASSERT_TRUE(v.s);
    for (const replace_cases::Case& c : replace_cases::cases()) {
        SCOPED_TRACE(c.name);
        // The old text is 30 bytes and the new one 8, so a save that wrote in place without
        // cutting the file would leave a visible tail. The state returned here is what
        // expect_kept() compares with after the save.
        const auto before = replace_cases::set_up(v.rig.sshd, c, "old text, longer than the new\n");
        v.s->viewers().open_nano_editor_with_path(replace_cases::path_of(v.rig.sshd, c).string());
        NanoEditorWindow* e = wait_for_editor();
        ASSERT_NE(e, nullptr);
        e->text_area()->selectAll();
        type_into(e, QStringLiteral("new text"));
        ctrl(e, Qt::Key_O);
        ASSERT_TRUE(wait_until([&] { return !e->busy(); }));
        EXPECT_EQ(e->status_bar()->text(), QStringLiteral("[ Saved ]  ^X Exit  |  ^O Write Out"));
        EXPECT_TRUE(dialogs::take_asked().empty());
        replace_cases::expect_kept(v.rig.sshd, c, before, "new text");
        // A save that failed leaves the text changed, and closing would then ask. Answering No
        // lets the window go, so one failing case does not leave an editor open that would break
        // the next one.
        if (e->is_modified()) dialogs::set_next_answer(QMessageBox::No);
        ctrl(e, Qt::Key_X);
        EXPECT_TRUE(no_editor_left());
        replace_cases::tear_down(v.rig.sshd, c);
    }
}

TEST(NanoEditor, AFailedInPlaceSaveSaysTheFileIsAsItWas) {
    Viewers v;
    ASSERT_TRUE(v.s);
    // Root's file in root's folder: readable, but neither it nor the folder takes a write.
    const replace_cases::Case c{"root's file", "etc-ro", "ro.conf", 0644, true, false, true, true};
    replace_cases::set_up(v.rig.sshd, c, "kept\n");
    const fs::path p = replace_cases::path_of(v.rig.sshd, c);
    // Done after set_up() so that root is the owner whatever the setup chose. The logged-in user
    // can then read the file through its 0644 mode but not write it.
    ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
    v.s->viewers().open_nano_editor_with_path(p.string());
    NanoEditorWindow* e = wait_for_editor();
    ASSERT_NE(e, nullptr);
    // Typed at the top of the file, so a save that got through would show as "lost? kept" on the
    // server.
    type_into(e, QStringLiteral("lost? "));
    ctrl(e, Qt::Key_O);
    const auto asked = wait_for_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Error);
    EXPECT_EQ(asked[0].text.toStdString(),
              "Failed to save file: " + p.string() +
                  ": Permission denied (nothing was written: the file is as it was)");
    EXPECT_EQ(replace_cases::server_text(v.rig.sshd, p), "kept\n");
    // The typed text must survive the failure: the editor still counts it as unsaved, which is
    // also why closing needs an answer below.
    EXPECT_TRUE(e->is_modified());
    dialogs::set_next_answer(QMessageBox::No);
    ctrl(e, Qt::Key_X);
    EXPECT_TRUE(no_editor_left());
    replace_cases::tear_down(v.rig.sshd, c);
}

TEST(NanoEditor, UnsavedChangesQuestionAnsweredEachWay) {
    // One row for each way to answer: whether the window survives, and what the file must hold
    // once the editor is finally closed. The last row closes the window directly instead of by
    // Ctrl+X, to show that both ways lead to the same question.
    struct Case {
        const char* name;
        QMessageBox::StandardButton answer;
        bool stays_open;
        std::string file_after;
        bool use_close_button;
    };
    const std::vector<Case> cases = {
        {"cancel keeps the window", QMessageBox::Cancel, true, "old\n", false},
        {"no closes without saving", QMessageBox::No, false, "old\n", false},
        {"yes saves and closes", QMessageBox::Yes, false, "old\nmore", false},
        {"the close button asks too", QMessageBox::No, false, "old\n", true},
    };
    Viewers v;
    ASSERT_TRUE(v.s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because the "yes" case leaves "old\nmore" behind and the
        // next one expects to start from "old\n".
        v.put("q.txt", "old\n");
        NanoEditorWindow* e = v.open_editor_by_typing("q.txt");
        ASSERT_NE(e, nullptr);
        e->text_area()->moveCursor(QTextCursor::End);
        type_into(e, QStringLiteral("more"));
        // The answer has to be in place before the close is asked for: the question is put and
        // answered within that same call, which is also why the boxes are read right afterwards
        // without a wait.
        dialogs::set_next_answer(c.answer);
        if (c.use_close_button)
            e->close();
        else
            ctrl(e, Qt::Key_X);
        const auto asked = dialogs::take_asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, dialogs::Kind::QuestionCancel);
        EXPECT_EQ(asked[0].title, QStringLiteral("Unsaved Changes"));
        EXPECT_EQ(asked[0].text, QStringLiteral("Save changes before closing?"));
        // After Cancel the editor must still hold its change. It is then closed with No so that
        // the next case finds no open editor, and the second question is taken off the list so
        // that it is not counted there.
        if (c.stays_open) {
            pump(100);
            ASSERT_EQ(open_windows<NanoEditorWindow>().size(), 1u);
            EXPECT_TRUE(e->is_modified());
            EXPECT_EQ(e->status_bar()->text(),
                      QStringLiteral("*modified* ^X Exit  |  ^O Write Out"));
            dialogs::set_next_answer(QMessageBox::No);
            ctrl(e, Qt::Key_X);
            dialogs::take_asked();
        }
        EXPECT_TRUE(no_editor_left());
        // Read only after the window is gone, so that in the "yes" case the save has had its time
        // to finish.
        EXPECT_EQ(file_text(v.dir / "q.txt"), c.file_after);
    }
}

TEST(NanoEditor, RefusesFilesThatAreNotUtf8OrMissing) {
    Viewers v;
    ASSERT_TRUE(v.s);
    // In UTF-8 the byte e9 opens a three-byte sequence, but a space follows it here, so the text
    // cannot be decoded. The same bytes are compared at the end to show that the refusal left the
    // file alone.
    v.put("latin1.txt", "caf\xe9 cr\xe8me\n");
    struct Case {
        std::string name;
        QString error_part;
    };
    for (const Case& c : {Case{"latin1.txt", QStringLiteral("not valid UTF-8")},
                          Case{"missing.txt", QStringLiteral("No such file")}}) {
        SCOPED_TRACE(c.name);
        type_command(*v.s, "nano " + c.name);
        const auto asked = wait_for_asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, dialogs::Kind::Error);
        EXPECT_EQ(asked[0].title, QStringLiteral("Error"));
        EXPECT_TRUE(asked[0].text.startsWith(QStringLiteral("Could not read file: ")))
            << asked[0].text.toStdString();
        EXPECT_TRUE(asked[0].text.contains(c.error_part)) << asked[0].text.toStdString();
        EXPECT_TRUE(no_editor_left());
    }
    EXPECT_EQ(file_text(v.dir / "latin1.txt"), "caf\xe9 cr\xe8me\n");
    EXPECT_FALSE(fs::exists(v.dir / "missing.txt")) << "the editor creates no files";
}

TEST(NanoEditor, WithoutNanoTheEditorWarnsAndOpensNothing) {
    Viewers v;
    ASSERT_TRUE(v.s);
    v.put("n.txt", "x\n");
    // Undoes what the Viewers constructor set. The warning comes from within the open call, so the
    // boxes are read at once; the later pump gives a window that should not open time to appear.
    v.s->terminal().set_nano_installed(false);
    v.s->viewers().open_nano_editor_with_path(v.dir.string() + "/n.txt");
    const auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Warning);
    EXPECT_EQ(asked[0].title, QStringLiteral("Nano Not Found"));
    EXPECT_EQ(asked[0].text, QStringLiteral("The 'nano' editor is not detected on the server."));
    pump(200);
    EXPECT_TRUE(open_windows<NanoEditorWindow>().empty());
}

TEST(NanoEditor, EditWithNanoOpensTheFirstSelectedRow) {
    Viewers v;
    ASSERT_TRUE(v.s);
    v.put("a.txt", "from the menu\n");
    v.select_remote("a.txt");
    v.s->viewers().open_nano_editor_from_menu();
    NanoEditorWindow* e = wait_for_editor();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path(), v.dir.string() + "/a.txt");
    EXPECT_EQ(e->text_area()->toPlainText(), QStringLiteral("from the menu\n"));
    ctrl(e, Qt::Key_X);
    EXPECT_TRUE(no_editor_left());
}

TEST(NanoEditor, ALinkThatDropsMidSaveLeavesTheOldFileWhole) {
    Viewers v;
    ASSERT_TRUE(v.s);
    const std::string old_text = "the old content\n";
    v.put("big.txt", old_text, fs::perms(0600));
    NanoEditorWindow* e = v.open_editor_by_typing("big.txt");
    ASSERT_NE(e, nullptr);
    // Large enough that the write is still running when the server dies.
    const QString line = QString(99, QLatin1Char('y')) + QLatin1Char('\n');
    // 200000 lines of 100 characters make 20,000,000 bytes, as the text is plain ASCII. With the
    // typed "z" the full save would be 20,000,001 bytes, the total that the half-written file is
    // measured against.
    QString big;
    big.reserve(line.size() * 200000);
    for (int i = 0; i < 200000; ++i) big += line;
    e->text_area()->setPlainText(big);
    // Replacing the whole text from code leaves the document unmodified, so one typed character is
    // needed to make it count as changed.
    e->text_area()->moveCursor(QTextCursor::End);
    type_into(e, QStringLiteral("z"));
    ASSERT_TRUE(e->is_modified());
    const uintmax_t total = static_cast<uintmax_t>(big.size()) + 1;

    // A watcher of its own kills the server's side as soon as the temporary
    // file has its first bytes: the UI thread may be busy repainting then.
    fs::path temporary;
    // This and the path are plain variables that the watcher writes and the test reads only after
    // join(). The flag is atomic because the test polls it while the thread still runs.
    unsigned temporary_mode = 0;
    std::atomic<bool> killed{false};
    std::thread watcher([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& name : leftovers(v.dir, {"big.txt"})) {
                std::error_code ec;
                // On an error file_size() returns the largest possible number, which would pass as
                // "has bytes", so the error code has to be checked as well. The file may vanish
                // between the listing and this call.
                if (fs::file_size(v.dir / name, ec) > 0 && !ec) temporary = v.dir / name;
            }
            if (!temporary.empty()) {
                struct stat st {};
                // Taken before the connections are killed, so it is the mode the file has during
                // the write and not one given to it at the end. The mask keeps the permission bits
                // and the set-id and sticky bits.
                if (::lstat(temporary.c_str(), &st) == 0) temporary_mode = st.st_mode & 07777;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!temporary.empty()) v.rig.sshd.kill_connections();
        // Set even if no temporary file was ever found, so the test's wait ends either way and the
        // ASSERT after the join tells the two cases apart.
        killed = true;
    });
    ctrl(e, Qt::Key_O);
    EXPECT_EQ(e->status_bar()->text(), QStringLiteral("[ Writing... ]"));
    // Waits 35 seconds, longer than the watcher's own limit of 30, so the thread has ended or is
    // about to when it is joined.
    wait_until([&] { return killed.load(); }, 35000);
    // The join must come before the first ASSERT: an early return with the thread still joinable
    // would end the whole process.
    watcher.join();
    ASSERT_FALSE(temporary.empty()) << "the save never began writing";
    EXPECT_EQ(temporary_mode, 0600u) << "the half-written text is the user's alone";
    const auto asked = wait_for_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Error);
    EXPECT_TRUE(asked[0].text.startsWith(QStringLiteral("Failed to save file: ")))
        << asked[0].text.toStdString();
    // The half-written file is expected to stay on the server, since the connection that could
    // have removed it is gone. What matters is that it is a separate file and big.txt was never
    // touched.
    EXPECT_LT(fs::file_size(temporary), total) << "the link dropped in the middle of the write";
    EXPECT_EQ(file_text(v.dir / "big.txt"), old_text);
    EXPECT_EQ(v.mode_of("big.txt"), std::to_string(0600));
    // The editor stays open and changed.
    ASSERT_EQ(open_windows<NanoEditorWindow>().size(), 1u);
    EXPECT_TRUE(e->is_modified());
    EXPECT_EQ(e->status_bar()->text(), QStringLiteral("*modified* ^X Exit  |  ^O Write Out"));
    dialogs::set_next_answer(QMessageBox::No);
    ctrl(e, Qt::Key_X);
    EXPECT_TRUE(no_editor_left());
}

// ---------------------------------------------------------------------------
// Image viewer
// ---------------------------------------------------------------------------

// Temporary files of the test go to a folder of its own.
struct PrivateTmp {
    testsupport::TempDir dir{"tovarin-viewer-tmp"};
    std::string old;
    // The old value is remembered first and put back in the destructor's body, which runs before
    // the folder object is destroyed. A TMPDIR that was unset or empty before ends up unset.
    PrivateTmp() {
        if (const char* t = std::getenv("TMPDIR")) old = t;
        setenv("TMPDIR", dir.path().c_str(), 1);
    }
    ~PrivateTmp() {
        if (old.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", old.c_str(), 1);
    }
    // Lists everything in the private folder, so a test can demand exactly one file while a viewer
    // is open and none afterwards.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path());
        return out;
    }
};

TEST(ImageViewer, ScalesToFitEightyPercentOfA1920By1080Screen) {
    // Eighty percent of the screen is 1536 by 864. 3072x1000 is bound by its width and halved;
    // 2000x1728 is bound by its height and halved. 1537x10 shrinks by 1536/1537, giving a height
    // of 9.99 that is cut to 9. Smaller images, and one that fits exactly, keep their size.
    struct Case {
        QSize image;
        QSize shown;
    };
    const std::vector<Case> cases = {
        {{3072, 1000}, {1536, 500}}, {{2000, 1728}, {1000, 864}}, {{100, 100}, {100, 100}},
        {{1536, 864}, {1536, 864}},  {{1537, 10}, {1536, 9}},
    };
    Viewers v;
    ASSERT_TRUE(v.s);
    PrivateTmp tmp;
    // Fixes the size the viewer works with, so the expected numbers do not depend on the screen
    // the test runs on.
    v.s->viewers().set_screen_size(QSize(1920, 1080));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.image.width()) + "x" + std::to_string(c.image.height()));
        // Alternate one-pixel columns: Lanczos turns them grey, a nearest pick would not.
        QImage img(c.image, QImage::Format_RGB32);
        for (int x = 0; x < img.width(); ++x)
            for (int y = 0; y < std::min(img.height(), 4); ++y)
                img.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        const fs::path local = tmp.dir.path() / "picture.png";
        ASSERT_TRUE(img.save(QString::fromStdString(local.string())));
        v.s->viewers()._display_image_in_window(local, QStringLiteral("picture.png"));
        auto windows = open_windows<ImageViewerWindow>();
        // On failure the message prints how many boxes were shown, which tells an image refused
        // with an error from a window that simply did not open.
        ASSERT_EQ(windows.size(), 1u) << dialogs::take_asked().size();
        ImageViewerWindow* w = windows[0];
        EXPECT_EQ(w->windowTitle(), QStringLiteral("picture.png"));
        const QImage shown = w->image_label()->pixmap().toImage();
        EXPECT_EQ(shown.size(), c.shown);
        // This case halves the width, so each shown pixel covers one black and one white column
        // and should come out near 127. Picking single columns would give 0 or 255, both outside
        // the limits.
        if (c.shown == QSize(1536, 500)) {
            const QRgb mid = shown.pixel(shown.width() / 2, 1);
            EXPECT_GT(qGray(mid), 60);
            EXPECT_LT(qGray(mid), 195);
        }
        w->close();
        EXPECT_TRUE(wait_until([] { return open_windows<ImageViewerWindow>().empty(); }));
        EXPECT_FALSE(fs::exists(local)) << "closing removes the temporary file";
    }
    EXPECT_TRUE(dialogs::take_asked().empty());
}

TEST(ImageViewer, ViewImageDownloadsShowsAndCleansUp) {
    // With this umask a file created the ordinary way would be readable by everyone, so the 0600
    // found below must come from the viewer itself. The umask belongs to the whole process and is
    // put back at the end.
    const mode_t saved_umask = ::umask(022);
    Viewers v;
    ASSERT_TRUE(v.s);
    PrivateTmp tmp;
    QImage img(40, 30, QImage::Format_RGB32);
    img.fill(qRgb(10, 200, 30));
    QByteArray png;
    {
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "PNG");
    }
    v.put("shot.png", png.toStdString());
    // Has an ending that could pass for an image, but 4096 equal letters that no image decoder
    // accepts, so the refusal must come from the content after the download.
    v.put("disk.img", std::string(4096, 'q'));

    v.select_remote("shot.png");
    v.s->viewers().view_remote_image();
    // The image has to be fetched from the server first, so the window appears some time after the
    // call, unlike in the scaling test, which hands over a local file.
    ASSERT_TRUE(wait_until([] { return open_windows<ImageViewerWindow>().size() == 1; }));
    ImageViewerWindow* w = open_windows<ImageViewerWindow>()[0];
    EXPECT_EQ(w->windowTitle(), QStringLiteral("shot.png"));
    EXPECT_EQ(w->image_label()->pixmap().size(), QSize(40, 30));
    // The viewer's copy is the only file in the private folder, so the count also catches a stray
    // partial download. It keeps the .png ending of the remote name.
    ASSERT_EQ(tmp.files().size(), 1u);
    EXPECT_EQ(tmp.files()[0].extension(), ".png");
    {
        // The user's alone, whatever the umask let a new file have.
        struct stat st {};
        ASSERT_EQ(::lstat(tmp.files()[0].c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    w->close();
    EXPECT_TRUE(wait_until([] { return open_windows<ImageViewerWindow>().empty(); }));
    EXPECT_TRUE(tmp.files().empty()) << "the temporary image file is gone";

    // Not a picture: refused, no window, no file left.
    v.select_remote("disk.img");
    v.s->viewers().view_remote_image();
    const auto asked = wait_for_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Error);
    EXPECT_EQ(asked[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(asked[0].text.startsWith(QStringLiteral("Could not display image: ")))
        << asked[0].text.toStdString();
    pump(100);
    EXPECT_TRUE(open_windows<ImageViewerWindow>().empty());
    EXPECT_TRUE(tmp.files().empty());

    // A folder row is not a file: nothing happens.
    ASSERT_EQ(
        v.rig.sshd.run_as_user("mkdir " + ssh_browser::shell_quote((v.dir / "pics").string())), 0);
    v.select_remote("pics");
    v.s->viewers().view_remote_image();
    // Nothing visible is expected, so there is nothing to wait for; the pause gives a wrongly
    // started download time to show a box or a window.
    pump(200);
    EXPECT_TRUE(dialogs::take_asked().empty());
    EXPECT_TRUE(open_windows<ImageViewerWindow>().empty());
    ::umask(saved_umask);
}

TEST(ViewerPlacement, EditorAndImageOpenCentredOverTheMainWindow) {
    Viewers v;
    ASSERT_TRUE(v.s);
    PrivateTmp tmp;
    v.put("c.txt", "centred\n");
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(qRgb(200, 20, 20));
    QWidget* main_window = v.s->host().dialog_parent()->window();
    // Main windows away from the screen's top-left corner, where a new window lands by itself.
    for (const QRect& placed : {QRect(500, 300, 820, 560), QRect(40, 200, 900, 640)}) {
        SCOPED_TRACE(std::to_string(placed.x()) + "," + std::to_string(placed.y()));
        main_window->setGeometry(placed);
        main_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main_window));
        // The window may be larger than asked (its minimum size); it keeps the corner.
        ASSERT_TRUE(
            wait_until([&] { return main_window->geometry().topLeft() == placed.topLeft(); }));
        // Measured from the window as it really is, not from the rectangle asked for, because a
        // larger minimum size moves the centre.
        const QPoint centre = main_window->geometry().center();
        // Compares the centres of the two windows' geometries and allows 3 pixels each way, which
        // leaves room for the rounding of odd sizes.
        auto near_centre = [&](QWidget* w) {
            const QPoint d = w->geometry().center() - centre;
            return std::abs(d.x()) <= 3 && std::abs(d.y()) <= 3;
        };

        NanoEditorWindow* e = v.open_editor_by_typing("c.txt");
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(near_centre(e)) << e->geometry().x() << "," << e->geometry().y() << " "
                                    << e->width() << "x" << e->height();
        EXPECT_EQ(e->size(), QSize(800, 600));
        ctrl(e, Qt::Key_X);
        ASSERT_TRUE(no_editor_left());

        const fs::path local = tmp.dir.path() / "p.png";
        ASSERT_TRUE(img.save(QString::fromStdString(local.string())));
        v.s->viewers()._display_image_in_window(local, QStringLiteral("p.png"));
        auto windows = open_windows<ImageViewerWindow>();
        ASSERT_EQ(windows.size(), 1u);
        // The position is read only once the window is really on screen, since before that its
        // geometry need not be final.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(windows[0]));
        EXPECT_TRUE(near_centre(windows[0]))
            << windows[0]->geometry().x() << "," << windows[0]->geometry().y();
        windows[0]->close();
        ASSERT_TRUE(wait_until([] { return open_windows<ImageViewerWindow>().empty(); }));
    }
}

// ---------------------------------------------------------------------------
// The server's replacing rename, which the editor's save relies on
// ---------------------------------------------------------------------------

TEST(SftpReplace, PosixRenameReplacesWherePlainRenameRefuses) {
    // Shows the difference the save depends on: with the target present, the plain rename must
    // fail and leave it untouched, while the extension replaces it in one step.
    Viewers v;
    ASSERT_TRUE(v.s);
    v.put("new.txt", "new");
    v.put("old.txt", "old");
    // A channel opened just for this test, apart from the session's sftp_channel(), so it can be
    // closed at the end.
    std::shared_ptr<SftpChannel> own = v.s->connection()->open_sftp();
    ASSERT_TRUE(own->has_extension("posix-rename@openssh.com", "1"));
    EXPECT_FALSE(own->has_extension("no-such-extension@example.invalid", "1"));
    const std::string from = (v.dir / "new.txt").string(), to = (v.dir / "old.txt").string();
    EXPECT_THROW(own->rename(from, to), SftpError);
    EXPECT_EQ(file_text(v.dir / "old.txt"), "old");
    own->posix_rename(from, to);
    EXPECT_EQ(file_text(v.dir / "old.txt"), "new");
    EXPECT_FALSE(fs::exists(v.dir / "new.txt"));
    // A failure comes back with the server's status, and the channel stays usable.
    try {
        // The first rename already moved the source away, so this one must fail with SFTP status
        // 2, "no such file". The read after it uses the same channel, to show that the error did
        // not break it.
        own->posix_rename(from, to);
        ADD_FAILURE() << "renaming a missing file succeeded";
    } catch (const SftpError& e) {
        EXPECT_EQ(e.code, 2) << e.what();
    }
    EXPECT_EQ(own->read_file(to), "new");
    own->close();
}

TEST(SftpReplace, SaveReplacesTheFileEitherWayKeepingItsMode) {
    Viewers v;
    ASSERT_TRUE(v.s);
    // Runs the same save with the replacing rename and without it, as for a server that lacks the
    // extension. The result must be the same either way.
    for (bool posix : {true, false}) {
        SCOPED_TRACE(posix ? "posix-rename" : "remove, then rename");
        // Mode 0604 shuts out the group but not others, which no usual default gives, so it can
        // only come from the old file. The old text is 24 bytes and the new one 4, so leftover
        // bytes would show.
        v.put("conf.txt", "old text that is longer\n", fs::perms(0604));
        remote_text::save(*v.s->sftp_channel(), (v.dir / "conf.txt").string(), "new\n", posix);
        EXPECT_EQ(file_text(v.dir / "conf.txt"), "new\n");
        EXPECT_EQ(v.mode_of("conf.txt"), std::to_string(0604));
        EXPECT_TRUE(leftovers(v.dir, {"conf.txt"}).empty());
    }
}
