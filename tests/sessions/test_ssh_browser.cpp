// The two file panes of the SSH session: the local listing and navigation,
// the remote listing over SFTP with hostile names, and the shell following
// each remote move with a quoted cd.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>
#include <cstdio>
#include <fstream>

#include "sessions/file_list_tree.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "support/settable_link.h"
#include "support/temp_home.h"
#include "test_ssh_session_support.h"

using namespace ssh_browser;
using sshtest::output_text;
using sshtest::pump;
using sshtest::row_names;
using sshtest::SessionRig;
using sshtest::wait_for_output;
using sshtest::wait_for_remote_path;
using sshtest::wait_until;

namespace {

// A session with a view but no server: the local pane alone.
struct LocalPane {
    // Comes first so that HOME is already the temporary folder when the session picks its starting
    // path, and so that it is removed last, after the session and the frame.
    testsupport::TempHome home;
    QWidget frame;
    std::shared_ptr<testsupport::SettableLink<SSHSession>> s;
    LocalPane() {
        // The context has a null host and empty services, so only what the local pane itself does
        // is exercised.
        s = std::make_shared<testsupport::SettableLink<SSHSession>>(
            SessionContext{&frame, ConnectionDetails{{"label", "local"}}, 0, nullptr, {}});
        // Marks the session as connected with no server behind it, before the view is built and
        // made interactive.
        s->set_connected(true);
        s->build_ui(false);
        s->set_interactive(true);
    }
    // Compares the name kept with the row and not the cell's text. The row is looked up anew on
    // each call because navigating changes the list.
    QTreeWidgetItem* row(const std::string& name) {
        for (int i = 0; i < s->browser().local_tree()->topLevelItemCount(); ++i)
            if (SshRemoteBrowser::tree_row_name(s->browser().local_tree()->topLevelItem(i)) == name)
                return s->browser().local_tree()->topLevelItem(i);
        return nullptr;
    }
    void double_click(const std::string& name) {
        QTreeWidgetItem* item = row(name);
        // A failed ASSERT leaves only this helper; the test goes on and fails at its next check of
        // the path.
        ASSERT_NE(item, nullptr) << name;
        s->browser().local_tree()->setCurrentItem(item);
        // The signal is emitted by hand, so no layout, scrolling or visible window is needed and
        // the move is done when this returns.
        emit s->browser().local_tree()->itemDoubleClicked(item, 0);
    }
};

TEST(LocalPane, ListsCaseInsensitivelyWithSizesAndNavigates) {
    LocalPane p;
    EXPECT_EQ(p.s->browser().local_path(), p.home.path()) << "starts in the home folder";
    const auto dir = p.home.path() / "listing";
    std::filesystem::create_directories(dir / "A");
    std::ofstream(dir / "b.txt") << "b";
    // Binary mode and 1234567 characters give a file of exactly that size, which the Size column
    // has to show as "1,234,567".
    std::ofstream(dir / "c", std::ios::binary) << std::string(1234567, 'x');
    std::ofstream(dir / ".hidden") << "";
    // The target does not exist, and the expected rows below have no "dangling": the local pane
    // leaves such a link out.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

    p.s->browser().set_local_path(dir);
    p.s->populate_local_treeview();
    EXPECT_EQ(row_names(p.s->browser().local_tree()),
              (std::vector<std::string>{"..", ".hidden", "A", "b.txt", "c"}));
    QTreeWidgetItem* c = p.row("c");
    EXPECT_EQ(c->text(1), QStringLiteral("1,234,567"));
    EXPECT_EQ(c->text(2), QStringLiteral("File"));
    // A folder's size is an empty cell, not a zero.
    EXPECT_EQ(p.row("A")->text(1), QString());
    EXPECT_EQ(p.row("A")->text(2), QStringLiteral("Folder"));
    EXPECT_EQ(p.row("..")->text(2), QStringLiteral("Parent Directory"));

    p.double_click("b.txt");  // a file: nothing
    EXPECT_EQ(p.s->browser().local_path(), dir);
    p.double_click("A");
    EXPECT_EQ(p.s->browser().local_path(), dir / "A");
    // An empty folder still has its parent row, which the next step needs to get back.
    EXPECT_EQ(row_names(p.s->browser().local_tree()), (std::vector<std::string>{".."}));
    p.double_click("..");
    EXPECT_EQ(p.s->browser().local_path(), dir);

    p.s->browser().set_local_path("/");
    p.s->populate_local_treeview();
    p.double_click("..");
    EXPECT_EQ(p.s->browser().local_path(), std::filesystem::path("/")) << "the root stays";

    // A folder that cannot be read lists as the parent row alone, so there is still a way out of
    // it.
    p.s->browser().set_local_path(dir / "missing");
    p.s->populate_local_treeview();
    EXPECT_EQ(row_names(p.s->browser().local_tree()), (std::vector<std::string>{".."}));
}

// Returns null when no row carries the name. Names are compared as raw bytes, so one that is not
// valid UTF-8, such as "not\xffutf8", can be found too.
QTreeWidgetItem* remote_row(const SSHSession& s, const std::string& name) {
    for (int i = 0; i < s.browser().remote_tree()->topLevelItemCount(); ++i)
        if (SshRemoteBrowser::tree_row_name(s.browser().remote_tree()->topLevelItem(i)) == name)
            return s.browser().remote_tree()->topLevelItem(i);
    return nullptr;
}

// Sends real mouse events to the viewport, unlike the local helper, so the row has to be laid out
// and in view before its position is taken.
void remote_double_click(SSHSession& s, const std::string& name) {
    QTreeWidgetItem* item = remote_row(s, name);
    ASSERT_NE(item, nullptr) << name;
    // A row outside the viewport would have its centre outside too, and the click would miss it.
    // The rectangle is read only after the scroll and the pause.
    s.browser().remote_tree()->scrollToItem(item);
    pump(100);  // rows are laid out lazily, after they are put in
    // A double click is a press and release, then a second press that is the double click.
    const QPoint at = s.browser().remote_tree()->visualItemRect(item).center();
    QTest::mouseClick(s.browser().remote_tree()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(s.browser().remote_tree()->viewport(), Qt::LeftButton, {}, at);
}

TEST(RemotePane, HostileNamesAreListedAndEnteredByTheShellToo) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string base = rig.sshd.user_dir().string();
    // Each name has something that a shell, an option parser or a text decoder could misread:
    // blanks, quotes, command substitution, a leading dash, a line break, a byte that is not
    // UTF-8.
    const std::vector<std::string> names = {"with space",
                                            "it's",
                                            "$(touch pwned)",
                                            "back\\slash",
                                            "semi;colon",
                                            "dq\"uote",
                                            "`touch pwned2`",
                                            "new\nline",
                                            "-dash",
                                            "not\xff"
                                            "utf8",
                                            "caf\xc3\xa9"};
    std::string mk = "cd " + shell_quote(base) + " && mkdir";
    // The "./" in front keeps "-dash" from being taken as an option of mkdir; the quoting covers
    // the rest of each name.
    for (const auto& n : names) mk += " ./" + shell_quote(n);
    // In byte order 'B' (66) comes before 'a' (97), so this pair of files tells an order that
    // ignores case from one that does not.
    mk += " && head -c 1234567 /dev/zero > ./Big.bin && touch ./a.txt";
    ASSERT_EQ(rig.sshd.run_as_user(mk), 0);

    // Typed without quotes, so the path of the user folder must hold nothing special to the shell.
    sshtest::type_command(*s, "cd " + base);
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    auto listed = row_names(s->browser().remote_tree());
    // The 11 folders plus "..", "Big.bin" and "a.txt" make 14 rows; a name split or listed twice
    // would change the count.
    ASSERT_EQ(listed.size(), names.size() + 3);
    EXPECT_EQ(listed.front(), "..");
    for (const auto& n : names)
        EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << n;
    // Case is ignored: a.txt before Big.bin.
    EXPECT_LT(std::find(listed.begin(), listed.end(), "a.txt"),
              std::find(listed.begin(), listed.end(), "Big.bin"));
    EXPECT_EQ(remote_row(*s, "Big.bin")->text(1), QStringLiteral("1,234,567"));
    EXPECT_EQ(remote_row(*s, "it's")->text(2), QStringLiteral("Folder"));

    for (const auto& n : names) {
        SCOPED_TRACE(n);
        remote_double_click(*s, n);
        ASSERT_TRUE(wait_for_remote_path(*s, base + "/" + n));
        // Checked before the marker is written, while the folder is still empty.
        EXPECT_EQ(row_names(s->browser().remote_tree()), (std::vector<std::string>{".."}));
        // For the name with a line break only the move of the pane is checked, not the marker.
        if (n.find('\n') == std::string::npos) {
            // The shell is in the same folder: a marker written there lands in it.
            sshtest::type_command(*s, "touch ./marker-file");
            // The shell runs the touch in its own time, so the file is looked for repeatedly
            // through a separate command; exit status 0 means that it exists.
            ASSERT_TRUE(wait_until([&] {
                return rig.sshd.run_as_user("test -e " +
                                            shell_quote(base + "/" + n + "/marker-file")) == 0;
            }));
        }
        remote_double_click(*s, "..");
        ASSERT_TRUE(wait_for_remote_path(*s, base));
    }
    // Gives a command started by one of the names time to leave its file before the search.
    pump(300);
    // Both folders the shell has been in are searched. The status is that of grep, which is 0 when
    // find printed at least one path, so anything else means that no "pwned" file exists.
    EXPECT_NE(rig.sshd.run_as_user("find " + shell_quote(base) + " " +
                                   shell_quote(s->browser().login_folder()) +
                                   " -name 'pwned*' | grep -q ."),
              0)
        << "a name was run as a command";
}

TEST(RemotePane, ParentOfTheRootStaysAndFilesDoNothing) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string base = rig.sshd.user_dir().string();
    ASSERT_EQ(rig.sshd.run_as_user("touch " + shell_quote(base + "/plain.txt")), 0);
    sshtest::type_command(*s, "cd " + base);
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    remote_double_click(*s, "plain.txt");
    // There is no event to wait for when nothing should happen, so the test lets a fixed 300 ms
    // pass and then looks at the path.
    pump(300);
    EXPECT_EQ(s->browser().remote_path(), base);

