// The right-click menus of both file panes and what their entries do, against
// the real sshd: right clicks and key presses as a user makes them, message
// boxes and prompts answered by typing into them, results checked in the
// server's folder, the local folder and the recycle bin.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <deque>
#include <filesystem>
#include <fstream>

#include "common/availability.h"
#include "common/message_box.h"
#include "common/palette.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "storage/settings_manager.h"
#include "test_ssh_session_support.h"

namespace fs = std::filesystem;
using namespace ssh_browser;
using sshtest::pump;
using sshtest::row_names;
using sshtest::SessionRig;
using sshtest::wait_for_output;
using sshtest::wait_for_remote_path;
using sshtest::wait_until;

namespace {

// Answers the dialogs that open, one after the other, by typing into them.
// It polls from a timer, so it also acts inside a dialog's own event loop.
class DialogTypist {
  public:
    struct Seen {
        QString title, text;
    };
    DialogTypist() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    // A box: press key (Qt::Key_Y, Key_N, Key_Return, Key_Escape), once ready
    // holds (asked while the box is open, as often as the typist looks).
    void press(Qt::Key key, std::function<bool()> ready = {}) {
        acts_.push_back([key](QWidget* d) {
            QWidget* to = d->focusWidget() ? d->focusWidget() : d;
            QTest::keyClick(to, key);
        });
        ready_.push_back(std::move(ready));
    }
    // A prompt: replace its text by typing text, then Return. A text with a
    // line break cannot be typed: it is pasted from the clipboard.
    void type(const QString& text) {
        acts_.push_back([text](QWidget* d) {
            auto* field = d->findChild<QLineEdit*>();
            ASSERT_TRUE(field);
            QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(field, Qt::Key_Delete);
            if (text.contains('\n')) {
                QGuiApplication::clipboard()->setText(text);
                QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
            } else {
                QTest::keyClicks(field, text);
            }
            QTest::keyClick(field, Qt::Key_Return);
        });
        ready_.push_back({});
    }
    bool done() const { return acts_.empty(); }
    std::vector<Seen> seen;
    // The prompt's initial text, for prompts.
    std::vector<QString> initial;

  private:
    void poll() {
        if (acts_.empty()) return;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            auto* box = qobject_cast<QMessageBox*>(w);
            auto* prompt = qobject_cast<QInputDialog*>(w);
            if (!box && !prompt) continue;
            bool old = false;
            for (const auto& h : handled_) old = old || h == w;
            if (old) continue;
            if (ready_.front() && !ready_.front()()) return;
            ready_.pop_front();
            handled_.push_back(w);
            if (box) seen.push_back({box->windowTitle(), box->text()});
            if (prompt) {
                seen.push_back({prompt->windowTitle(), prompt->labelText()});
                initial.push_back(prompt->textValue());
            }
            auto act = std::move(acts_.front());
            acts_.pop_front();
            act(w);
            return;
        }
    }
    QTimer timer_;
    std::deque<std::function<void(QWidget*)>> acts_;
    std::deque<std::function<bool()>> ready_;
    std::vector<QPointer<QWidget>> handled_;
};

class FileOps : public ::testing::Test {
  protected:
    SessionRig rig;
    std::shared_ptr<SSHSession> s;
    std::string base;
    DialogTypist typist;

