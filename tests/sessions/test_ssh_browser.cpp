// The two file panes of the SSH session: the local listing and navigation,
// the remote listing over SFTP with hostile names, and the shell following
// each remote move with a quoted cd.
#include <gtest/gtest.h>

#include <QTest>
#include <QTreeWidget>
#include <fstream>

#include "sessions/ssh/ssh_file_browser.h"
#include "sessions/terminal_view.h"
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
    // The member order matters. The home folder exists before the session is built and starts in
    // it, and the session, declared last, is destroyed before the frame that is its parent.
    testsupport::TempHome home;
    QWidget frame;
    std::shared_ptr<SSHSession> s;
    LocalPane() {
        s = std::make_shared<SSHSession>(
            SessionContext{&frame, ConnectionDetails{{"label", "local"}}, 0, nullptr, {}});
        // The flag is set by hand because no connect call is made. The host is null too, so
        // whatever the local pane does here must work without one.
        s->is_connected = true;
        s->build_ui(false);
        s->set_interactive(true);
    }
    // Rows are matched by the name the browser keeps for them and not by the text shown. A name
    // that is not listed gives null. The pointer is good only until the next refill, so tests look
    // rows up again after each move.
    QTreeWidgetItem* row(const std::string& name) {
        for (int i = 0; i < s->browser().local_tree()->topLevelItemCount(); ++i)
            if (SshRemoteBrowser::tree_row_name(s->browser().local_tree()->topLevelItem(i)) == name)
                return s->browser().local_tree()->topLevelItem(i);
        return nullptr;
    }
    void double_click(const std::string& name) {
        QTreeWidgetItem* item = row(name);
        // An assertion in a helper leaves the helper alone: the failure is recorded, but the
        // calling test goes on.
        ASSERT_NE(item, nullptr) << name;
        s->browser().local_tree()->setCurrentItem(item);
        // The signal is emitted directly, so this reaches the handler without depending on where
        // the row is laid out.
        emit s->browser().local_tree()->itemDoubleClicked(item, 0);
    }
};

TEST(LocalPane, ListsCaseInsensitivelyWithSizesAndNavigates) {
    LocalPane p;
    EXPECT_EQ(p.s->browser().local_path(), p.home.path()) << "starts in the home folder";
    const auto dir = p.home.path() / "listing";
    std::filesystem::create_directories(dir / "A");
    std::ofstream(dir / "b.txt") << "b";
    std::ofstream(dir / "c", std::ios::binary) << std::string(1234567, 'x');
    // The leading dot sorts before letters, so this file comes ahead of folder "A". That shows
    // folders are not grouped first and hidden files are not left out.
    std::ofstream(dir / ".hidden") << "";
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

    // Setting the path is followed by an explicit refill here, whereas the double clicks below
    // refill the pane themselves.
    p.s->browser().set_local_path(dir);
    p.s->populate_local_treeview();
    // The dangling link was created above but has no row.
    EXPECT_EQ(row_names(p.s->browser().local_tree()),
              (std::vector<std::string>{"..", ".hidden", "A", "b.txt", "c"}));
    QTreeWidgetItem* c = p.row("c");
    EXPECT_EQ(c->text(1), QStringLiteral("1,234,567"));
    EXPECT_EQ(c->text(2), QStringLiteral("File"));
    EXPECT_EQ(p.row("A")->text(1), QString());
    EXPECT_EQ(p.row("A")->text(2), QStringLiteral("Folder"));
    EXPECT_EQ(p.row("..")->text(2), QStringLiteral("Parent Directory"));

    p.double_click("b.txt");  // a file: nothing
    EXPECT_EQ(p.s->browser().local_path(), dir);
    p.double_click("A");
    EXPECT_EQ(p.s->browser().local_path(), dir / "A");
    EXPECT_EQ(row_names(p.s->browser().local_tree()), (std::vector<std::string>{".."}));
    p.double_click("..");
    EXPECT_EQ(p.s->browser().local_path(), dir);

    p.s->browser().set_local_path("/");
    p.s->populate_local_treeview();
    p.double_click("..");
    EXPECT_EQ(p.s->browser().local_path(), std::filesystem::path("/")) << "the root stays";

    // A folder that cannot be read still offers the parent row, which leaves the user a way out.
    p.s->browser().set_local_path(dir / "missing");
    p.s->populate_local_treeview();
    EXPECT_EQ(row_names(p.s->browser().local_tree()), (std::vector<std::string>{".."}));
}