    sshtest::type_command(*s, "cd /");
    ASSERT_TRUE(wait_for_remote_path(*s, "/"));
    // Empties the terminal so that the text waited for next can only come from the double click.
    s->terminal().view()->clear();
    remote_double_click(*s, "..");
    // The quoted cd is sent even though the parent of "/" is "/" again, and the pane must still be
    // there afterwards with its rows filled.
    EXPECT_TRUE(wait_for_output(*s, "cd '/'"));
    EXPECT_EQ(s->browser().remote_path(), "/");
    EXPECT_TRUE(wait_for_remote_path(*s, "/"));
    EXPECT_NE(remote_row(*s, "etc"), nullptr);
}

TEST(RemotePane, AnUnreadableFolderReportsAndShowsOnlyTheParentRow) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string base = rig.sshd.user_dir().string();
    // Mode 000 denies reading the folder itself, while its parent can still be listed, so the row
    // is there to be double-clicked.
    ASSERT_EQ(rig.sshd.run_as_user("mkdir -m 000 " + shell_quote(base + "/locked")), 0);
    sshtest::type_command(*s, "cd " + base);
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    remote_double_click(*s, "locked");
    EXPECT_TRUE(wait_for_output(*s, "\n[ERROR] Read remote dir: "));
    // The pane moves although the listing failed. That is why the ".." row leads back to base and
    // not one level higher.
    EXPECT_EQ(s->browser().remote_path(), base + "/locked");
    EXPECT_EQ(row_names(s->browser().remote_tree()), (std::vector<std::string>{".."}));
    remote_double_click(*s, "..");
    EXPECT_TRUE(wait_for_remote_path(*s, base));
    EXPECT_NE(remote_row(*s, "locked"), nullptr);
}