    void SetUp() override {
        s = rig.open();
        ASSERT_TRUE(s);
        // Real dialogs, answered by typing.
        dialogs::set_test_mode(false);
        base = rig.sshd.user_dir().string();
        go_remote(base);
    }
    void TearDown() override {
        // Nothing of an operation may be left running into the next test.
        EXPECT_TRUE(wait_until([&] { return !rig.app->loading_overlay() && typist.done(); }));
        dialogs::set_test_mode(true);
    }
    void go_remote(const std::string& path) {
        sshtest::type_command(*s, "cd " + shell_quote(path));
        ASSERT_TRUE(wait_for_remote_path(*s, path));
    }
    void refresh_remote() {
        s->populate_remote_treeview();
        ASSERT_TRUE(wait_until([&] { return !s->browser().remote_listing_pending(); }));
    }
    void set_bin(bool on) {
        SettingsManager* sm = rig.app->stores().settings_manager.get();
        Settings st = sm->load_settings();
        st["recycle_bin_enabled"] = on;
        ASSERT_TRUE(sm->save_settings(st));
        s->on_settings_changed();
        ASSERT_EQ(s->recycle_bin_enabled(), on);
    }
    int sh(const std::string& cmd) { return rig.sshd.run_as_user("cd " + shell_quote(base) + " && " + cmd); }
    QTreeWidget* remote() { return s->browser().remote_tree(); }
    QTreeWidget* local() { return s->browser().local_tree(); }
    static QTreeWidgetItem* row(QTreeWidget* t, const std::string& name) {
        for (int i = 0; i < t->topLevelItemCount(); ++i)
            if (SshRemoteBrowser::tree_row_name(t->topLevelItem(i)) == name) return t->topLevelItem(i);
        return nullptr;
    }
    // Where a row is on screen, in the tree's viewport.
    QPoint at(QTreeWidget* t, const std::string& name) {
        QTreeWidgetItem* item = row(t, name);
        EXPECT_TRUE(item) << name;
        if (!item) return {};
        t->scrollToItem(item);
        return t->visualItemRect(item).center();
    }
    // Free space below the last row.
    static QPoint empty_space(QTreeWidget* t) {
        return QPoint(20, t->viewport()->height() - 5);
    }
    // A mouse click through the window, as the window system delivers it.
    void click(QTreeWidget* t, QPoint pos, Qt::MouseButton b, Qt::KeyboardModifiers m = {}) {
        QWidget* top = t->window();
        const QPoint in_window = t->viewport()->mapTo(top, pos);
        QTest::mouseClick(top->windowHandle(), b, m, in_window);
    }
    void select(QTreeWidget* t, const std::vector<std::string>& names) {
        click(t, empty_space(t), Qt::LeftButton);  // clears the selection
        bool first = true;
        for (const auto& n : names) {
            click(t, at(t, n), Qt::LeftButton, first ? Qt::NoModifier : Qt::ControlModifier);
            first = false;
        }
    }
    // Right click: the menu that pops up (null when none does).
    QMenu* right_click(QTreeWidget* t, QPoint pos) {
        click(t, pos, Qt::RightButton);
        pump(20);
        QMenu* m = s->browser().context_menu();
        return m && m->isVisible() ? m : nullptr;
    }
    static std::vector<std::string> entries(QMenu* m) {
        std::vector<std::string> out;
        if (!m) return out;
        for (QAction* a : m->actions())
            out.push_back(a->text().toStdString() + (a->isEnabled() ? "" : " (greyed)"));
        return out;
    }
    static std::vector<std::string> selected(QTreeWidget* t) {
        std::vector<std::string> out;
        for (auto* r : SshRemoteBrowser::selected_rows(t)) out.push_back(SshRemoteBrowser::tree_row_name(r));
        return out;
    }
    // Right-clicks pos and clicks the entry named text in the menu.
    void pick(QTreeWidget* t, QPoint pos, const QString& text) {
        choose(right_click(t, pos), text);
    }
    // Clicks the entry named text in the open menu m.
    static void choose(QMenu* m, const QString& text) {
        ASSERT_TRUE(m) << text.toStdString();
        QAction* chosen = nullptr;
        for (QAction* a : m->actions())
            if (a->text() == text) chosen = a;
        ASSERT_TRUE(chosen) << text.toStdString();
        QTest::mouseMove(m, m->actionGeometry(chosen).center());
        QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(chosen).center());
    }
    // Waits until every queued answer is used and the overlay is gone.
    bool settle() {
        return wait_until([&] {
            return typist.done() && !rig.app->loading_overlay() && !s->browser().remote_listing_pending();
        }, 20000);
    }
    std::string server_listing(const std::string& dir) {
        std::string out;
        rig.sshd.run_as_user("cd " + shell_quote(dir) + " && find . | LC_ALL=C sort", &out);
        return out;
    }
};

