// The FTP session in the real main window against vsftpd: the listing rule
// as a table, the local pane and its protected-path rule, the remote pane
// over FTPS with the test CA and over plain FTP, the refusal of a server the
// system does not trust, a frozen server and a dropped connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "app/main_app_window.h"
#include "app/viewport_grid.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "sessions/ftp_session.h"
#include "support/event_loop.h"
#include "support/session_window.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"
#include "support/vsftpd_fixture.h"

using namespace std::chrono_literals;
using testsupport::VsftpdFixture;

namespace {

using testsupport::wait_until;

using RowText = std::tuple<std::string, std::string, std::string>;

// Reads the three columns as shown, in the tree's own order, so comparing with a vector checks
// sorting as well as content. A missing tree gives no rows, which differs from an empty folder:
// that still has its parent row.
std::vector<RowText> rows_of(const QTreeWidget* tree) {
    std::vector<RowText> rows;
    if (!tree) return rows;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* it = tree->topLevelItem(i);
        rows.emplace_back(it->text(0).toStdString(), it->text(1).toStdString(),
                          it->text(2).toStdString());
    }
    return rows;
}

// The row both panes put first. It appears even when a folder may not be listed or a listing
// fails, so a tree holding this row alone is what the refusal and failure tests look for.
const RowText kParent{"..", "", "Parent Directory"};

// --- the local pane's rules ---

TEST(GroupDigits, CommaBetweenGroupsOfThree) {
    // The values sit on the edges of the rule: 999 takes no comma and 1000 takes the first,
    // 1234567 needs two, and 100000 has a full leading group that must not get a comma in front.
    const std::pair<unsigned long long, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(FTPSession::group_digits(n).toStdString(), text);
}

TEST(ProtectedLocalPath, TextOfTheAbsoluteFormLowerCased) {
    // False means the path is refused. The text is compared from its start after dot segments and
    // doubled slashes are resolved, so "/tmp/../etc/x" counts as "/etc/x". No separator is needed
    // after the matched part, so "/variable/x" is refused through "/var", while "/opt/usr/local"
    // passes because "/usr" is not at its start.
    const std::pair<const char*, bool> cases[] = {
        {"/etc/passwd", false},
        {"/ETC/passwd", false},
        {"/usr", false},
        {"/var/tmp/x", false},
        {"/variable/x", false},
        {"/boot", false},
        {"/sbin/init", false},
        {"/bin", false},
        {"/home/user/notes.txt", true},
        {"/tmp/x", true},
        {"/tmp/../etc/x", false},
        {"//etc//x", false},
        {"/opt/usr/local", true},
        {"/", true},
    };
    for (const auto& [path, safe] : cases)
        EXPECT_EQ(RecycleBinManager::is_safe_local_path(path), safe) << path;
}

// --- the session in the window ---

class FtpSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testsupport::open_session_window(mw));
    }
    void TearDown() override {
        testsupport::close_session_window(mw);
        FTPSession::ca_file_for_tests.clear();
    }

    static ConnectionDetails record(const VsftpdFixture& server, bool secure) {
        return {{"protocol", "FTP/FTPS"},
                {"label", "files"},
                {"host", "127.0.0.1"},
                {"port", server.port()},
                {"user", VsftpdFixture::USER},
                {"pass", VsftpdFixture::password()},
                {"secure", secure}};
    }

    // Adds a session; gives it once built, or null when its connection failed.
    std::shared_ptr<FTPSession> open(const ConnectionDetails& r, QString* failure = nullptr) {
        // The id is read before the session is added, and that is how the session is found
        // afterwards. It holds as long as nothing else adds a session in between.
        const int id = mw->registry().next_session_id();
        mw->add_session(r);
        std::shared_ptr<FTPSession> s;
        QLabel* message = nullptr;
        // The wait ends on either outcome: the remote tree exists, or the frame holds a message
        // label, the sign of a failed connection. All pointers are looked up afresh in each pass,
        // so none outlives a rebuilt view.
        wait_until(
            [&] {
                s = std::dynamic_pointer_cast<FTPSession>(mw->registry().session(id));
                auto frame = mw->grid().session_frame(id);
                message =
                    frame ? frame->findChild<QLabel*>(QStringLiteral("message_label")) : nullptr;
                return (s && s->remote_tree) || message;
            },
            15s);
        if (message && failure) *failure = message->text();
        // A failure message wins even if the registry still holds the session, so callers get null
        // for a failed connection.
        return message ? nullptr : s;
    }

    static void fill_server_root(const VsftpdFixture& server) {
        std::filesystem::create_directories(server.root() / "docs");
        // The name has runs of two and three blanks to test how a listing line is split. The size
        // has four digits, enough to show whether a comma is put in.
        std::ofstream(server.root() / "a  b   c.txt") << std::string(1234, 'x');
        // The target is written relative, so the link's own text is the four letters "docs". That
        // gives the row "link -> docs" with size 4.
        std::filesystem::create_symlink("docs", server.root() / "link");
    }

    // Returned as a set because the order of the server's rows is not part of the check; only the
    // parent row's place at the front is. The early return keeps the iterator arithmetic from
    // stepping past the end of an empty list.
    static std::set<RowText> remote_rows_after_parent(const FTPSession& s) {
        auto rows = rows_of(s.remote_tree);
        EXPECT_FALSE(rows.empty());
        if (rows.empty()) return {};
        EXPECT_EQ(rows.front(), kParent);
        return {rows.begin() + 1, rows.end()};
    }

    testsupport::TempHome home;
    testsupport::TimingGuard timing_guard_;
    std::unique_ptr<MainAppWindow> mw;
};

TEST_F(FtpSessionTest, FtpsWithTheTestCaShowsBothPanes) {
    VsftpdFixture server(true);
    fill_server_root(server);
    // The session's own home, apart from the one the window's stores write to.
    testsupport::TempDir user_home("tovarin-ftp-home");
    const auto& h = user_home.path();
    std::filesystem::create_directories(h / "a_dir");
    std::ofstream(h / "B.txt") << std::string(1234, 'b');
    std::ofstream(h / "c.txt") << "12345";
    std::filesystem::create_symlink("/etc", h / "etc_link");
    std::filesystem::create_symlink(h / "nowhere", h / "dangling");

    FTPSession::ca_file_for_tests = server.ca_file();
    QString failure;
    setenv("HOME", h.c_str(), 1);  // the session reads its home when it is made
    auto s = open(record(server, true), &failure);
    setenv("HOME", home.path().c_str(), 1);
    ASSERT_TRUE(s) << failure.toStdString();

    // Local: "..", then by lower-case name; a link into /etc is listed (the
    // rule reads the path as written), a dangling link has no kind and is left out.
    EXPECT_EQ(rows_of(s->local_tree), (std::vector<RowText>{kParent,
                                                            {"a_dir", "", "Folder"},
                                                            {"B.txt", "1,234", "File"},
                                                            {"c.txt", "5", "File"},
                                                            {"etc_link", "", "Folder"}}));

    ASSERT_TRUE(wait_until([&] { return !s->remote_listing_pending(); }, 15s));
    const auto remote = remote_rows_after_parent(*s);
    EXPECT_TRUE(remote.count({"a b c.txt", "1234", "File"})) << "blanks inside a name kept whole";
    EXPECT_TRUE(remote.count({"link -> docs", "4", "File"})) << "a link is a File with its arrow";
    EXPECT_EQ(remote.size(), 3u);
    bool docs = false;
    for (const auto& [name, size, type] : remote)
        if (name == "docs") docs = type == "Folder" && !size.empty();
    EXPECT_TRUE(docs) << "the server's folder size is shown as given";
    EXPECT_EQ(server.login_count(), 1);

    // The refill after an undo or redo gives the same rows on the same login.
    mw->registry().refresh_all_sessions();
    s->populate_remote_treeview();
    ASSERT_TRUE(wait_until([&] { return !s->remote_listing_pending(); }, 15s));
    EXPECT_EQ(remote_rows_after_parent(*s), remote);
    EXPECT_EQ(server.login_count(), 1);

    const int id = s->session_id();
    QTest::mouseClick(s->disconnect_button(), Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return !mw->registry().is_registered(id); }));
    EXPECT_TRUE(wait_until([&] { return server.log().find("\"QUIT\"") != std::string::npos; }))
        << "the connection is ended politely";
}