TEST(RemotePane, WithoutAnSftpChannelTheListingStaysAndClicksDoNothing) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    // Taken while the channel is still open, to compare with what is left after the disconnect.
    const auto before = row_names(s->browser().remote_tree());
    const std::string path = s->browser().remote_path();
    s->disconnect_ssh();  // as during a dropped link: no SFTP channel
    // A refresh that cleared the tree before looking for the channel would lose the rows here.
    s->populate_remote_treeview();
    remote_double_click(*s, "..");
    pump(300);
    EXPECT_EQ(row_names(s->browser().remote_tree()), before);
    EXPECT_EQ(s->browser().remote_path(), path);
}

}  // namespace

namespace {

// Links in the remote pane: a link to a folder lists as "Folder" and a real
// double click enters it (the shell follows); a link to a file, a dangling
// link and a loop stay files that a double click leaves alone.
TEST(RemotePane, FolderLinksListAsFoldersAndAreEntered) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string base = rig.sshd.user_dir().string();
    // One link for each outcome: a relative and an absolute one to a folder, one to nothing, one
    // to a file, and one that points to itself and so never resolves.
    ASSERT_EQ(rig.sshd.run_as_user("cd " + shell_quote(base) +
                                   " && mkdir -p real/sub && echo f > real/f.txt"
                                   " && ln -s real dirlink && ln -s /bin binlink"
                                   " && ln -s nowhere dangling && ln -s real/f.txt filelink"
                                   " && ln -s looplink looplink"),
              0);
    sshtest::type_command(*s, "cd " + base);
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    struct Case {
        const char* name;
        const char* type;
        std::vector<std::string> inside;  // rows found after a double click; empty: stays
    };
    // For /bin only "sh" is asked for, as the rest of that folder depends on the system; the
    // contents of "real" are known in full.
    const std::vector<Case> cases = {
        {"dirlink", "Folder", {"..", "f.txt", "sub"}},
        {"binlink", "Folder", {"sh"}},
        {"dangling", "File", {}},
        {"filelink", "File", {}},
        {"looplink", "File", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTreeWidgetItem* row = remote_row(*s, c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->text(2).toStdString(), c.type);
        if (std::string(c.type) == "Folder") {
            EXPECT_EQ(row->text(1), QString());
        }
        remote_double_click(*s, c.name);
        // An empty list marks a row that must not be entered: after the pause the path is still
        // base, and no way back is needed.
        if (c.inside.empty()) {
            pump(300);
            EXPECT_EQ(s->browser().remote_path(), base);
            continue;
        }
        // The path keeps the link's own name and is not replaced by the target's, so "binlink"
        // gives base + "/binlink" and not "/bin".
        const std::string inside = base + "/" + c.name;
        ASSERT_TRUE(wait_for_remote_path(*s, inside));
        const auto names = row_names(s->browser().remote_tree());
        for (const auto& n : c.inside)
            EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
        if (std::string(c.name) == "dirlink") {
            // The exact comparison has to come before the marker is written, which would add a
            // fourth entry to the folder.
            EXPECT_EQ(names, c.inside);
            sshtest::type_command(*s, "touch ./marker-file");
            EXPECT_TRUE(wait_until([&] {
                // The marker is looked for under "real", the link's target, which shows that the
                // shell is in the folder behind the link.
                return rig.sshd.run_as_user("test -e " + shell_quote(base + "/real/marker-file")) ==
                       0;
            })) << "the shell did not follow into the link";
        }
        // Going up from "binlink" must return to base. A parent worked out from the resolved
        // "/bin" would be "/", and the wait would fail.
        remote_double_click(*s, "..");
        ASSERT_TRUE(wait_for_remote_path(*s, base));
    }
    // The server's own /bin (a link on merged-/usr systems) is a folder too.
    sshtest::type_command(*s, "cd /");
    ASSERT_TRUE(wait_for_remote_path(*s, "/"));
    // Stops the test before the next line uses the pointer, which is null when the row is missing.
    ASSERT_NE(remote_row(*s, "bin"), nullptr);
    EXPECT_EQ(remote_row(*s, "bin")->text(2), QStringLiteral("Folder"));
}

// Beyond the bound of link checks a link stays an unchecked file row, which
// a double click still enters when a folder is behind it.
TEST(RemotePane, LinksBeyondTheBoundAreCheckedOnDoubleClick) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string base = rig.sshd.user_dir().string();
    // Twenty links more than the bound, so some rows stay unchecked whatever its value is. The
    // loop below counts to the same number.
    const size_t n = SshRemoteBrowser::MAX_LINK_CHECKS + 20;
    // The number is padded to four digits, so the names sort in the order they count. Every link
    // leads to the same folder, so any difference in type comes from the bound.
    ASSERT_EQ(
        rig.sshd.run_as_user("cd " + shell_quote(base) +
                             " && mkdir zreal && touch zreal/inside && i=0 && while [ $i -lt " +
                             std::to_string(n) +
                             " ]; do ln -s zreal \"$(printf 'l%04d' $i)\"; i=$((i+1)); done"),
        0);
    sshtest::type_command(*s, "cd " + base);
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    // The n links, the folder "zreal" and the parent row.
    ASSERT_EQ(s->browser().remote_tree()->topLevelItemCount(), static_cast<int>(n + 2));
    EXPECT_EQ(remote_row(*s, "l0000")->text(2), QStringLiteral("Folder"));
    char last[16];
    // Pads as the shell's printf does, so the last link, number n - 1, is found under the name it
    // was created with.
    std::snprintf(last, sizeof last, "l%04zu", n - 1);
    // Shown as a file although a folder is behind it: past the bound the type is not looked up.
    EXPECT_EQ(remote_row(*s, last)->text(2), QStringLiteral("File"));
    remote_double_click(*s, last);
    // The double click looks behind the link after all, and the pane enters under the link's name.
    ASSERT_TRUE(wait_for_remote_path(*s, base + "/" + last));
    EXPECT_EQ(row_names(s->browser().remote_tree()), (std::vector<std::string>{"..", "inside"}));
}