TEST_F(FileOps, MenusFollowTheSelection) {
    ASSERT_EQ(sh("touch photo.JPG notes.txt && mkdir pics.png sub"), 0);
    refresh_remote();
    const bool imaging = IMAGING_AVAILABLE;
    struct Case {
        const char* what;
        std::vector<std::string> before;  // selected first
        std::string target;               // empty: free space below the rows
        bool bin, nano, imaging;
        std::vector<std::string> after;   // selection when the menu shows
        std::vector<std::string> menu;    // empty: no menu
    };
    const std::vector<Case> cases = {
        {"a picture file", {}, "photo.JPG", true, true, true, {"photo.JPG"},
         {"Rename", "View Image", "Download", "Edit with Nano", "Move 1 item(s) to Recycle Bin"}},
        {"no nano, bin off", {}, "photo.JPG", false, false, true, {"photo.JPG"},
         {"Rename", "View Image", "Download", "Delete 1 item(s) Permanently"}},
        {"no image decoder", {}, "photo.JPG", true, false, false, {"photo.JPG"},
         {"Rename", "View Image (greyed)", "Download", "Move 1 item(s) to Recycle Bin"}},
        {"a plain file", {}, "notes.txt", true, false, true, {"notes.txt"},
         {"Rename", "Download", "Move 1 item(s) to Recycle Bin"}},
        {"a folder named like a picture", {}, "pics.png", true, true, true, {"pics.png"},
         {"Rename", "Move 1 item(s) to Recycle Bin"}},
        {"a row outside the selection", {"notes.txt", "sub"}, "photo.JPG", true, false, true,
         {"photo.JPG"}, {"Rename", "View Image", "Download", "Move 1 item(s) to Recycle Bin"}},
        {"a row of the selection", {"notes.txt", "sub"}, "notes.txt", true, false, true,
         {"notes.txt", "sub"}, {"Move 2 item(s) to Recycle Bin"}},
        {"a row of the selection, bin off", {"notes.txt", "sub"}, "sub", false, false, true,
         {"notes.txt", "sub"}, {"Delete 2 item(s) Permanently"}},
        {"free space with rows selected", {"notes.txt", "sub"}, "", true, false, true,
         {"notes.txt", "sub"}, {"Move 2 item(s) to Recycle Bin"}},
        {"free space, nothing selected", {}, "", true, false, true, {}, {"New Folder...", "New File..."}},
        {"the parent row", {}, "..", true, false, true, {".."}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_bin(c.bin);
        s->terminal().set_nano_installed(c.nano);
        IMAGING_AVAILABLE = c.imaging;
        select(remote(), c.before);
        const QPoint pos = c.target.empty() ? empty_space(remote()) : at(remote(), c.target);
        QMenu* m = right_click(remote(), pos);
        EXPECT_EQ(selected(remote()), c.after);
        EXPECT_EQ(entries(m), c.menu);
        if (m) {
            EXPECT_FALSE(m->isTearOffEnabled());
            EXPECT_TRUE(m->styleSheet().contains(QString("background:%1").arg(BUTTON_COLOR)));
            EXPECT_TRUE(m->styleSheet().contains(QString("color:%1").arg(FOREGROUND_COLOR)));
            QTest::keyClick(m, Qt::Key_Escape);
            EXPECT_TRUE(wait_until([&] { return !s->browser().context_menu(); }));
        }
    }
    IMAGING_AVAILABLE = imaging;

    // The local pane: a row alone, never "..", nothing on free space.
    const fs::path dir = rig.home.path() / "menus";
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "a.txt") << "a";
    s->browser().set_local_path(dir);
    s->populate_local_treeview();
    select(local(), {"a.txt", "folder"});
    set_bin(true);
    QMenu* m = right_click(local(), at(local(), "folder"));
    EXPECT_EQ(selected(local()), (std::vector<std::string>{"folder"}));
    EXPECT_EQ(entries(m), (std::vector<std::string>{"Rename", "Move to Recycle Bin"}));
    if (m) QTest::keyClick(m, Qt::Key_Escape);
    set_bin(false);
    EXPECT_EQ(entries(right_click(local(), at(local(), "a.txt"))),
              (std::vector<std::string>{"Rename", "Delete Permanently"}));
    if (auto* open = s->browser().context_menu()) QTest::keyClick(open, Qt::Key_Escape);
    EXPECT_FALSE(right_click(local(), at(local(), "..")));
    EXPECT_FALSE(right_click(local(), empty_space(local())));
}

