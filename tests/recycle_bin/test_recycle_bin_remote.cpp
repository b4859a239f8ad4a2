// The recycle bin store with remote items, against a real sshd: folders with
// nested folders, awkward names, empty and large files, restores through a
// session to the same server only, missing parents made through SFTP, and
// restores that refuse to merge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "storage/crypto_manager.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Servers made on first use, stopped when the tests end (before exit, so
// none outlives the run).
std::vector<std::unique_ptr<testsupport::SshdFixture>>& servers() {
    // Allocated once and never deleted, so no static destructor runs over the list at exit. The
    // fixtures in it are destroyed by clear() in StopServers.
    static auto* made = new std::vector<std::unique_ptr<testsupport::SshdFixture>>;
    return *made;
}
// GoogleTest calls an environment's TearDown after the tests have run and while main is still
// going. Clearing the list destroys the fixtures, so pointers from new_server() must not be used
// after it.
class StopServers : public ::testing::Environment {
    void TearDown() override { servers().clear(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const stop_servers =
    ::testing::AddGlobalTestEnvironment(new StopServers);

// The list owns the server and the caller gets a plain pointer. That pointer stays good when the
// vector grows, because only the unique_ptr moves, not the fixture.
testsupport::SshdFixture* new_server() {
    servers().push_back(std::make_unique<testsupport::SshdFixture>());
    return servers().back().get();
}

// One server shared by the tests of this program and started by the first call. Tests therefore
// keep apart by folder, not by server.
testsupport::SshdFixture& sshd() {
    static testsupport::SshdFixture* s = new_server();
    return *s;
}

// Quotes a string for the shell. A single quote cannot stand inside single quotes, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Member order matters: home comes first because crypto and bin are built from its path, and sftp
// comes after conn so that it is released before the connection it was opened from.
struct RemoteBin : ::testing::Test {
    testsupport::TempHome home;
    CryptoManager crypto{home.path()};
    std::unique_ptr<RecycleBinManager> bin =
        std::make_unique<RecycleBinManager>(crypto, home.path() / "bin");
    std::shared_ptr<SshConnection> conn;
    std::shared_ptr<SftpChannel> sftp;
    std::string root;

    void SetUp() override {
        sshd().trust_host_key(home.path() / ".ssh/known_hosts");
        conn = SshConnection::connect(testsupport::password_options(sshd()));
        sftp = conn->open_sftp();
        // The folder carries the test's name, so tests on the shared server do not meet each
        // other's files.
        root = (sshd().user_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name())
                   .string();
        ASSERT_EQ(sshd().run_as_user("rm -rf " + sh_quote(root) + " && mkdir -p " + sh_quote(root)),
                  0);
    }
    // Runs a command with paths relative to the test's folder. A failing cd also gives a non-zero
    // result, which callers tell from success by comparing with 0.
    int sh(const std::string& cmd, std::string* out = nullptr) {
        return sshd().run_as_user("cd " + sh_quote(root) + " && " + cmd, out);
    }
    // Gives one line for each entry below rel: files with the MD5 of their content, folders by
    // name alone, so an empty folder counts too. Sorting in the C locale makes two sums comparable
    // as plain strings. Modes and times are not part of it.
    std::string tree_sum(const std::string& rel) {
        std::string out;
        sh("cd " + sh_quote(rel) + " && find . | LC_ALL=C sort | while read -r f; do "
           "if [ -f \"$f\" ]; then echo \"$f $(md5sum < \"$f\" | cut -c1-32)\"; else echo \"$f\"; "
           "fi; done",
           &out);
        return out;
    }
    bool remote_exists(const std::string& rel) { return sh("test -e " + sh_quote(rel)) == 0; }
};

}  // namespace

TEST_F(RemoteBin, FolderRoundTripWithAwkwardNamesAndSizes) {
    ASSERT_EQ(sh("mkdir -p \"it's a dir/sub/deeper\" \"it's a dir/empty\" && "
                 ": > \"it's a dir/zero\" && "
                 "head -c 5000000 /dev/urandom > \"it's a dir/sub/big file\" && "
                 "echo hi > \"it's a dir/sub/deeper/a 'q' b.txt\""),
              0);
    // Taken first, because the original is gone from the server once add_to_bin succeeds.
    const std::string before = tree_sum("it's a dir");
    const std::string path = root + "/it's a dir";
    // The 2 is the session id kept with the entry; the restore further down comes in under 9.
    auto r = bin->add_to_bin(path, "Folder", true, 2, sftp);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_FALSE(remote_exists("it's a dir"));
    const fs::path local = bin->bin_path() / *r.action_id;
    // The exact size shows the copy was not cut short; the content is compared through the
    // checksums after the restore.
    EXPECT_EQ(fs::file_size(local / "sub/big file"), 5000000u);
    EXPECT_EQ(fs::file_size(local / "zero"), 0u);
    EXPECT_TRUE(fs::is_directory(local / "empty"));
    // Only the entry and the metadata file are in the bin.
    int n = 0;
    // The iterator does not descend, so the files nested in the entry are not counted.
    for (const auto& e : fs::directory_iterator(bin->bin_path())) ++n, (void)e;
    EXPECT_EQ(n, 2);
    auto item = bin->get_all_items().at(*r.action_id);
    // The entry keeps host, port and user as well as the session id, so its server can be
    // recognised when the id has changed.
    EXPECT_EQ(item->host, "127.0.0.1");
    EXPECT_EQ(item->port, sshd().port());
    EXPECT_EQ(item->user, sshd().user());

    // Undo through a session of the same server under another id (a later run).
    BinSessions sessions{{9, sftp}};
    EXPECT_EQ(bin->restore_last(sessions), "Successfully restored it's a dir.");
    EXPECT_EQ(tree_sum("it's a dir"), before);
    EXPECT_FALSE(fs::exists(local));
    // Redo deletes it again through the same server.
    EXPECT_EQ(bin->redo_last(sessions), "Successfully re-deleted it's a dir.");
    EXPECT_FALSE(remote_exists("it's a dir"));
    // A second restore works only if the redo put a fresh copy in the bin and the entry back on
    // the undo stack.
    EXPECT_EQ(bin->restore_last(sessions), "Successfully restored it's a dir.");
    EXPECT_EQ(tree_sum("it's a dir"), before);
}

TEST_F(RemoteBin, FileRestoreMakesMissingParentsAndRefusesToReplace) {
    ASSERT_EQ(sh("mkdir -p a/b && printf 'x y' > \"a/b/f 1\""), 0);
    auto r = bin->add_to_bin(root + "/a/b/f 1", "File", true, 1, sftp);
    ASSERT_FALSE(r.error) << *r.error;
    // The file is already in the bin; this takes away both a and a/b, so the restore has to make
    // two levels of folders.
    ASSERT_EQ(sh("rm -rf a"), 0);
    // No session of that server: the entry stays.
    EXPECT_EQ(bin->restore_item(*r.action_id, {}), "Session 1 not active or not an SSH session.");
    EXPECT_EQ(bin->restore_last({}), "Session 1 not active or not an SSH session.");
    // Neither refused attempt took the entry off the undo stack, which is why the next restore
    // still finds it.
    EXPECT_EQ(bin->undo_stack().size(), 1u);
    EXPECT_EQ(bin->restore_last({{1, sftp}}), "Successfully restored f 1.");
    std::string out;
    ASSERT_EQ(sh("cat \"a/b/f 1\"", &out), 0);
    EXPECT_EQ(out, "x y");

    // Something stands there now: refused, the entry stays in the bin.
    auto again = bin->add_to_bin(root + "/a/b/f 1", "File", true, 1, sftp);
    ASSERT_TRUE(again.action_id);
    ASSERT_EQ(sh("printf new > \"a/b/f 1\""), 0);
    const std::string msg = bin->restore_item(*again.action_id, {{1, sftp}});
    // rfind with position 0 tests for a prefix, so the reason after the colon may be worded
    // freely.
    EXPECT_EQ(msg.rfind("Failed to restore: ", 0), 0u) << msg;
    ASSERT_EQ(sh("cat \"a/b/f 1\"", &out), 0);
    EXPECT_EQ(out, "new");
    // The first entry left the list when it was restored, so the one left is the refused one.
    EXPECT_EQ(bin->get_all_items().size(), 1u);
    EXPECT_TRUE(fs::exists(bin->bin_path() / *again.action_id));
}

TEST_F(RemoteBin, FolderRestoreRefusesToMerge) {
    ASSERT_EQ(sh("mkdir -p d && echo 1 > d/one"), 0);
    auto r = bin->add_to_bin(root + "/d", "Folder", true, 1, sftp);
    ASSERT_FALSE(r.error) << *r.error;
    // A new folder of the same name with other content; a merge would leave both one and two in
    // it.
    ASSERT_EQ(sh("mkdir d && echo 2 > d/two"), 0);
    const std::string msg = bin->restore_last({{1, sftp}});
    EXPECT_EQ(msg.rfind("Failed to restore: ", 0), 0u) << msg;
    EXPECT_FALSE(remote_exists("d/one"));
    EXPECT_TRUE(remote_exists("d/two"));
    EXPECT_EQ(bin->undo_stack().size(), 1u);
}

TEST_F(RemoteBin, OnlyASessionToTheSameServerServes) {
    ASSERT_EQ(sh("echo z > z"), 0);
    auto r = bin->add_to_bin(root + "/z", "File", true, 1, sftp);
    ASSERT_FALSE(r.error) << *r.error;
    // Another server (same files behind it, other port) under the entry's
    // session id does not serve.
    static testsupport::SshdFixture* other = new_server();
    other->trust_host_key(home.path() / ".ssh/known_hosts");
    auto other_conn = SshConnection::connect(testsupport::password_options(*other));
    auto other_sftp = other_conn->open_sftp();
    // The id 1 fits the entry but the port does not, so the id alone is not enough.
    EXPECT_EQ(bin->restore_last({{1, other_sftp}}), "Session 1 not active or not an SSH session.");
    EXPECT_FALSE(remote_exists("z"));
    EXPECT_EQ(bin->undo_stack().size(), 1u);
    // Here the id 5 does not fit but the server does, and the wrong server under id 1 is passed
    // over.
    EXPECT_EQ(bin->restore_last({{1, other_sftp}, {5, sftp}}), "Successfully restored z.");
    EXPECT_TRUE(remote_exists("z"));
    // Redo follows the same rule. Its text has "or is not" where restore has "or not", and both
    // are compared exactly.
    EXPECT_EQ(bin->redo_last({{1, other_sftp}}), "Session 1 not active or is not an SSH session.");
    EXPECT_EQ(bin->redo_stack().size(), 1u);
    EXPECT_TRUE(remote_exists("z"));
}

TEST_F(RemoteBin, MissingChannelIsRefused) {
    auto r = bin->add_to_bin(root + "/x", "File", true, 1, nullptr);
    EXPECT_EQ(r.error.value_or(""), "SFTP client is required for remote items.");
    // With a working channel a path that does not exist fails too, and neither attempt leaves an
    // item behind.
    auto missing = bin->add_to_bin(root + "/nothing-here", "File", true, 1, sftp);
    EXPECT_TRUE(missing.error);
    EXPECT_FALSE(missing.action_id);
    EXPECT_TRUE(bin->get_all_items().empty());
}

TEST_F(RemoteBin, HalfDoneFolderDeletionKeepsTheCopyAndSaysWhatStayed) {
    // Mode 555 lets the user read locked/b but not remove it from its folder, so the copy succeeds
    // and the deletion gets only part of the way.
    ASSERT_EQ(sh("mkdir -p h/locked && echo a > h/a && echo b > h/locked/b && chmod 555 h/locked"),
              0);
    auto r = bin->add_to_bin(root + "/h", "Folder", true, 1, sftp);
    // Write permission comes back at once, before any assertion can end the test, so the folder
    // can be removed later.
    sh("chmod 755 h/locked");
    // Both fields are set here: an error does not mean that nothing was stored. The id leads to
    // the full copy and the error names what stayed.
    ASSERT_TRUE(r.action_id);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("still on the server"), std::string::npos) << *r.error;
    EXPECT_NE(r.error->find(root + "/h/locked/b"), std::string::npos) << *r.error;
    // echo adds a newline, so each file is 2 bytes long.
    EXPECT_EQ(fs::file_size(bin->bin_path() / *r.action_id / "locked/b"), 2u);
    EXPECT_EQ(fs::file_size(bin->bin_path() / *r.action_id / "a"), 2u);
    EXPECT_EQ(bin->get_all_items().size(), 1u);
    EXPECT_FALSE(remote_exists("h/a"));
}
