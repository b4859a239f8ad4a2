// The recycle bin against a server that lies in its listings (a real sshd
// whose SFTP answers pass through tests/support/hostile_sftp.py): names
// that point out of the bin, links, a folder that holds itself. Nothing
// outside the bin may change, what is skipped stays on the server, and the
// walk ends at its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "storage/crypto_manager.h"
#include "support/hostile_sftp.h"
#include "support/ssh_login.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testsupport::HostileSftp;
using testsupport::HostileSftpScript;

namespace {

std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One hostile server for the whole file; each test sets its rows before it
// connects. Stopped when the tests end (before exit), so it never outlives the run.
std::unique_ptr<HostileSftp>& server_slot() {
    static auto* slot = new std::unique_ptr<HostileSftp>;
    return *slot;
}
class StopServer : public ::testing::Environment {
    void TearDown() override { server_slot().reset(); }
};
[[maybe_unused]] ::testing::Environment* const stop_server =
    ::testing::AddGlobalTestEnvironment(new StopServer);

HostileSftp& server() {
    if (!server_slot()) server_slot() = std::make_unique<HostileSftp>(std::vector<HostileSftp::Row>{});
    return *server_slot();
}

struct HostileBin : ::testing::Test {
    testsupport::TempHome home;
    CryptoManager crypto{home.path()};
    std::unique_ptr<RecycleBinManager> bin =
        std::make_unique<RecycleBinManager>(crypto, home.path() / "bin");
    std::shared_ptr<SshConnection> conn;
    std::shared_ptr<SftpChannel> sftp;
    std::string root;     // the folder the user moves into the bin
    std::string backing;  // real files the injected rows are read from

    testsupport::SshdFixture& sshd() { return server().server(); }
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root = (sshd().user_dir() / name / "T").string();
        backing = (sshd().user_dir() / name / "backing").string();
        ASSERT_EQ(
            sshd().run_as_user("rm -rf " + sh_quote(root) + " " + sh_quote(backing) +
                               " && mkdir -p " + sh_quote(root) + " " +
                               sh_quote(backing + "/evil") + " " + sh_quote(backing + "/empty") +
                               " && echo EVIL > " + sh_quote(backing + "/payload") +
                               " && echo EVIL > " + sh_quote(backing + "/evil/payload")),
            0);
        // The canaries: files a hostile name would like to reach.
        std::ofstream(home.path() / ".bashrc") << "# the user's own\n";
        fs::create_directories(home.path() / ".ssh");
        std::ofstream(home.path() / ".ssh/authorized_keys") << "ssh-ed25519 AAAA user@own\n";
        sshd().trust_host_key(home.path() / ".ssh/known_hosts");
    }
    void connect(std::vector<HostileSftpScript::Row> rows) {
        server().script().set(std::move(rows));
        conn = SshConnection::connect(testsupport::password_options(sshd()));
        sftp = conn->open_sftp();
    }
    void TearDown() override { server().script().set({}); }
    int sh(const std::string& cmd, std::string* out = nullptr) {
        return sshd().run_as_user("cd " + sh_quote(root) + " && " + cmd, out);
    }
    std::string server_listing() {
        std::string out;
        sh("find . | LC_ALL=C sort", &out);
        return out;
    }
    std::vector<std::string> bin_entries() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(bin->bin_path()))
            if (e.path() != bin->metadata_path()) out.push_back(e.path().filename().string());
        return out;
    }
};

}  // namespace

TEST_F(HostileBin, NamesThatPointOutStayOnTheServerAndNothingOutsideTheBinChanges) {
    ASSERT_EQ(sh("echo kept > keep.txt && mkdir sub && echo inner > sub/inner.txt && "
                 "ln -s /etc/passwd passwd && ln -s ../../.. up"),
              0);
    const std::string bashrc = (home.path() / ".bashrc").string();
    const std::string keys = (home.path() / ".ssh/authorized_keys").string();
    // The copy goes to bin/.partial-ID/T/, so "../../../x" is home/x.
    connect({{root, "../../../x", "file", backing + "/payload"},
             {root, bashrc, "file", backing + "/payload"},
             {root, keys, "file", backing + "/payload"},
             {root, "../../../evil", "dir", backing + "/evil"},
             {root, "../../../lnk", "link", "", "/etc/passwd"},
             {root + "/sub", "../../../../y", "file", backing + "/payload"},
             {root, ".", "dir"},  // left out of every listing, like the real "."
             {root, "", "file", backing + "/payload"},
             // A name listed twice: a link out, then a folder behind it.
             {root, "zz", "link", "", home.path().string()},
             {root, "zz", "dir", backing + "/evil"},
             // And a real folder's name again, as a link out.
             {root, "sub", "link", "", home.path().string()}});
    const auto before = testsupport::tree_snapshot(home.path(), bin->bin_path());

    auto r = bin->add_to_bin(root, "Folder", true, 1, sftp);

    EXPECT_EQ(testsupport::tree_snapshot(home.path(), bin->bin_path()), before);
    for (const char* p : {"x", "evil", "lnk", "y", "zz"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / p))) << p;
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "bin" / "x")));
    ASSERT_TRUE(r.error);
    ASSERT_TRUE(r.action_id) << *r.error;
    for (const std::string& name :
         {std::string("../../../x"), bashrc, keys, std::string("../../../evil"),
          std::string("../../../lnk"), std::string("../../../../y"), std::string(""),
          std::string("zz"), std::string("sub")})
        EXPECT_NE(r.error->find("Skipped unsafe name from the server: " + name + "\n"),
                  std::string::npos)
            << name << " in " << *r.error;
    EXPECT_NE(r.error->find("still on the server"), std::string::npos) << *r.error;

    // The rest arrived, links as links.
    const fs::path copy = bin->bin_path() / *r.action_id;
    EXPECT_EQ(read(copy / "keep.txt"), "kept\n");
    EXPECT_EQ(read(copy / "sub/inner.txt"), "inner\n");
    ASSERT_TRUE(fs::is_symlink(copy / "passwd"));
    EXPECT_EQ(fs::read_symlink(copy / "passwd"), "/etc/passwd");
    ASSERT_TRUE(fs::is_symlink(copy / "up"));
    EXPECT_EQ(fs::read_symlink(copy / "up"), "../../..");
    // The first "zz" is a link and arrives as one; the folder behind it does not.
    EXPECT_EQ(fs::read_symlink(copy / "zz"), home.path());
    EXPECT_EQ(bin_entries(), std::vector<std::string>{*r.action_id});  // no partial left

    // The server lost exactly what the bin holds: the folders that held a
    // skipped row stay (here T itself and sub), now without the copied entries.
    EXPECT_EQ(server_listing(), ".\n./sub\n");
    // Not offered to undo: part of it is still on the server.
    EXPECT_TRUE(bin->undo_stack().empty());
}