// Names a shell would take apart: each is created, renamed and deleted as
// itself, and nothing else in the folder changes.
TEST_F(FileOps, HostileNamesCreatedRenamedAndDeleted) {
    ASSERT_EQ(sh("mkdir keep && echo kept > keep/inside && echo kept > keep.txt"), 0);
    refresh_remote();
    const std::string before = server_listing(base);
    set_bin(false);
    const std::vector<std::string> names = {"with blank", "it's", "$(touch pwned)", "new\nline"};
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        const QString q = QString::fromStdString(n);
        // A folder and a file of that name (the file with a suffix).
        select(remote(), {});
        typist.type(q);
        pick(remote(), empty_space(remote()), "New Folder...");
        ASSERT_TRUE(settle());
        EXPECT_TRUE(fs::is_directory(base + "/" + n));
        select(remote(), {});
        typist.type(q + ".f");
        pick(remote(), empty_space(remote()), "New File...");
        ASSERT_TRUE(settle());
        EXPECT_TRUE(fs::is_regular_file(base + "/" + n + ".f"));
        EXPECT_EQ(fs::file_size(base + "/" + n + ".f"), 0u);

        // Renamed: the prompt offers the old name.
        typist.type(q + " 2");
        pick(remote(), at(remote(), n), "Rename");
        ASSERT_TRUE(settle());
        ASSERT_FALSE(typist.initial.empty());
        EXPECT_EQ(typist.initial.back(), q);
        ASSERT_TRUE(wait_until([&] { return row(remote(), n + " 2") != nullptr; }));
        EXPECT_FALSE(fs::exists(base + "/" + n));

        // Both deleted for good in one request.
        select(remote(), {n + " 2", n + ".f"});
        typist.press(Qt::Key_Y);
        pick(remote(), at(remote(), n + ".f"), "Delete 2 item(s) Permanently");
        ASSERT_TRUE(settle());
        EXPECT_TRUE(wait_until([&] { return !fs::exists(base + "/" + n + " 2") && !fs::exists(base + "/" + n + ".f"); }));
        EXPECT_TRUE(wait_for_output(*s, "[SUCCESS] Permanently deleted remote folder '" + n + " 2'."));
        EXPECT_TRUE(wait_for_output(*s, "[SUCCESS] Permanently deleted remote file '" + n + ".f'."));
        refresh_remote();
    }
    EXPECT_EQ(server_listing(base), before) << "something else in the folder changed";
    EXPECT_NE(rig.sshd.run_as_user("find / -xdev -name pwned 2>/dev/null | grep -q ."), 0)
        << "a name ran as a command";
    // The questions, as asked.
    bool asked_delete = false;
    for (const auto& seen : typist.seen)
        if (seen.title == "Confirm Permanent Delete") {
            asked_delete = true;
            EXPECT_TRUE(seen.text.startsWith("PERMANENTLY delete 2 remote item(s)?\n('"));
            EXPECT_TRUE(seen.text.endsWith("')\n\nThis action cannot be undone."));
        }
    EXPECT_TRUE(asked_delete);
}

