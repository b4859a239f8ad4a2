// The SSH session's file pane against a server that lies in its listings
// (a real sshd whose SFTP answers pass through tests/support/hostile_sftp.py):
// rows named to point out of the download folder and the bin are listed as
// they are, but downloading or recycling them writes nothing outside, says
// "Skipped unsafe name from the server: ..." in the terminal, and the rest
// goes on; real links arrive as links; a folder that holds itself ends at
// the walk's bound while the window stays alive.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <filesystem>
#include <fstream>

#include "common/message_box.h"
#include "core/ssh_browser_text.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "storage/settings_manager.h"
#include "support/hostile_sftp.h"
#include "test_ssh_session_support.h"

namespace fs = std::filesystem;
using ssh_browser::shell_quote;
using sshtest::output_text;
using sshtest::SessionRig;
using sshtest::wait_for_output;
using sshtest::wait_until;
using testsupport::HostileSftpScript;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class HostileNames : public ::testing::Test {
  protected:
    HostileSftpScript script;
    std::unique_ptr<SessionRig> rig;
    std::shared_ptr<SSHSession> s;
    std::string base;     // the folder the remote pane shows
    std::string backing;  // real files the injected rows are read from
    fs::path downloads;

    // Starts the server, lets rows name its folders, then connects.
    void open(const std::function<std::vector<HostileSftpScript::Row>()>& rows) {
        rig = std::make_unique<SessionRig>(script.subsystem());
        rig->app->resize(1200, 800);
        rig->app->show();
        base = (rig->sshd.user_dir() / "pane").string();
        backing = (rig->sshd.user_dir() / "backing").string();
        ASSERT_EQ(sh("mkdir -p " + shell_quote(base) + " " + shell_quote(backing + "/evil") + " " +
                     shell_quote(backing + "/empty") + " && echo EVIL > " +
                     shell_quote(backing + "/payload") + " && echo EVIL > " +
                     shell_quote(backing + "/evil/payload")),
                  0);
        // The canaries: files a hostile name would like to reach.
        std::ofstream(rig->home.path() / ".bashrc") << "# the user's own\n";
        fs::create_directories(rig->home.path() / ".ssh");
        std::ofstream(rig->home.path() / ".ssh/authorized_keys") << "ssh-ed25519 AAAA own\n";
        script.set(rows());
        s = rig->open();
        ASSERT_TRUE(s);
        downloads = s->download_dir();
        s->browser().set_login_folder(base);
        refresh_remote();
        rig->app->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(rig->app.get()));
        dialogs::set_test_mode(false);  // the real boxes, answered by keys
    }
    void TearDown() override {
        dialogs::set_test_mode(true);
        s.reset();
        rig.reset();
    }
    int sh(const std::string& cmd, std::string* out = nullptr) {
        return rig->sshd.run_as_user(cmd, out);
    }
    void refresh_remote() {
        s->populate_remote_treeview();
        ASSERT_TRUE(sshtest::wait_for_remote_path(*s, base));
        ASSERT_TRUE(wait_until([&] { return !s->browser().remote_listing_pending(); }));
    }
    std::map<std::string, std::string> home_snapshot() {
        // The download folder and the bin are where writes may go.
        auto snap = testsupport::tree_snapshot(rig->home.path(), downloads);
        for (auto it = snap.begin(); it != snap.end();)
            it = it->first.rfind(RecycleBinManager::FOLDER_NAME, 0) == 0 ? snap.erase(it)
                                                                         : std::next(it);
        return snap;
    }
    QTreeWidget* remote() { return s->browser().remote_tree(); }
    QTreeWidgetItem* row(const std::string& name) {
        for (int i = 0; i < remote()->topLevelItemCount(); ++i)
            if (SshRemoteBrowser::tree_row_name(remote()->topLevelItem(i)) == name)
                return remote()->topLevelItem(i);
        return nullptr;
    }
    // A click through the window, as the window system delivers it.
    void click(QPoint pos, Qt::MouseButton b) {
        QWidget* top = remote()->window();
        QTest::mouseClick(top->windowHandle(), b, {}, remote()->viewport()->mapTo(top, pos));
    }
    // Right-clicks the row and clicks the menu entry text, answering the
    // question that follows (if any) with Yes.
    void menu(const std::string& name, const QString& text, bool confirm = false) {
        QTreeWidgetItem* item = row(name);
        ASSERT_TRUE(item) << ssh_browser::display_name(name).toStdString();
        remote()->scrollToItem(item);
        const QPoint at = remote()->visualItemRect(item).center();
        click(at, Qt::LeftButton);
        click(at, Qt::RightButton);
        QMenu* m = nullptr;
        ASSERT_TRUE(wait_until(
            [&] {
                m = s->browser().context_menu();
                return m && m->isVisible();
            },
            5000));
        QAction* chosen = nullptr;
        for (QAction* a : m->actions())
            if (a->text() == text) chosen = a;
        ASSERT_TRUE(chosen) << text.toStdString();
        auto* watch = new QTimer(qApp);
        if (confirm) {
            watch->setInterval(10);
            QObject::connect(watch, &QTimer::timeout, watch, [watch] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box || !box->isVisible()) return;
                watch->stop();
                watch->deleteLater();
                QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Y);
            });
            watch->start();
        }
        QTest::mouseMove(m, m->actionGeometry(chosen).center());
        QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(chosen).center());
        if (!confirm) delete watch;
    }
    void wait_done(const std::string& line, int timeout_ms = 30000) {
        EXPECT_TRUE(wait_for_output(*s, line, timeout_ms)) << output_text(*s);
        EXPECT_TRUE(wait_until([&] { return !rig->app->loading_overlay(); }, timeout_ms));
    }
    std::vector<std::string> downloaded() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(downloads, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(HostileNames, DownloadsOfRowsThatPointOutWriteNothingOutside) {
    std::string bashrc, keys;
    ASSERT_NO_FATAL_FAILURE(open([&] {
        bashrc = (rig->home.path() / ".bashrc").string();
        keys = (rig->home.path() / ".ssh/authorized_keys").string();
        const std::string payload = backing + "/payload";
        return std::vector<HostileSftpScript::Row>{
            {base, "../../x", "file", payload}, {base, "../x", "file", payload},
            {base, bashrc, "file", payload},    {base, keys, "file", payload},
            {base, "", "file", payload},        {base, "a/b", "file", payload}};
    }));
    ASSERT_EQ(sh("cd " + shell_quote(base) +
                 " && echo good > good.txt && echo trap > trap && "
                 "ln -s /etc/passwd passwd && ln -s ../../.. up"),
              0);
    refresh_remote();
    // A link the user has in the download folder that leads out of it.
    fs::create_directories(downloads);
    fs::create_symlink(rig->home.path() / ".bashrc", downloads / "trap");
    const auto before = home_snapshot();

    // The rows are listed as the server sent them.
    for (const std::string& name :
         {std::string("../../x"), bashrc, keys, std::string(""), std::string("a/b")})
        EXPECT_TRUE(row(name)) << name;
    struct Case {
        std::string name;
        std::string line;
    } cases[] = {
        {"../../x", "Skipped unsafe name from the server: ../../x"},
        {"../x", "Skipped unsafe name from the server: ../x"},
        {bashrc, "Skipped unsafe name from the server: " + bashrc},
        {keys, "Skipped unsafe name from the server: " + keys},
        {"", "Skipped unsafe name from the server: "},
        {"a/b", "Skipped unsafe name from the server: a/b"},
        {"trap", "Skipped trap: it would lie outside " + downloads.string()},
    };
    const std::string failed = "\n[ERROR] Download failed: ";
    auto failures = [&] {
        std::vector<std::string> out;
        const std::string text = output_text(*s);
        for (auto at = text.find(failed); at != std::string::npos; at = text.find(failed, at + 1)) {
            const auto from = at + failed.size();
            out.push_back(text.substr(from, text.find('\n', from) - from));
        }
        return out;
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(menu(c.name, QStringLiteral("Download")));
        ++n;
        EXPECT_TRUE(wait_until([&] { return failures().size() == n; }, 10000)) << output_text(*s);
        ASSERT_EQ(failures().size(), n);
        EXPECT_EQ(failures().back(), c.line);
        EXPECT_FALSE(rig->app->loading_overlay());
        EXPECT_EQ(home_snapshot(), before);
    }
    // The rest goes on: a real file, and real links as links.
    ASSERT_NO_FATAL_FAILURE(menu("good.txt", QStringLiteral("Download")));
    wait_done("\n[SUCCESS] Download complete: good.txt\n          Saved to: " +
              (downloads / "good.txt").string());
    EXPECT_EQ(read_file(downloads / "good.txt"), "good\n");
    ASSERT_NO_FATAL_FAILURE(menu("passwd", QStringLiteral("Download")));
    wait_done("\n[SUCCESS] Download complete: passwd");
    EXPECT_NE(output_text(*s).find(
                  "[INFO] passwd is a link on the server; saved as a link to /etc/passwd"),
              std::string::npos);
    ASSERT_NO_FATAL_FAILURE(menu("up", QStringLiteral("Download")));
    wait_done("\n[SUCCESS] Download complete: up");
    ASSERT_TRUE(fs::is_symlink(downloads / "passwd"));
    EXPECT_EQ(fs::read_symlink(downloads / "passwd"), "/etc/passwd");
    ASSERT_TRUE(fs::is_symlink(downloads / "up"));
    EXPECT_EQ(fs::read_symlink(downloads / "up"), "../../..");
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"good.txt", "passwd", "trap", "up"}));
    EXPECT_EQ(fs::read_symlink(downloads / "trap"), rig->home.path() / ".bashrc");
    EXPECT_EQ(home_snapshot(), before);
    // No request ever named a path built from a refused name.
    const std::string asked = script.requests();
    for (const char* bad : {"pane/../../x", "pane/../x", "pane/a/b", "pane/'" /* the empty name */})
        EXPECT_EQ(asked.find(bad), std::string::npos) << bad;
}