// A folder without end costs a bounded listing: the rest is not read, and
// the terminal says so.
TEST(RemotePane, AListingStopsAtItsBoundAndSaysSo) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    // The bound is static and shared by all sessions, so the destructor puts the old value back
    // even when an ASSERT leaves the test early. It is lowered only after open(), so the session
    // starts with the usual one.
    struct Bound {
        size_t saved = SshRemoteBrowser::max_listed_entries;
        Bound() { SshRemoteBrowser::max_listed_entries = 5; }
        ~Bound() { SshRemoteBrowser::max_listed_entries = saved; }
    } bound;
    const std::string base = rig.sshd.user_dir().string();
    // Five files in "few" are exactly the bound and must not count as cut; seven in "many" are two
    // too many.
    ASSERT_EQ(rig.sshd.run_as_user("cd " + shell_quote(base) +
                                   " && mkdir few many && touch few/a few/b few/c few/d few/e" +
                                   " && touch many/1 many/2 many/3 many/4 many/5 many/6 many/7"),
              0);
    const std::string cut = "\n[INFO] Listing cut short: only the first 5 entries are shown.\n";
    sshtest::type_command(*s, "cd " + base + "/few");
    ASSERT_TRUE(wait_for_remote_path(*s, base + "/few"));
    // Five files and the parent row: the bound counts entries of the folder, not "..".
    EXPECT_EQ(s->browser().remote_tree()->topLevelItemCount(), 6);
    sshtest::type_command(*s, "cd " + base + "/many");
    ASSERT_TRUE(wait_for_remote_path(*s, base + "/many"));
    EXPECT_TRUE(wait_for_output(*s, cut));
    EXPECT_EQ(s->browser().remote_tree()->topLevelItemCount(), 6);  // ".." and five rows
    // The first and last place of the text are the same, so it occurs once in the whole output.
    // That also shows that "few", visited before, gave no note.
    EXPECT_EQ(output_text(*s).find(cut), output_text(*s).rfind(cut)) << "said once";
}