TEST_F(FileOps, TwoFoldersDeletedPermanentlyAtOnce) {
    ASSERT_EQ(sh("mkdir -p \"one's\"/deep/er 'two two' stay && touch \"one's\"/deep/f 'two two'/g stay/h"), 0);
    refresh_remote();
    set_bin(false);
    select(remote(), {"one's", "two two"});
    typist.press(Qt::Key_Y);
    pick(remote(), at(remote(), "two two"), "Delete 2 item(s) Permanently");
    ASSERT_TRUE(wait_until([&] { return rig.app->loading_overlay() != nullptr; }));
    ASSERT_TRUE(settle());
    ASSERT_EQ(typist.seen.size(), 1u);
    EXPECT_EQ(typist.seen[0].title, "Confirm Permanent Delete");
    EXPECT_EQ(typist.seen[0].text,
              "PERMANENTLY delete 2 remote item(s)?\n('one's', 'two two')\n\nThis action cannot be undone.");
    EXPECT_TRUE(wait_for_output(*s, "\n[SUCCESS] Permanently deleted remote folder 'one's'."));
    EXPECT_TRUE(wait_for_output(*s, "\n[SUCCESS] Permanently deleted remote folder 'two two'."));
    EXPECT_FALSE(fs::exists(base + "/one's"));
    EXPECT_FALSE(fs::exists(base + "/two two"));
    EXPECT_TRUE(fs::exists(base + "/stay/h"));
    EXPECT_TRUE(wait_until([&] { return row_names(remote()) == std::vector<std::string>{"..", "stay"}; }));
}