QTreeWidgetItem* remote_row(const SSHSession& s, const std::string& name) {
    for (int i = 0; i < s.browser().remote_tree()->topLevelItemCount(); ++i)
        if (SshRemoteBrowser::tree_row_name(s.browser().remote_tree()->topLevelItem(i)) == name)
            return s.browser().remote_tree()->topLevelItem(i);
    return nullptr;
}

void remote_double_click(SSHSession& s, const std::string& name) {
    QTreeWidgetItem* item = remote_row(s, name);
    ASSERT_NE(item, nullptr) << name;
    // A row outside the visible area has no usable rectangle to click in, so it is scrolled into
    // view and its position taken only after the layout has run.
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
    // Each name breaks a different assumption: blanks, quotes and backslashes test quoting, the
    // two substitutions would create a file if a shell ran them, the dash could pass for an
    // option, and the last ones test a line break, invalid UTF-8 and an accented letter.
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
    // The "./" in front keeps "-dash" from being read as an option. All steps are joined by "&&",
    // so a status of 0 means every folder and both files exist.
    for (const auto& n : names) mk += " ./" + shell_quote(n);
    mk += " && head -c 1234567 /dev/zero > ./Big.bin && touch ./a.txt";
    ASSERT_EQ(rig.sshd.run_as_user(mk), 0);

    sshtest::type_command(*s, "cd " + base);
    // The pane follows a cd typed in the shell, so its path is the sign that the listing can be
    // read.
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    auto listed = row_names(s->browser().remote_tree());
    // The eleven folders plus "..", "Big.bin" and "a.txt" make 14 rows, so no name was split in
    // two or dropped.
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
        EXPECT_EQ(row_names(s->browser().remote_tree()), (std::vector<std::string>{".."}));
        // The name with a line break is entered and left in the pane like the rest, but the
        // shell's folder is not checked for it.
        if (n.find('\n') == std::string::npos) {
            // The shell is in the same folder: a marker written there lands in it.
            sshtest::type_command(*s, "touch ./marker-file");
            // The typed command finishes at its own pace, so the marker is polled for from outside
            // the session. A relative name created at the full path proves the shell's cd reached
            // this very folder.
            ASSERT_TRUE(wait_until([&] {
                return rig.sshd.run_as_user("test -e " +
                                            shell_quote(base + "/" + n + "/marker-file")) == 0;
            }));
        }
        // Each round goes back to the base, as the next name is looked up in that listing.
        remote_double_click(*s, "..");
        ASSERT_TRUE(wait_for_remote_path(*s, base));
    }
    pump(300);
    // The pipeline gives 0 when a file is found, so any other status is the good result. The
    // pattern must match from the start of a name, which leaves out folders such as "$(touch
    // pwned)". Both the base and the login folder are searched because a substitution would write
    // into the shell's folder of the moment.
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
    // Nothing is expected to happen, so there is no event to wait for; the pause gives a wrong
    // move time to show.
    pump(300);
    EXPECT_EQ(s->browser().remote_path(), base);

    sshtest::type_command(*s, "cd /");
    ASSERT_TRUE(wait_for_remote_path(*s, "/"));
    // The view is emptied so that the text found next comes from the double click. Even at the
    // root the shell is still sent its quoted cd, while the path stays as it was.
    s->terminal().view()->clear();
    remote_double_click(*s, "..");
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
    // Mode 000 lets the user see the folder in the listing of its parent but not read what is in
    // it.
    ASSERT_EQ(rig.sshd.run_as_user("mkdir -m 000 " + shell_quote(base + "/locked")), 0);
    sshtest::type_command(*s, "cd " + base);
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    remote_double_click(*s, "locked");
    EXPECT_TRUE(wait_for_output(*s, "\n[ERROR] Read remote dir: "));
    // The pane moves into the folder even though reading it failed. The parent row then leads back
    // from there, as the next double click checks.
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
    const auto before = row_names(s->browser().remote_tree());
    const std::string path = s->browser().remote_path();
    s->disconnect_ssh();  // as during a dropped link: no SFTP channel
    // Without a channel the refill must leave the old rows alone, unlike the unreadable folder,
    // which is emptied down to its parent row.
    s->populate_remote_treeview();
    // The parent row is still there to be clicked, but the path must not move while nothing can be
    // listed.
    remote_double_click(*s, "..");
    pump(300);
    EXPECT_EQ(row_names(s->browser().remote_tree()), before);
    EXPECT_EQ(s->browser().remote_path(), path);
}

}  // namespace