TEST_F(HostileNames, TheBinMovesTheRestAndSaysWhatStayed) {
    ASSERT_NO_FATAL_FAILURE(open([&] {
        const std::string t = base + "/T";
        const std::string payload = backing + "/payload";
        return std::vector<HostileSftpScript::Row>{
            {t, "../../../../x", "file", payload},
            {t, (rig->home.path() / ".bashrc").string(), "file", payload},
            {t, "../../../../evil", "dir", backing + "/evil"},
            {base, "../../y", "file", payload},
            // A folder that holds itself under a plain name: L and every folder below it.
            {base + "/L/*", "loop", "dir", backing + "/empty"}};
    }));
    ASSERT_EQ(sh("cd " + shell_quote(base) +
                 " && mkdir T L && echo kept > T/keep.txt && "
                 "ln -s /etc/passwd T/passwd && echo l > L/l.txt"),
              0);
    refresh_remote();
    const auto before = home_snapshot();

    // A row whose own name points out is not moved at all.
    ASSERT_NO_FATAL_FAILURE(menu("../../y", QStringLiteral("Move 1 item(s) to Recycle Bin"), true));
    wait_done(
        "\n[ERROR] Could not recycle '../../y': Skipped unsafe name from the server: ../../y");

    // A folder whose listing lies: the rest is moved, what was skipped stays.
    ASSERT_NO_FATAL_FAILURE(menu("T", QStringLiteral("Move 1 item(s) to Recycle Bin"), true));
    wait_done(
        "The rest was moved into the recycle bin; what was skipped and the folders that "
        "hold it are still on the server.");
    const std::string out = output_text(*s);
    EXPECT_NE(out.find("\n[ERROR] Could not recycle 'T': Skipped unsafe name from the server: "
                       "../../../../x\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Skipped unsafe name from the server: ../../../../evil\n"),
              std::string::npos);
    EXPECT_EQ(home_snapshot(), before);
    std::string left;
    ASSERT_EQ(sh("cd " + shell_quote(base) + " && find T | LC_ALL=C sort", &left), 0);
    EXPECT_EQ(left, "T\n");
    RecycleBinManager* bin = rig->app->stores().recycle_bin_manager.get();
    ASSERT_TRUE(bin);
    const auto items = bin->get_all_items();
    ASSERT_EQ(items.size(), 1u);
    const fs::path copy = bin->bin_path() / items.begin()->first;
    EXPECT_EQ(read_file(copy / "keep.txt"), "kept\n");
    EXPECT_EQ(fs::read_symlink(copy / "passwd"), "/etc/passwd");

    // The endless folder: the walk's bound, within seconds, nothing lost.
    ASSERT_NO_FATAL_FAILURE(menu("L", QStringLiteral("Move 1 item(s) to Recycle Bin"), true));
    wait_done(
        "\n[ERROR] Could not recycle 'L': The folder is more than 256 levels deep; "
        "stopped at ",
        20000);
    ASSERT_EQ(sh("cd " + shell_quote(base) + " && find L | LC_ALL=C sort", &left), 0);
    EXPECT_EQ(left, "L\nL/l.txt\n");
    EXPECT_EQ(bin->get_all_items().size(), 1u);
    EXPECT_EQ(home_snapshot(), before);
    // The program is alive: the pane still lists, the shell still answers.
    refresh_remote();
    EXPECT_TRUE(row("L"));
    sshtest::type_command(*s, "echo still-$((6*7))");
    EXPECT_TRUE(wait_for_output(*s, "still-42"));
}