// A refresh that lands while the menu is open (a folder removal that ends
// late, the refresh a second after a permanent delete) keeps the selection:
// the entry acts on the rows the menu was built for.
TEST_F(FileOps, RefreshWhileTheMenuIsOpenKeepsTheSelection) {
    ASSERT_EQ(sh("touch a b c && mkdir d"), 0);
    refresh_remote();
    set_bin(false);
    struct Case {
        std::vector<std::string> rows;  // selected, the last one right-clicked
        QString entry;
        std::function<void()> answer;
        std::vector<std::string> after;  // the server's folder afterwards
    };
    const std::vector<Case> cases = {
        {{"a", "d"}, "Delete 2 item(s) Permanently", [&] { typist.press(Qt::Key_Y); },
         {"b", "c"}},
        {{"c"}, "Rename", [&] { typist.type("c2"); }, {"b", "c2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        select(remote(), c.rows);
        QMenu* m = right_click(remote(), at(remote(), c.rows.back()));
        ASSERT_TRUE(m);
        refresh_remote();
        ASSERT_TRUE(m->isVisible());
        EXPECT_EQ(selected(remote()), c.rows);
        c.answer();
        choose(m, c.entry);
        ASSERT_TRUE(settle());
        std::string want = ".\n";
        for (const auto& n : c.after) want += "./" + n + "\n";
        EXPECT_TRUE(wait_until([&] { return server_listing(base) == want; })) << server_listing(base);
        refresh_remote();
    }
}

// A listing of another folder starts without a selection, even where names
// repeat, and a double click on ".." leaves nothing selected above.
TEST_F(FileOps, AnotherFolderStartsWithoutASelection) {
    ASSERT_EQ(sh("mkdir sub && touch b sub/b"), 0);
    refresh_remote();
    select(remote(), {"b"});
    go_remote(base + "/sub");
    EXPECT_EQ(selected(remote()), std::vector<std::string>{});
    const QPoint up = at(remote(), "..");
    QTest::mouseClick(remote()->viewport(), Qt::LeftButton, {}, up);
    QTest::mouseDClick(remote()->viewport(), Qt::LeftButton, {}, up);
    ASSERT_TRUE(wait_for_remote_path(*s, base));
    EXPECT_EQ(selected(remote()), std::vector<std::string>{});
    QMenu* m = right_click(remote(), empty_space(remote()));
    EXPECT_EQ(entries(m), (std::vector<std::string>{"New Folder...", "New File..."}));
    if (m) QTest::keyClick(m, Qt::Key_Escape);
}

// The later ends of a permanent delete (the one a second after it, a folder
// removal that ends late) leave alone the overlay of a request made once the
// delete's own overlay has gone.
TEST_F(FileOps, LateEndsOfADeleteLeaveALaterOverlay) {
    ASSERT_EQ(sh("mkdir taken"), 0);
    set_bin(false);
    // The later overlay has to be up within the delete's second; a machine too
    // busy for that gets another try.
    bool in_time = false;
    for (int attempt = 0; attempt < 5 && !in_time; ++attempt) {
        const std::string gone = "gone" + std::to_string(attempt);
        ASSERT_EQ(sh("touch " + gone), 0);
        refresh_remote();
        QElapsedTimer since_delete;
        since_delete.start();
        select(remote(), {gone});
        typist.press(Qt::Key_Y);
        pick(remote(), at(remote(), gone), "Delete 1 item(s) Permanently");
        ASSERT_TRUE(settle());  // the file's removal ended the delete's overlay
        // A folder under a name in use: its overlay stays while the warning
        // "Exists" is open, which is answered well after the delete's second.
        select(remote(), {});
        typist.type("taken");
        // Shared: the typist may still hold the answer after a failed wait.
        struct Looks {
            bool first = true, in_time = false, shown_at_answer = false;
        };
        auto looks = std::make_shared<Looks>();
        typist.press(Qt::Key_Return, [looks, since_delete, app = rig.app.get()] {
            if (looks->first) looks->in_time = since_delete.elapsed() < 900 && app->loading_overlay();
            looks->first = false;
            if (since_delete.elapsed() < 2500) return false;
            looks->shown_at_answer = app->loading_overlay() != nullptr;
            return true;
        });
        pick(remote(), empty_space(remote()), "New Folder...");
        ASSERT_TRUE(settle());
        ASSERT_FALSE(looks->first) << "no warning came";
        EXPECT_EQ(typist.seen.back().title, "Exists");
        EXPECT_TRUE(looks->shown_at_answer) << "the delete removed the overlay of the new folder";
        in_time = looks->in_time;
    }
    EXPECT_TRUE(in_time) << "the new folder's overlay never came up within the delete's second";
}

TEST_F(FileOps, RemoteItemsGoIntoTheBin) {
    ASSERT_EQ(sh("mkdir box && echo inner > box/in.txt && echo loose > loose.txt && touch other"), 0);
    refresh_remote();
    set_bin(true);
    select(remote(), {"box", "loose.txt"});
    typist.press(Qt::Key_Y);
    pick(remote(), at(remote(), "box"), "Move 2 item(s) to Recycle Bin");
    ASSERT_TRUE(settle());
    ASSERT_EQ(typist.seen.size(), 1u);
    EXPECT_EQ(typist.seen[0].title, "Confirm Delete");
    EXPECT_EQ(typist.seen[0].text, "Move 2 remote item(s) to local Recycle Bin?");
    EXPECT_TRUE(wait_for_output(*s, "\n[INFO] Moving remote item 'box' to Recycle Bin...\n[SUCCESS] Remote item 'box' moved to Recycle Bin."));
    EXPECT_TRUE(wait_for_output(*s, "\n[SUCCESS] Remote item 'loose.txt' moved to Recycle Bin."));
    EXPECT_FALSE(fs::exists(base + "/box"));
    EXPECT_FALSE(fs::exists(base + "/loose.txt"));
    EXPECT_TRUE(fs::exists(base + "/other"));
    RecycleBinManager* bin = rig.app->stores().recycle_bin_manager.get();
    std::map<std::string, std::string> in_bin;  // original path -> bin name
    for (const auto& [id, item] : bin->get_all_items()) in_bin[item->original_path] = item->bin_name;
    ASSERT_EQ(in_bin.size(), 2u);
    ASSERT_TRUE(in_bin.count(base + "/box"));
    std::ifstream inner(bin->bin_path() / in_bin[base + "/box"] / "in.txt");
    std::string text;
    std::getline(inner, text);
    EXPECT_EQ(text, "inner");
    EXPECT_TRUE(in_bin.count(base + "/loose.txt"));
    EXPECT_TRUE(wait_until([&] { return row_names(remote()) == std::vector<std::string>{"..", "other"}; }));
}

TEST_F(FileOps, ExistingNamesWarnOrAsk) {
    ASSERT_EQ(sh("echo data > taken && echo data > full.txt"), 0);
    refresh_remote();
    select(remote(), {});
    typist.type("taken");
    typist.press(Qt::Key_Return);
    pick(remote(), empty_space(remote()), "New Folder...");
    ASSERT_TRUE(settle());
    ASSERT_EQ(typist.seen.size(), 2u);
    EXPECT_EQ(typist.seen[1].title, "Exists");
    EXPECT_EQ(typist.seen[1].text, "An item named 'taken' already exists.\nPlease choose a different name.");
    EXPECT_TRUE(fs::is_regular_file(base + "/taken"));

    typist.type("full.txt");
    typist.press(Qt::Key_N);
    pick(remote(), empty_space(remote()), "New File...");
    ASSERT_TRUE(settle());
    ASSERT_EQ(typist.seen.size(), 4u);
    EXPECT_EQ(typist.seen[3].title, "Confirm Overwrite");
    EXPECT_EQ(typist.seen[3].text,
              "The file 'full.txt' already exists.\nDo you want to overwrite it with an empty file?");
    EXPECT_EQ(fs::file_size(base + "/full.txt"), 5u);
    typist.type("full.txt");
    typist.press(Qt::Key_Y);
    pick(remote(), empty_space(remote()), "New File...");
    ASSERT_TRUE(settle());
    EXPECT_EQ(fs::file_size(base + "/full.txt"), 0u);

    // Renaming onto a name in use fails and changes nothing.
    typist.type("taken");
    typist.press(Qt::Key_Return);
    pick(remote(), at(remote(), "full.txt"), "Rename");
    ASSERT_TRUE(settle());
    ASSERT_EQ(typist.seen.size(), 8u);
    EXPECT_EQ(typist.seen[7].title, "Error");
    // It names the file in the way and says why (the server itself says only "Failure").
    EXPECT_EQ(typist.seen[7].text.toStdString(),
              "Could not rename item: " + base + "/taken: File already exists");
    EXPECT_TRUE(fs::exists(base + "/full.txt"));
    EXPECT_EQ(fs::file_size(base + "/taken"), 5u);
}

TEST_F(FileOps, NamesThatLeaveTheFolderAreRefused) {
    ASSERT_EQ(sh("mkdir inner && touch file"), 0);
    refresh_remote();
    const std::string before = server_listing(fs::path(base).parent_path().string());
    struct Case {
        QString entry;
        std::string target;
        QString name;
    };
    const std::vector<Case> cases = {
        {"New Folder...", "", "inner/sub"}, {"New Folder...", "", "."}, {"New Folder...", "", ".."},
        {"New File...", "", "../up"},       {"New File...", "", "."},   {"Rename", "file", "inner/file"},
        {"Rename", "file", ".."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        typist.seen.clear();
        select(remote(), {});
        typist.type(c.name);
        typist.press(Qt::Key_Return);
        pick(remote(), c.target.empty() ? empty_space(remote()) : at(remote(), c.target), c.entry);
        ASSERT_TRUE(settle());
        ASSERT_EQ(typist.seen.size(), 2u);
        EXPECT_EQ(typist.seen[1].title, "Invalid Name");
        EXPECT_EQ(typist.seen[1].text, "A name cannot contain '/' or be '.' or '..'.");
    }
    EXPECT_EQ(server_listing(fs::path(base).parent_path().string()), before);
    // Cancelling the prompt does nothing either.
    typist.press(Qt::Key_Escape);
    pick(remote(), at(remote(), "file"), "Rename");
    ASSERT_TRUE(settle());
    EXPECT_EQ(server_listing(fs::path(base).parent_path().string()), before);
}

TEST_F(FileOps, LocalRenameAndDeleteKeepLinkTargets) {
    const fs::path dir = rig.home.path() / "work";
    const fs::path outside = rig.home.path() / "outside";
    fs::create_directories(dir / "tree" / "sub");
    fs::create_directories(outside);
    std::ofstream(outside / "precious") << "precious";
    std::ofstream(dir / "tree" / "sub" / "f") << "f";
    fs::create_directory_symlink(outside, dir / "tree" / "link");
    fs::create_directory_symlink(outside, dir / "linkrow");
    std::ofstream(dir / "a.txt") << "a";
    std::ofstream(dir / "b.txt") << "b";
    s->browser().set_local_path(dir);
    s->populate_local_treeview();

    // Rename, and a rename onto a name in use, which must not replace it.
    typist.type("c d.txt");
    pick(local(), at(local(), "a.txt"), "Rename");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(fs::exists(dir / "c d.txt"));
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    typist.type("b.txt");
    typist.press(Qt::Key_Return);
    pick(local(), at(local(), "c d.txt"), "Rename");
    ASSERT_TRUE(settle());
    ASSERT_EQ(typist.seen.size(), 3u);
    EXPECT_EQ(typist.seen[2].text, "Could not rename item: File exists");
    EXPECT_TRUE(fs::exists(dir / "c d.txt"));
    std::ifstream b(dir / "b.txt");
    std::string bt;
    b >> bt;
    EXPECT_EQ(bt, "b");

    // For good: the folder with a link inside, and a row that is a link.
    set_bin(false);
    typist.press(Qt::Key_Y);
    pick(local(), at(local(), "tree"), "Delete Permanently");
    ASSERT_TRUE(settle());
    EXPECT_EQ(typist.seen.back().title, "Confirm Permanent Delete");
    EXPECT_EQ(typist.seen.back().text, "PERMANENTLY delete 1 item(s)?\n\nThis action cannot be undone.");
    EXPECT_FALSE(fs::exists(dir / "tree"));
    typist.press(Qt::Key_Y);
    pick(local(), at(local(), "linkrow"), "Delete Permanently");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linkrow")));
    EXPECT_TRUE(fs::exists(outside / "precious"));

    // Into the bin.
    set_bin(true);
    fs::create_directories(dir / "binned");
    fs::create_directory_symlink(outside, dir / "binned" / "link");
    s->populate_local_treeview();
    typist.press(Qt::Key_Y);
    pick(local(), at(local(), "binned"), "Move to Recycle Bin");
    ASSERT_TRUE(settle());
    EXPECT_EQ(typist.seen.back().title, "Confirm Delete");
    EXPECT_EQ(typist.seen.back().text, "Move 1 item(s) to Recycle Bin?");
    EXPECT_FALSE(fs::exists(dir / "binned"));
    EXPECT_TRUE(fs::exists(outside / "precious"));
    bool found = false;
    for (const auto& [id, item] : rig.app->stores().recycle_bin_manager->get_all_items())
        found = found || item->original_path == (dir / "binned").string();
    EXPECT_TRUE(found);
    EXPECT_EQ(row_names(local()), (std::vector<std::string>{"..", "b.txt", "c d.txt"}));
}

// A link to a folder lists as a folder, but deleting or binning it takes
// the link alone: the folder behind it and what it holds stay, and the bin
// keeps a link.
TEST_F(FileOps, FolderLinksAreDeletedAndBinnedAsLinks) {
    ASSERT_EQ(sh("mkdir real && echo in > real/in.txt && ln -s real binned && ln -s real gone"), 0);
    refresh_remote();
    struct Case {
        const char* name;
        bool bin;
        const char* entry;
    };
    for (const Case& c : {Case{"binned", true, "Move 1 item(s) to Recycle Bin"},
                          Case{"gone", false, "Delete 1 item(s) Permanently"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(row(remote(), c.name));
        EXPECT_EQ(row(remote(), c.name)->text(2), QStringLiteral("Folder"));
        set_bin(c.bin);
        select(remote(), {c.name});
        typist.press(Qt::Key_Y);
        pick(remote(), at(remote(), c.name), QString::fromUtf8(c.entry));
        ASSERT_TRUE(settle());
        EXPECT_TRUE(wait_until([&] { return !row(remote(), c.name); })) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/" + c.name)));
        EXPECT_EQ(server_listing(base + "/real"), ".\n./in.txt\n");
    }
    RecycleBinManager* bin = rig.app->stores().recycle_bin_manager.get();
    ASSERT_EQ(bin->get_all_items().size(), 1u);
    const fs::path kept = bin->bin_path() / bin->get_all_items().begin()->second->bin_name;
    ASSERT_TRUE(fs::is_symlink(kept));
    EXPECT_EQ(fs::read_symlink(kept), "real");
}

}  // namespace