// The remote folder's path above the list: the whole path when it fits,
// elided in the middle when not, the full path as tooltip and accessible
// name, whole again (to select from) while the field has the focus.
TEST(RemotePane, ThePathAboveTheListSaysWhereThePaneIs) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    PanePathField* field = s->browser().remote_path_field();
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->isVisible());
    const QString login = QString::fromStdString(s->browser().login_folder());
    EXPECT_EQ(field->text(), login);
    // Above the list, beside the title.
    EXPECT_LT(field->mapTo(rig.frame.get(), QPoint(0, field->height())).y(),
              s->browser().remote_tree()->mapTo(rig.frame.get(), QPoint(0, 0)).y());

    const std::string base = rig.sshd.user_dir().string();
    std::string deep = base;
    // Each turn adds 33 characters, so the six levels make the path 198 longer than base, too long
    // for the field.
    for (int i = 0; i < 6; ++i) deep += "/folder-with-a-rather-long-name-" + std::to_string(i);
    ASSERT_EQ(rig.sshd.run_as_user("mkdir -p " + shell_quote(deep)), 0);
    const QString full = QString::fromStdString(deep);

    struct Case {
        std::string path;
        bool elided;
    };
    // The long path comes last on purpose: the focus checks after the loop start from the pane
    // standing there with its text elided.
    for (const Case& c : {Case{"/", false}, Case{base, false}, Case{deep, true}}) {
        SCOPED_TRACE(c.path);
        sshtest::type_command(*s, "cd " + c.path);
        ASSERT_TRUE(wait_for_remote_path(*s, c.path));
        const QString path = QString::fromStdString(c.path);
        EXPECT_EQ(field->path(), path);
        EXPECT_EQ(field->toolTip(), path);
        EXPECT_EQ(field->accessibleName(), path);
        // Holds for whole and elided texts alike: what is shown must not be wider than the field.
        EXPECT_LE(field->fontMetrics().horizontalAdvance(field->text()), field->width());
        if (!c.elided) {
            EXPECT_EQ(field->text(), path);
            continue;
        }
        const QString shown = field->text();
        ASSERT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        // Splits at the first ellipsis: head is what stands before it, tail everything after it.
        const QString head = shown.section(QChar(0x2026), 0, 0);
        const QString tail = shown.section(QChar(0x2026), 1);
        // At least five characters on both sides show that the cut is in the middle. The two
        // checks below then show that both parts are unchanged pieces of the real path.
        EXPECT_GE(head.size(), 5);
        EXPECT_GE(tail.size(), 5);
        EXPECT_TRUE(full.startsWith(head)) << shown.toStdString();
        EXPECT_TRUE(full.endsWith(tail)) << shown.toStdString();
    }

    // A click gives the field the focus and the whole path; Ctrl+A selects it.
    rig.frame->activateWindow();
    // A widget gets the keyboard focus only in an active window, so this comes before the click.
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.frame.get()));
    QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
    ASSERT_TRUE(wait_until([&] { return field->hasFocus(); }, 2000));
    EXPECT_EQ(field->text(), full);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(field->selectedText(), full);
    EXPECT_TRUE(field->isReadOnly());
    // With everything selected, a typed letter would replace the text of an editable field; here
    // the path has to stay.
    QTest::keyClick(field, Qt::Key_X);
    EXPECT_EQ(field->path(), full);
    // Leaving it elides it again.
    s->terminal().input()->setFocus();
    ASSERT_TRUE(wait_until([&] { return !field->hasFocus(); }, 2000));
    EXPECT_TRUE(field->text().contains(QChar(0x2026)));

    // A name with a line break and a direction override shows escaped.
    const std::string odd = base +
                            "/odd\nname\xe2\x80\xae"
                            "txt";
    // The name holds a line break and U+202E, which is e2 80 ae in UTF-8; quoted, it reaches mkdir
    // unchanged.
    ASSERT_EQ(rig.sshd.run_as_user("mkdir " + shell_quote(odd)), 0);
    sshtest::type_command(*s, "cd " + base);
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    remote_double_click(*s,
                        "odd\nname\xe2\x80\xae"
                        "txt");
    ASSERT_TRUE(wait_for_remote_path(*s, odd));
    EXPECT_EQ(field->path(), QString::fromStdString(base + "/odd\\nname\\u202Etxt"));
}