// Without the bin: the path of such a row names some other entry ("pane/"
// is the pane's own folder), so nothing is removed on the server.
TEST_F(HostileNames, PermanentDeletionRefusesRowsThatNameSomethingElse) {
    ASSERT_NO_FATAL_FAILURE(open([&] {
        const std::string payload = backing + "/payload";
        return std::vector<HostileSftpScript::Row>{{base, "../../y", "file", payload},
                                                   {base, "", "dir"}};
    }));
    ASSERT_EQ(sh("cd " + shell_quote(base) + " && echo kept > keep.txt"), 0);
    SettingsManager* sm = rig->app->stores().settings_manager.get();
    Settings st = sm->load_settings();
    st["recycle_bin_enabled"] = false;
    ASSERT_TRUE(sm->save_settings(st));
    s->on_settings_changed();
    refresh_remote();
    struct Case {
        std::string name, line;
    } cases[] = {
        {"../../y",
         "\n[ERROR] Could not delete remote file '../../y': Skipped unsafe name from "
         "the server: ../../y"},
        {"", "\n[ERROR] Could not delete remote folder '': Skipped unsafe name from the server: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(menu(c.name, QStringLiteral("Delete 1 item(s) Permanently"), true));
        wait_done(c.line);
        refresh_remote();
    }
    std::string left;
    ASSERT_EQ(sh("cd " + shell_quote(base) + " && find . | LC_ALL=C sort", &left), 0);
    EXPECT_EQ(left, ".\n./keep.txt\n");
    EXPECT_EQ(script.requests().find("REMOVE"), std::string::npos);
}