TEST_F(HostileBin, LinksAreCopiedAndRestoredAsLinks) {
    ASSERT_EQ(sh("mkdir d && ln -s /etc/passwd d/passwd && ln -s ../../.. d/up && "
                 "ln -s /etc/passwd toplink"),
              0);
    connect({});
    const auto before = testsupport::tree_snapshot(home.path(), bin->bin_path());
    auto folder = bin->add_to_bin(root + "/d", "Folder", true, 1, sftp);
    ASSERT_FALSE(folder.error) << *folder.error;
    // A link row moved on its own (the pane shows it as a file) stays a link.
    auto link = bin->add_to_bin(root + "/toplink", "File", true, 1, sftp);
    ASSERT_FALSE(link.error) << *link.error;
    EXPECT_EQ(testsupport::tree_snapshot(home.path(), bin->bin_path()), before);
    const fs::path d = bin->bin_path() / *folder.action_id;
    EXPECT_EQ(fs::read_symlink(d / "passwd"), "/etc/passwd");
    EXPECT_EQ(fs::read_symlink(d / "up"), "../../..");
    EXPECT_EQ(fs::read_symlink(bin->bin_path() / *link.action_id), "/etc/passwd");
    EXPECT_EQ(server_listing(), ".\n");

    // Restored as links with the same targets: no local file is sent.
    BinSessions sessions{{1, sftp}};
    EXPECT_EQ(bin->restore_last(sessions), "Successfully restored toplink.");
    EXPECT_EQ(bin->restore_last(sessions), "Successfully restored d.");
    std::string out;
    ASSERT_EQ(sh("readlink toplink; readlink d/passwd; readlink d/up; "
                 "test -L toplink && test -L d/passwd && test -L d/up && echo links",
                 &out),
              0);
    EXPECT_EQ(out, "/etc/passwd\n/etc/passwd\n../../..\nlinks\n");
}

TEST_F(HostileBin, WalksEndAtTheirBounds) {
    ASSERT_EQ(sh("echo kept > keep.txt"), 0);
    struct Case {
        const char* what;
        HostileSftpScript::Row row;
        const char* error;
        bool moved;
    } cases[] = {
        // The real server opens "P/" as P: endless, if the name were followed.
        {"an empty name in every folder",
         {"*", "", "dir"},
         "Skipped unsafe name from the server: \n",
         true},
        {"a plain name in every folder",
         {"*", "loop", "dir", backing + "/empty"},
         "The folder is more than 256 levels deep; stopped at ",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sh("echo kept > keep.txt"), 0);
        connect({c.row});
        const auto before = testsupport::tree_snapshot(home.path(), bin->bin_path());
        const auto started = std::chrono::steady_clock::now();
        auto r = bin->add_to_bin(root, "Folder", true, 1, sftp);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(20));
        ASSERT_TRUE(r.error);
        EXPECT_NE(r.error->find(c.error), std::string::npos) << *r.error;
        EXPECT_EQ(testsupport::tree_snapshot(home.path(), bin->bin_path()), before);
        if (c.moved) {
            // Copied and removed, the folder with the skipped row stays.
            ASSERT_TRUE(r.action_id);
            EXPECT_EQ(read(bin->bin_path() / *r.action_id / "keep.txt"), "kept\n");
            EXPECT_EQ(server_listing(), ".\n");
            bin->permanently_delete(*r.action_id);
        } else {
            // Nothing copied, nothing removed on the server, nothing left in the bin.
            EXPECT_FALSE(r.action_id);
            EXPECT_EQ(server_listing(), ".\n./keep.txt\n");
        }
        EXPECT_TRUE(bin_entries().empty());
        // The connection still serves.
        EXPECT_NO_THROW(sftp->list_dir(root));
    }
}

TEST_F(HostileBin, AWideFolderEndsAtTheEntryBound) {
    // 3 folders of 20 files: 63 entries, over a bound of 50.
    ASSERT_EQ(sh("for d in a b c; do mkdir $d; for i in $(seq 20); do echo $i > $d/$i; done; done"),
              0);
    connect({});
    bin->set_walk_limits({256, 50});
    const std::string before = server_listing();
    auto r = bin->add_to_bin(root, "Folder", true, 1, sftp);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "The folder holds more than 50 entries; stopped before copying more.");
    EXPECT_FALSE(r.action_id);
    EXPECT_EQ(server_listing(), before);
    EXPECT_TRUE(bin_entries().empty());
    // Within the bound the same folder moves.
    bin->set_walk_limits({256, 63});
    r = bin->add_to_bin(root, "Folder", true, 1, sftp);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(read(bin->bin_path() / *r.action_id / "c/20"), "20\n");
}