// Size and Type of both panes are wide enough for their texts ("Parent
// Directory", a 1.5 GB size); a cell that still cuts its text (a long name
// in a narrow pane) shows it whole as tooltip, one that does not shows none.
TEST(RemotePane, ColumnsFitTheirTextsOrShowThemAsTooltips) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string base = rig.sshd.user_dir().string();
    const std::string long_name(90, 'n');
    // truncate sets the size without writing the data, so the file counts as 1.5 GB at almost no
    // cost.
    ASSERT_EQ(rig.sshd.run_as_user("cd " + shell_quote(base) +
                                   " && truncate -s 1500000000 big.bin && mkdir dir && touch " +
                                   long_name),
              0);
    const auto local_dir = rig.home.path() / "local";
    std::filesystem::create_directories(local_dir / "dir");
    // Creates the file empty and closes it, because resize_file needs one that exists. It then
    // grows to the size of the remote one, so both panes face the same text.
    std::ofstream(local_dir / "big.bin").close();
    std::filesystem::resize_file(local_dir / "big.bin", 1500000000);
    s->browser().set_local_path(local_dir);
    s->populate_local_treeview();
    sshtest::type_command(*s, "cd " + base);
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    pump(100);

    for (QTreeWidget* tree : {s->browser().local_tree(), s->browser().remote_tree()}) {
        SCOPED_TRACE(tree == s->browser().local_tree() ? "local" : "remote");
        const QFontMetrics fm(tree->font());
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = tree->topLevelItem(i);
            // Only Size and Type have to fit. The name column may cut its text, which the tooltips
            // further down deal with.
            for (int col : {1, 2}) {
                SCOPED_TRACE(item->text(col).toStdString());
                // Six pixels are added to the text's width, so a column that fits the bare text
                // exactly still fails.
                EXPECT_LE(fm.horizontalAdvance(item->text(col)) + 6, tree->columnWidth(col));
            }
        }
        QTreeWidgetItem* big = nullptr;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (SshRemoteBrowser::tree_row_name(tree->topLevelItem(i)) == "big.bin")
                big = tree->topLevelItem(i);
        // The search leaves null when the row is missing; the test stops here before it is used.
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(big->text(1), QStringLiteral("1,500,000,000"));
    }

    // The pane narrowed until the long name is cut: its tooltip is the name.
    rig.frame->resize(700, 700);
    QTreeWidget* tree = s->browser().remote_tree();
    // The new width arrives through the event loop. Until the name column is narrower than the
    // text, no tooltip would be due.
    ASSERT_TRUE(wait_until(
        [&] {
            return tree->columnWidth(0) <
                   tree->fontMetrics().horizontalAdvance(QString::fromStdString(long_name));
        },
        3000));
    // Returns the tooltip that a cell shows, or an empty string when it shows none. It uses the
    // remote tree picked above.
    auto tooltip_at = [&](const std::string& name, int col) {
        QToolTip::hideText();
        // A tooltip may stay for a moment after hideText(), and one left from the previous cell
        // would be taken for this cell's answer.
        EXPECT_TRUE(wait_until([] { return !QToolTip::isVisible(); }, 3000));
        QTreeWidgetItem* item = remote_row(*s, name);
        EXPECT_NE(item, nullptr) << name;
        // EXPECT and a return are used because ASSERT returns no value and would not compile in a
        // lambda that yields a string.
        if (!item) return QString();
        tree->scrollToItem(item);
        pump(50);
        QRect r = tree->visualItemRect(item);
        // The x comes from the header, as the row's rectangle does not tell where a column starts;
        // ten pixels further is inside the cell. The y is the middle of the row.
        const int x = tree->header()->sectionViewportPosition(col) + 10;
        const QPoint at(x, r.center().y());
        // The help event is sent to the viewport directly, so the test depends neither on the real
        // pointer nor on the hover delay.
        QHelpEvent help(QEvent::ToolTip, at, tree->viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree->viewport(), &help);
        pump(50);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(tooltip_at(long_name, 0), QString::fromStdString(long_name));
    // Size and Type still fit in the narrowed window, so neither of these cells may show a
    // tooltip.
    EXPECT_EQ(tooltip_at("big.bin", 1), QString());
    EXPECT_EQ(tooltip_at("..", 2), QString());
}

}  // namespace