TEST_F(FtpSessionTest, FtpsServerTheSystemDoesNotTrustIsRefused) {
    VsftpdFixture server(true);
    QString failure;
    auto s = open(record(server, true), &failure);  // system certificates alone
    EXPECT_FALSE(s);
    // The test CA is in no system store: the server's certificate has an
    // issuer nobody trusts here.
    EXPECT_EQ(failure.toStdString(),
              "Connection Failed\nThe server's TLS certificate is not trusted: unknown issuer.");
    EXPECT_EQ(server.login_count(), 0);
}

TEST_F(FtpSessionTest, PlainFtpListsTheRoot) {
    VsftpdFixture server(false);
    fill_server_root(server);
    auto s = open(record(server, false));
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_until([&] { return !s->remote_listing_pending(); }, 15s));
    EXPECT_TRUE(remote_rows_after_parent(*s).count({"a b c.txt", "1234", "File"}));
}

TEST_F(FtpSessionTest, FrozenServerDoesNotFreezeTheWindow) {
    VsftpdFixture server(false);
    fill_server_root(server);
    // The session connects through the relay, which starts out passing data, so the first listing
    // completes and only the second meets a silent server.
    testsupport::FreezableRelay relay(server.port());
    ConnectionDetails r = record(server, false);
    r["port"] = relay.port();
    auto s = open(r);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_until([&] { return !s->remote_listing_pending(); }, 15s));

    relay.freeze();
    s->populate_remote_treeview();  // returns at once: the listing waits on a worker
    EXPECT_TRUE(s->remote_listing_pending());
    // The old rows are gone at once and the parent row stands in until the new listing arrives.
    EXPECT_EQ(rows_of(s->remote_tree), std::vector<RowText>{kParent});
    bool ticked = false;
    // This timer can fire only if the event loop runs. As the listing is still pending after the
    // tick, the loop was running while the worker was held up.
    QTimer::singleShot(50, [&] { ticked = true; });
    EXPECT_TRUE(wait_until([&] { return ticked; }, 2s)) << "the event loop keeps running";
    EXPECT_TRUE(s->remote_listing_pending());

    relay.thaw();
    // No new request is made after the thaw, so it is the held listing itself that completes.
    ASSERT_TRUE(wait_until([&] { return !s->remote_listing_pending(); }, 15s));
    EXPECT_TRUE(remote_rows_after_parent(*s).count({"a b c.txt", "1234", "File"}));
}

TEST_F(FtpSessionTest, DroppedConnectionRefillsWithOnlyTheParentRow) {
    VsftpdFixture server(false, 1);  // drops sessions silent for 1 s
    fill_server_root(server);
    auto s = open(record(server, false));
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_until([&] { return !s->remote_listing_pending(); }, 15s));
    // 1.8 s is well over the server's limit of 1 s. The sleep also stops this thread's event loop,
    // so no timer on it can break the silence.
    std::this_thread::sleep_for(1800ms);
    s->populate_remote_treeview();
    // The pending state has to end on failure too, or the pane would wait for good.
    ASSERT_TRUE(wait_until([&] { return !s->remote_listing_pending(); }, 15s));
    EXPECT_EQ(rows_of(s->remote_tree), std::vector<RowText>{kParent});
    EXPECT_EQ(server.login_count(), 1) << "no second login behind the user's back";
}

TEST_F(FtpSessionTest, HomeUnderAProtectedFolderListsOnlyTheParentRow) {
    VsftpdFixture server(false);
    // A writable string, because mkdtemp replaces the X characters in place. The folder lies under
    // "/var", which the path rule refuses.
    std::string tmpl = "/var/tmp/tovarin-home-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    const std::filesystem::path var_home = tmpl;
    // Without a file in it, an empty folder would give the same single row and the refusal would
    // go unproved.
    std::ofstream(var_home / "file.txt") << "x";
    setenv("HOME", var_home.c_str(), 1);  // the session reads its home when it is made
    auto s = open(record(server, false));
    setenv("HOME", home.path().c_str(), 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(rows_of(s->local_tree), std::vector<RowText>{kParent});
    std::filesystem::remove_all(var_home);
}

}  // namespace
