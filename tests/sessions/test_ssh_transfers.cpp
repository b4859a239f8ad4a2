// Uploads and downloads of the SSH session against the real sshd, behind the
// real window's overlay: the dialogs answered with typed keys, every progress
// line as it was shown, the server's files checked afterwards, Cancel clicked.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <fstream>
#include <sstream>

#include "common/message_box.h"
#include "common/timing.h"
#include "core/ssh_browser_text.h"
#include "replace_cases.h"
#include "sessions/ssh/ssh_file_transfers.h"
#include "sessions/terminal_view.h"
#include "support/hostile_sftp.h"
#include "support/busy_recorder.h"
#include "support/timing_guard.h"
#include "test_ssh_session_support.h"

namespace fs = std::filesystem;
using ssh_browser::shell_quote;
using sshtest::output_text;
using sshtest::SessionRig;
using sshtest::wait_for_output;
using sshtest::wait_until;
using testsupport::HostileSftp;

namespace {

// The tests run as root on the build machines, where mode 000 does not stop
// a read. Without the two override capabilities the process reads files as
// their owner would. Capabilities are per thread: dropped before main, so
// every thread started later (the workers) is without them; the UI thread
// takes them back only to let the fixtures remove the server's files.
void set_dac_override(bool on) {
    // Another user is bound by the file modes already, so there is nothing to switch.
    if (geteuid() != 0) return;
    // Pid 0 means the calling thread. Version 3 of the interface passes two 32-bit blocks per set,
    // hence d[2]; both capabilities used here have numbers below 32 and so sit in d[0].
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) != 0) return;
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // Just the effective set changes. The permitted set keeps the bits, which is what lets a later
    // call raise them again. The mask with permitted matters because the kernel rejects the whole
    // capset if an effective bit is not permitted.
    if (on)
        d[0].effective |= bits & d[0].permitted;
    else
        d[0].effective &= ~bits;
    syscall(SYS_capset, &h, d);
}
// The comma expression exists for its side effect: the call runs during static initialisation,
// before main.
const bool dropped_at_start = (set_dac_override(false), true);

// The window's host, with every overlay report kept in order.
class RecordingWindowHost : public SessionHost {
  public:
    explicit RecordingWindowHost(std::shared_ptr<SessionHost> inner) : inner_(std::move(inner)) {}
    void status_changed(int id, const QString& t, const QString& c) override {
        inner_->status_changed(id, t, c);
    }
    void link_changed(int id, LinkState s, const QString& r) override { inner_->link_changed(id, s, r); }
    void reconnect_wanted(int id, std::optional<int> d) override { inner_->reconnect_wanted(id, d); }
    void solo_toggle_requested(int id) override { inner_->solo_toggle_requested(id); }
    QWidget* dialog_parent() const override { return inner_->dialog_parent(); }
    bool is_active_session(int id) const override { return inner_->is_active_session(id); }
    BusyToken begin_busy(const QString& text) override {
        return recorder_->begin(text, inner_->begin_busy(text));
    }
    void clear() { recorder_->clear(); }

  private:
    std::shared_ptr<testsupport::BusyRecorder> recorder_ = testsupport::BusyRecorder::make();

  public:
    std::vector<QString>& messages = recorder_->messages;
    std::vector<QString>& lines = recorder_->lines;
    std::vector<std::optional<double>>& fractions = recorder_->fractions;
    int& hidden = recorder_->ended;  // tokens ended

  private:
    std::shared_ptr<SessionHost> inner_;
};

// Runs fn once on the first shown modal dialog of type T (the caller is
// about to block in the dialog's own loop). The watcher ends with it, or
// when the caller deletes it.
template <class T>
QTimer* when_shown(std::function<void(T*)> fn) {
    // The timer deletes itself after it has fired, so a caller that keeps the pointer needs a
    // QPointer.
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn] {
        // The dialog's own event loop drives this poll. A modal widget of another type gives null
        // here and the watcher goes on waiting, so watchers for different dialog types can run
        // side by side.
        auto* d = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!d || !d->isVisible()) return;
        // Stopped before fn runs, because fn types and may process events. A timer still running
        // could fire again in the middle and call fn a second time.
        timer->stop();
        timer->deleteLater();
        fn(d);
    });
    timer->start();
    return timer;
}

void type_into(QLineEdit* e, const std::string& text) {
    // Selecting everything first makes the typed text replace the preset value. With an empty text
    // there is nothing to type, so Delete removes the selection instead.
    QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
    if (text.empty())
        QTest::keyClick(e, Qt::Key_Delete);
    else
        QTest::keyClicks(e, QString::fromStdString(text));
    // A path typed into a chooser opens its completion list: Escape closes
    // it, as a user does, so Return reaches the dialog.
    if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
    QTest::keyClick(e, Qt::Key_Return);
}

// A missing or unreadable file gives an empty string, just like an empty file. Where that
// difference matters, check existence separately.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates missing parent folders and overwrites an existing file. The temporary stream is closed
// at the end of its statement, so the data is on disk when this returns.
void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// The setup is in open() rather than SetUp() so that a test can choose the sftp subsystem. Tests
// wrap the call in ASSERT_NO_FATAL_FAILURE, since a failed ASSERT inside a helper leaves just the
// helper, not the test.
class Transfers : public ::testing::Test {
  protected:
    void open(const std::string& sftp_subsystem = "internal-sftp") {
        rig = std::make_unique<SessionRig>(sftp_subsystem);
        rig->app->resize(1200, 800);
        rig->app->show();
        // The recorder wraps the window's own host and has to be in place before rig->open()
        // creates the session that reports to it.
        host = std::make_shared<RecordingWindowHost>(rig->app->session_context(1, nullptr, {}).host);
        rig->host_override = host;
        s = rig->open();
        ASSERT_TRUE(s);
        base = rig->sshd.user_dir().string();
        // The remote pane starts in the test's folder on the server.
        s->browser().set_login_folder(base);
        s->populate_remote_treeview();
        // The listing arrives asynchronously, so the test may not go on until the pane shows this
        // folder.
        ASSERT_TRUE(sshtest::wait_for_remote_path(*s, base));
        local = rig->home.path() / "local";
        fs::create_directories(local);
        dialogs::set_test_mode(false);  // the real dialogs, typed into
    }
    void TearDown() override {
        // The dialog mode is global and open() switched it, so it is restored for whatever test
        // runs next. The session goes before the rig that made it.
        dialogs::set_test_mode(true);
        s.reset();
        set_dac_override(true);
        rig.reset();
        // New threads inherit the capabilities of the thread that starts them, so the override
        // must be off again before the next test starts its workers.
        set_dac_override(false);
    }
    // Clicks "Upload...", answers the type question with answer and lets
    // choose handle the chooser that follows (if any).
    // The choosers run inside the click: when it returns, they are closed.
    void upload(const std::string& answer, std::function<void(QFileDialog*)> choose) {
        host->clear();
        // The watchers must be armed before the click, because the click blocks inside the dialogs
        // until they are answered.
        when_shown<QInputDialog>([answer](QInputDialog* d) {
            EXPECT_EQ(d->windowTitle(), "Upload Type");
            EXPECT_EQ(d->labelText(), "Upload 'file' or 'folder'?");
            EXPECT_EQ(d->textValue(), "file");
            type_into(d->findChild<QLineEdit*>(), answer);
        });
        // If the chooser came, its watcher deletes itself, and once that has happened this pointer
        // is null and the delete below does nothing. If none came, the live watcher must go, or it
        // would answer the chooser of a later upload.
        QPointer<QTimer> chooser_watch;
        if (choose) chooser_watch = when_shown<QFileDialog>(choose);
        QTest::mouseClick(s->browser().upload_button(), Qt::LeftButton);
        delete chooser_watch.data();  // no chooser came
    }
    // Waits for the overlay to go and for the terminal's last awaited line.
    void wait_done(const std::string& last_line) {
        // Both conditions are needed: the overlay is also absent before the transfer has shown it,
        // and the count alone does not tell that the window has removed it.
        EXPECT_TRUE(wait_until([&] { return host->hidden > 0 && !rig->app->loading_overlay(); },
                               60000));
        // The terminal text can arrive after the overlay has gone, so it gets its own wait.
        EXPECT_TRUE(wait_for_output(*s, last_line, 20000)) << output_text(*s);
    }
    bool on_server(const std::string& rel) {
        return rig->sshd.run_as_user("test -e " + shell_quote(base + "/" + rel)) == 0;
    }
    // A transfer writes beside its target under a temporary name and puts
    // the file in place only when it is whole.
    static bool partial_in(const fs::path& folder, const std::string& name) {
        // With the error code a missing folder gives an empty iteration, and so false, instead of
        // an exception.
        std::error_code ec;
        // rfind with position 0 is a "starts with" test: for huge.bin it matches names beginning
        // with ".huge.bin.tovarin-part-", whatever follows.
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().rfind("." + name + ".tovarin-part-", 0) == 0) return true;
        return false;
    }
    // The server's folder is on this machine, so the file is read directly and not through the
    // session being tested.
    std::string server_file(const std::string& rel) { return read_file(fs::path(base) / rel); }
    void select_remote(const std::string& name) {
        QTreeWidget* tree = s->browser().remote_tree();
        QTreeWidgetItem* row = nullptr;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (SshRemoteBrowser::tree_row_name(tree->topLevelItem(i)) == name)
                row = tree->topLevelItem(i);
        ASSERT_TRUE(row) << name;
        // A row outside the visible part has its rectangle outside the viewport, where the click
        // would miss it.
        tree->scrollToItem(row);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(row).center());
        // The download works on the tree's selection, so the test makes sure that exactly the
        // wanted row is selected.
        ASSERT_EQ(tree->selectedItems().size(), 1);
        ASSERT_EQ(tree->selectedItems().front(), row);
    }
    void refresh_remote() {
        // Files made through run_as_user bypass the session, so the pane has to list the folder
        // again before they can be selected.
        s->populate_remote_treeview();
        ASSERT_TRUE(sshtest::wait_for_remote_path(*s, base));
    }

    std::unique_ptr<SessionRig> rig;
    std::shared_ptr<RecordingWindowHost> host;
    std::shared_ptr<SSHSession> s;
    // Absolute path of the test's folder on the server; the relative names given to on_server and
    // server_file are joined to it.
    std::string base;
    fs::path local;
};

// Types text into the chooser's name field and clicks its default button
// ("Open", "Choose"), as a user does.
void type_into_chooser(QFileDialog* d, const std::string& text) {
    // This is the object name inside Qt's own file dialog. A native platform dialog has no such
    // child, and the test would stop here.
    auto* e = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(e);
    // The dialog is the active window with the field focused, as for a user
    // (the completion's selection follows the text only in a focused field).
    d->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(d));
    e->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(e->hasFocus());
    QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(e, QString::fromStdString(text));
    if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
    // The completer may add to typed text. Accepting a changed name would choose something else,
    // so the field is compared first.
    ASSERT_EQ(e->text().toStdString(), text);
    QPushButton* accept = nullptr;
    // Found by its default flag because its label depends on the dialog's mode.
    for (QPushButton* b : d->findChildren<QPushButton*>())
        if (b->isDefault() && b->isVisible()) accept = b;
    ASSERT_TRUE(accept);
    QTest::mouseClick(accept, Qt::LeftButton);
}

void choose_files(QFileDialog* d, const fs::path& dir, const std::vector<std::string>& names) {
    EXPECT_EQ(d->windowTitle(), "Select files to upload");
    EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFiles);
    // In the mode for existing files, accepting a folder name moves the dialog into that folder
    // and leaves it open. The bare names typed next are then resolved there.
    ASSERT_NO_FATAL_FAILURE(type_into_chooser(d, dir.string()));
    ASSERT_EQ(d->directory().absolutePath().toStdString(), dir.string());
    std::string typed;
    // Several files go into the one field as quoted names, for example "a.txt" "b.txt", with a
    // space after each.
    for (const auto& n : names) typed += "\"" + n + "\" ";
    type_into_chooser(d, typed);
}

void choose_folder(QFileDialog* d, const fs::path& dir) {
    EXPECT_EQ(d->windowTitle(), "Select folder to upload");
    // Here the folder itself is the answer, so one entry closes the dialog, unlike in
    // choose_files.
    type_into_chooser(d, dir.string());
}

TEST_F(Transfers, ThreeFilesWithTheSecondUnreadableReachAHundredPercent) {
    ASSERT_NO_FATAL_FAILURE(open());
    write_file(local / "a.txt", std::string(3000, 'a'));
    write_file(local / "b.txt", std::string(2000, 'b'));
    write_file(local / "c.txt", std::string(1000, 'c'));
    fs::permissions(local / "b.txt", fs::perms::none);
    // If the process could still read the file, its upload would succeed and the error path would
    // not be tested.
    ASSERT_FALSE(std::ifstream(local / "b.txt")) << "the file must be unreadable";
    upload("file", [&](QFileDialog* d) { choose_files(d, local, {"a.txt", "b.txt", "c.txt"}); });
    wait_done("\n[SUCCESS] Upload complete: c.txt");

    const std::string out = output_text(*s);
    // Finds the first occurrence. The leading line break in the searched texts ties a match to the
    // start of a terminal line.
    const auto at = [&](const std::string& t) { return out.find(t); };
    const std::vector<std::string> order = {"\n[INFO] Starting upload: a.txt...",
                                            "\n[SUCCESS] Upload complete: a.txt",
                                            "\n[INFO] Starting upload: b.txt...",
                                            "\n[ERROR] Upload failed for b.txt: ",
                                            "\n[INFO] Starting upload: c.txt...",
                                            "\n[SUCCESS] Upload complete: c.txt"};
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_NE(at(order[i]), std::string::npos) << order[i] << "\n" << out;
        // Strictly rising positions show that one file is finished before the next one starts. The
        // first entry has no predecessor to compare with.
        if (i) {
            EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
        }
    }
    EXPECT_EQ(out.find("Upload complete: b.txt"), std::string::npos);
    EXPECT_EQ(host->messages,
              (std::vector<QString>{"Preparing to upload 3 file(s)...", "Uploading file 1/3: a.txt",
                                    "Uploading file 2/3: b.txt", "Uploading file 3/3: c.txt"}));
    ASSERT_FALSE(host->lines.empty());
    // 3000 + 2000 + 1000 = 6000 bytes, and 6000 / 1024 = 5.86 KB. The 2000 bytes of b.txt are in
    // the total although they were not sent, so a failed file has to count as dealt with or the
    // bar would stop short.
    EXPECT_TRUE(host->lines.back().startsWith("5.86 KB / 5.86 KB (100.0%) | "))
        << host->lines.back().toStdString();
    ASSERT_FALSE(host->fractions.empty());
    EXPECT_EQ(host->fractions.back(), std::optional<double>(1.0)) << "the bar reaches its end";
    EXPECT_EQ(server_file("a.txt"), std::string(3000, 'a'));
    EXPECT_EQ(server_file("c.txt"), std::string(1000, 'c'));
    EXPECT_FALSE(on_server("b.txt"));
    // The remote pane shows the new files.
    EXPECT_TRUE(wait_until([&] {
        // The pane is listed again asynchronously, so the row may appear some time after the
        // upload's last line.
        const auto rows = sshtest::row_names(s->browser().remote_tree());
        return std::find(rows.begin(), rows.end(), "c.txt") != rows.end();
    }));
}

TEST_F(Transfers, EmptyFilesShowAHundredPercentOnEveryLine) {
    ASSERT_NO_FATAL_FAILURE(open());
    write_file(local / "e1", "");
    write_file(local / "e2", "");
    // The total is 0 bytes, so no percentage can be computed by division. For files known to be
    // empty 100% is expected, unlike the unknown size in the download test below, which shows
    // 0.0%.
    upload("File", [&](QFileDialog* d) { choose_files(d, local, {"e1", "e2"}); });
    wait_done("\n[SUCCESS] Upload complete: e2");
    ASSERT_EQ(host->lines.size(), 2u) << "one final line per file";
    for (const QString& l : host->lines) EXPECT_EQ(l, "0 B / 0 B (100.0%) | 0 B/s");
    EXPECT_TRUE(on_server("e1"));
    EXPECT_TRUE(on_server("e2"));
}

TEST_F(Transfers, TheUploadTypeAnswerPicksTheChooser) {
    ASSERT_NO_FATAL_FAILURE(open());
    struct Case {
        std::string answer;
        QString chooser;  // empty: none comes
    };
    // The answer is matched without regard to case but must be the whole word: "files" and an
    // empty answer open no chooser.
    for (const Case& c : std::vector<Case>{{"folder", "Select folder to upload"},
                                           {"FOLDER", "Select folder to upload"},
                                           {"FiLe", "Select files to upload"},
                                           {"files", ""},
                                           {"", ""}}) {
        SCOPED_TRACE(c.answer);
        QString seen;
        upload(c.answer, [&](QFileDialog* d) {
            // Stays empty if no chooser comes, which is what the last two cases expect. Escape
            // then closes the chooser without a choice, so no transfer may start and the overlay
            // stays away.
            seen = d->windowTitle();
            QTest::keyClick(d, Qt::Key_Escape);
        });
        EXPECT_EQ(seen, c.chooser);
        EXPECT_FALSE(rig->app->loading_overlay());
        EXPECT_TRUE(host->messages.empty());
    }
}

// A file that went away after it was chosen: reported like an unreadable one,
// the others still go.
TEST_F(Transfers, AFileGoneBeforeItsSizeIsReadIsReportedAndSkipped) {
    ASSERT_NO_FATAL_FAILURE(open());
    write_file(local / "here.txt", std::string(10, 'h'));
    host->clear();
    // Called directly because the chooser accepts just files that exist. For the same reason the
    // recorder is cleared by hand above, which upload() does otherwise.
    s->transfers().start_file_uploads({local / "gone.txt", local / "here.txt"});
    wait_done("\n[SUCCESS] Upload complete: here.txt");
    EXPECT_NE(output_text(*s).find("\n[ERROR] Upload failed for gone.txt: "), std::string::npos);
    EXPECT_EQ(server_file("here.txt"), std::string(10, 'h'));
    EXPECT_FALSE(on_server("gone.txt"));
    ASSERT_FALSE(host->lines.empty());
    // The missing file has no size to add, so the total is the 10 bytes of here.txt alone.
    EXPECT_TRUE(host->lines.back().startsWith("10.0 B / 10.0 B (100.0%) | "))
        << host->lines.back().toStdString();
}

TEST_F(Transfers, AFolderMergesIntoTheRemoteOneAndNoLinkLeadsOut) {
    ASSERT_NO_FATAL_FAILURE(open());
    const fs::path up = local / "up";
    write_file(up / "x.txt", "xx");
    write_file(up / "sub" / "y.txt", "yyy");
    write_file(up / "sub" / "deeper" / "z.txt", "zzzz");
    write_file(local / "secret.txt", "outside");
    // Link targets are resolved from the link's own folder: this one leads from up to
    // local/secret.txt, and ".." inside sub leads back to up, which would recurse without end if
    // followed.
    fs::create_symlink("../secret.txt", up / "out");         // a file outside
    fs::create_symlink("x.txt", up / "in");                  // a file inside
    fs::create_symlink("..", up / "sub" / "loop");           // a folder loop
    fs::create_symlink(local, up / "sub" / "away");          // a folder outside
    ASSERT_EQ(mkfifo((up / "pipe").c_str(), 0600), 0);      // would wait for a writer
    // The server already has the folder with two files: old.txt has no local counterpart and must
    // survive, while x.txt must change from "x" to "xx".
    ASSERT_EQ(rig->sshd.run_as_user("mkdir -p " + shell_quote(base + "/up/sub") + " && echo old > " +
                                    shell_quote(base + "/up/sub/old.txt") + " && echo x > " +
                                    shell_quote(base + "/up/x.txt")),
              0);
    upload("folder", [&](QFileDialog* d) { choose_folder(d, up); });
    wait_done("\n[SUCCESS] Folder upload complete: up");
    const std::string out = output_text(*s);
    EXPECT_NE(out.find("\n[INFO] Starting folder upload: up..."), std::string::npos) << out;
    // The entries left out are skipped quietly and not reported as failures.
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
    EXPECT_EQ(server_file("up/x.txt"), "xx");
    // A link that stays inside the folder is uploaded with its target's content under the link's
    // own name.
    EXPECT_EQ(server_file("up/in"), "xx");
    EXPECT_EQ(server_file("up/sub/y.txt"), "yyy");
    EXPECT_EQ(server_file("up/sub/deeper/z.txt"), "zzzz");
    EXPECT_EQ(server_file("up/sub/old.txt"), "old\n") << "the merge keeps what was there";
    for (const char* gone : {"up/out", "up/pipe", "up/sub/loop", "up/sub/away"})
        EXPECT_FALSE(on_server(gone)) << gone;
    EXPECT_EQ(host->messages.front(), "Uploading folder 'up'...");
    // Four files count: x.txt, in, sub/y.txt and sub/deeper/z.txt. Names are shown relative to the
    // chosen folder.
    EXPECT_EQ(host->messages.back(), "Uploading file 4/4: sub/deeper/z.txt");
    ASSERT_FALSE(host->lines.empty());
    // 2 + 2 + 3 + 4 bytes over the whole folder.
    EXPECT_TRUE(host->lines.back().startsWith("11.0 B / 11.0 B (100.0%) | "))
        << host->lines.back().toStdString();
}

TEST_F(Transfers, ADownloadReplacesTheLocalFile) {
    ASSERT_NO_FATAL_FAILURE(open());
    // 3145728 bytes are 3 * 1024 * 1024, the "3.0 MB" expected below. With random content, a lost
    // or misplaced block shows up in the comparison.
    ASSERT_EQ(rig->sshd.run_as_user("head -c 3145728 /dev/urandom > " +
                                    shell_quote(base + "/big.bin")),
              0);
    const fs::path target = fs::path(s->download_dir()) / "big.bin";
    // An older, much shorter file is already at the target; none of it may remain.
    write_file(target, "old content");
    refresh_remote();
    ASSERT_NO_FATAL_FAILURE(select_remote("big.bin"));
    host->clear();
    s->transfers().download_selected_file();
    wait_done("\n[SUCCESS] Download complete: big.bin\n          Saved to: " + target.string());
    EXPECT_EQ(read_file(target), server_file("big.bin"));
    EXPECT_EQ(host->messages.front(), "Downloading big.bin...");
    ASSERT_FALSE(host->lines.empty());
    EXPECT_TRUE(host->lines.back().startsWith("3.0 MB / 3.0 MB (100.0%) | "))
        << host->lines.back().toStdString();
    EXPECT_EQ(host->fractions.back(), std::optional<double>(1.0));
    EXPECT_NE(output_text(*s).find("\n[INFO] Starting download: big.bin..."), std::string::npos);
}

// A server that refuses the stat request: the size query fails, the
// download itself (open, read) still works.
TEST_F(Transfers, ADownloadWhoseSizeCannotBeQueriedShowsZeroBytes) {
    ASSERT_NO_FATAL_FAILURE(open("internal-sftp -P stat"));
    // 2000000 / 1048576 = 1.91, the received amount expected in the last line.
    ASSERT_EQ(rig->sshd.run_as_user("head -c 2000000 /dev/urandom > " +
                                    shell_quote(base + "/nosize.bin")),
              0);
    refresh_remote();
    ASSERT_NO_FATAL_FAILURE(select_remote("nosize.bin"));
    host->clear();
    s->transfers().download_selected_file();
    const fs::path target = fs::path(s->download_dir()) / "nosize.bin";
    wait_done("\n[SUCCESS] Download complete: nosize.bin");
    EXPECT_EQ(read_file(target), server_file("nosize.bin"));
    ASSERT_FALSE(host->lines.empty());
    // With an unknown size the total stays at 0 B and the percentage at 0.0% throughout, even once
    // the data is complete.
    for (const QString& l : host->lines)
        EXPECT_TRUE(l.contains(" / 0 B (0.0%) | ")) << l.toStdString();
    EXPECT_TRUE(host->lines.back().startsWith("1.91 MB / 0 B (0.0%) | "))
        << host->lines.back().toStdString();
}

TEST_F(Transfers, AnUploadOverAnExistingFileKeepsItsOwnerModeAndLinks) {
    ASSERT_NO_FATAL_FAILURE(open());
    for (const replace_cases::Case& c : replace_cases::cases()) {
        SCOPED_TRACE(c.name);
        const auto before =
            replace_cases::set_up(rig->sshd, c, "old content, longer than the new\n");
        const fs::path remote = replace_cases::path_of(rig->sshd, c);
        s->browser().set_login_folder(remote.parent_path().string());
        s->populate_remote_treeview();
        ASSERT_TRUE(sshtest::wait_for_remote_path(*s, remote.parent_path().string()));
        write_file(local / c.file, "uploaded");
        upload("file", [&](QFileDialog* d) { choose_files(d, local, {c.file}); });
        wait_done("\n[SUCCESS] Upload complete: " + c.file);
        replace_cases::expect_kept(rig->sshd, c, before, "uploaded");
        replace_cases::tear_down(rig->sshd, c);
    }
    EXPECT_EQ(output_text(*s).find("[ERROR]"), std::string::npos) << output_text(*s);
}

// A refused upload names the file and says why, where the server's own
// status is only "Failure" or the file was being written in place.
TEST_F(Transfers, ARefusedUploadNamesTheFileAndTheReason) {
    ASSERT_NO_FATAL_FAILURE(open());
    const replace_cases::Case root_file{"root's file", "etc-ro", "ro.conf", 0644,
                                        true,          false,    true,      true};
    replace_cases::set_up(rig->sshd, root_file, "kept\n");
    const fs::path ro = replace_cases::path_of(rig->sshd, root_file);
    ASSERT_EQ(::chown(ro.c_str(), 0, 0), 0);
    ASSERT_EQ(rig->sshd.run_as_user("mkdir " + shell_quote(base + "/A")), 0);
    struct Row {
        std::string folder;
        std::string name;
        std::string error;
    };
    const std::vector<Row> rows = {
        {base, "A", base + "/A: a folder of that name already exists"},
        {ro.parent_path().string(), "ro.conf",
         ro.string() + ": Permission denied (nothing was written: the file is as it was)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        s->browser().set_login_folder(row.folder);
        s->populate_remote_treeview();
        ASSERT_TRUE(sshtest::wait_for_remote_path(*s, row.folder));
        write_file(local / row.name, "uploaded");
        upload("file", [&](QFileDialog* d) { choose_files(d, local, {row.name}); });
        wait_done("\n[ERROR] Upload failed for " + row.name + ": " + row.error);
    }
    EXPECT_TRUE(fs::is_directory(base + "/A"));
    EXPECT_EQ(replace_cases::server_text(rig->sshd, ro), "kept\n");
    for (const auto& e : fs::directory_iterator(base))
        EXPECT_EQ(e.path().filename().string().find(".tovarin"), std::string::npos);
    replace_cases::tear_down(rig->sshd, root_file);
}

TEST_F(Transfers, CancelStopsAnUploadAndRemovesItsPartialFile) {
    ASSERT_NO_FATAL_FAILURE(open());
    // Sparse: quick to read, long enough to send that Cancel comes first.
    write_file(local / "huge.bin", "");
    fs::resize_file(local / "huge.bin", 1ull << 30);
    write_file(local / "after.txt", "after");
    write_file(local / "first.txt", "first");
    upload("file", [&](QFileDialog* d) {
        choose_files(d, local, {"first.txt", "huge.bin", "after.txt"});
    });
    ASSERT_TRUE(wait_until([&] { return host->messages.size() >= 3 && !host->lines.empty() &&
                                        host->lines.back().contains(" MB /"); }, 30000));
    EXPECT_TRUE(partial_in(base, "huge.bin")) << "a partial file is on the server";
    EXPECT_FALSE(on_server("huge.bin"));
    QProgressBar* bar = rig->app->overlay().progress_bar();
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->isVisible());
    QPushButton* cancel = rig->app->overlay().cancel_button();
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->isVisible());
    QTest::mouseClick(cancel, Qt::LeftButton);
    wait_done("\n[INFO] Upload cancelled: huge.bin");
    const std::string out = output_text(*s);
    EXPECT_NE(out.find("\n[SUCCESS] Upload complete: first.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting upload: after.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
    EXPECT_TRUE(on_server("first.txt")) << "files already done stay";
    EXPECT_FALSE(on_server("huge.bin"));
    EXPECT_FALSE(partial_in(base, "huge.bin"));
    EXPECT_FALSE(on_server("after.txt"));
    EXPECT_FALSE(rig->app->loading_overlay());
}

// A file that only an in-place write keeps (a hard link) cannot be left as
// it was by a cancel: the terminal says what it holds, and it stays.
TEST_F(Transfers, CancellingAnInPlaceUploadSaysWhatTheFileHolds) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(rig->sshd.run_as_user("cd " + shell_quote(base) +
                                    " && printf old > huge.bin && ln huge.bin huge.link"),
              0);
    refresh_remote();
    write_file(local / "huge.bin", "");
    fs::resize_file(local / "huge.bin", 1ull << 30);
    upload("file", [&](QFileDialog* d) { choose_files(d, local, {"huge.bin"}); });
    ASSERT_TRUE(wait_until(
        [&] { return !host->lines.empty() && host->lines.back().contains(" MB /"); }, 30000));
    QTest::mouseClick(rig->app->overlay().cancel_button(), Qt::LeftButton);
    wait_done("\n[INFO] Upload cancelled: huge.bin; " + base +
              "/huge.bin (the file was written in place and is now incomplete: only the first ");
    EXPECT_NE(output_text(*s).find(" of 1073741824 bytes of the new content are in it)"),
              std::string::npos)
        << output_text(*s);
    struct stat st {};
    ASSERT_EQ(::stat((base + "/huge.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "the file stays, links and all";
    EXPECT_FALSE(partial_in(base, "huge.bin"));
}

TEST_F(Transfers, CancelStopsADownloadAndRemovesTheLocalFile) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(rig->sshd.run_as_user("truncate -s 1G " + shell_quote(base + "/huge.bin")), 0);
    refresh_remote();
    ASSERT_NO_FATAL_FAILURE(select_remote("huge.bin"));
    host->clear();
    s->transfers().download_selected_file();
    const fs::path target = fs::path(s->download_dir()) / "huge.bin";
    ASSERT_TRUE(wait_until([&] { return !host->lines.empty(); }, 30000));
    EXPECT_TRUE(partial_in(target.parent_path(), "huge.bin"));
    QPushButton* cancel = rig->app->overlay().cancel_button();
    ASSERT_TRUE(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    wait_done("\n[INFO] Download cancelled: huge.bin");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(partial_in(target.parent_path(), "huge.bin"));
    EXPECT_EQ(output_text(*s).find("[ERROR]"), std::string::npos);
    EXPECT_FALSE(rig->app->loading_overlay());
}

// A server whose SFTP answers stop coming (or carry ids no request has), or
// that stops answering altogether (its processes stopped): Cancel clicked on
// the overlay ends the transfer within a second, or the clear error comes at
// once; the older file of the name is kept; the session's next transfer
// works and the window is alive.
TEST_F(Transfers, AServerThatKeepsOrMangledItsAnswersNeverHoldsTheSession) {
    struct Row {
        const char* name;
        bool upload;
        const char* op;  // null: the whole server is frozen instead
        const char* mode;
        const char* outcome;  // the line that ends it
    };
    const Row rows[] = {
        {"download, answers kept", false, "READ", "drop", "\n[INFO] Download cancelled: big.bin"},
        {"upload, answers kept", true, "WRITE", "drop", "\n[INFO] Upload cancelled: big.bin"},
        {"download, wrong ids", false, "READ", "wrong-id",
         "big.bin: SFTP protocol error: an answer to no request"},
        {"download, server frozen", false, nullptr, "drop", "\n[INFO] Download cancelled: big.bin"},
        {"upload, server frozen", true, nullptr, "drop", "\n[INFO] Upload cancelled: big.bin"},
    };
    testsupport::TimingGuard timing_guard;
    // Only Cancel may end the kept answers' wait here.
    timing().sftp_request_timeout_s = 600;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool frozen = row.op == nullptr;
        testsupport::HostileSftpScript server({}, frozen
                                                      ? std::optional<HostileSftp::Replies>()
                                                      : HostileSftp::Replies{row.op, 2, row.mode});
        if (rig) TearDown();
        ASSERT_NO_FATAL_FAILURE(open(frozen ? std::string("internal-sftp") : server.subsystem()));
        ASSERT_EQ(rig->sshd.run_as_user("head -c 4194304 /dev/urandom > " +
                                        shell_quote(base + "/big.bin") + " && printf small > " +
                                        shell_quote(base + "/small.txt")),
                  0);
        const std::string older = server_file("big.bin");
        // Against a frozen server: large enough to be under way when it stops.
        write_file(local / "big.bin", frozen ? std::string() : std::string(4u << 20, 'b'));
        if (frozen) fs::resize_file(local / "big.bin", 1ull << 30);
        if (frozen && !row.upload) {
            ASSERT_EQ(rig->sshd.run_as_user("truncate -s 1G " + shell_quote(base + "/big.bin")), 0);
        }
        write_file(local / "small.txt", "small up");
        refresh_remote();
        if (row.upload) {
            upload("file", [&](QFileDialog* d) { choose_files(d, local, {"big.bin"}); });
        } else {
            ASSERT_NO_FATAL_FAILURE(select_remote("big.bin"));
            host->clear();
            s->transfers().download_selected_file();
        }
        if (std::string(row.mode) == "drop") {
            // Stuck: a progress line is up and the transfer goes no further.
            ASSERT_TRUE(wait_until([&] { return !host->lines.empty(); }, 30000));
            if (frozen) rig->sshd.freeze();
            QTest::qWait(1000);
            ASSERT_TRUE(rig->app->loading_overlay()) << "still under way";
            QPushButton* cancel = rig->app->overlay().cancel_button();
            ASSERT_TRUE(cancel);
            const auto clicked = std::chrono::steady_clock::now();
            QTest::mouseClick(cancel, Qt::LeftButton);
            EXPECT_TRUE(wait_until([&] { return !rig->app->loading_overlay(); }, 3000));
            EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(3));
            if (frozen) rig->sshd.thaw();
        }
        wait_done(row.outcome);
        EXPECT_FALSE(partial_in(fs::path(s->download_dir()), "big.bin"));
        // What the cancel could not remove at once goes once the server answers again.
        EXPECT_TRUE(wait_until([&] { return !partial_in(base, "big.bin"); }, 20000));
        if (row.upload) {
            EXPECT_EQ(server_file("big.bin"), older) << "the older file is kept";
        }

        // The next transfer of the session (one request's worth) works.
        if (row.upload) {
            upload("file", [&](QFileDialog* d) { choose_files(d, local, {"small.txt"}); });
            wait_done("\n[SUCCESS] Upload complete: small.txt");
            EXPECT_EQ(server_file("small.txt"), "small up");
        } else {
            ASSERT_NO_FATAL_FAILURE(select_remote("small.txt"));
            host->clear();
            s->transfers().download_selected_file();
            wait_done("\n[SUCCESS] Download complete: small.txt");
            EXPECT_EQ(read_file(fs::path(s->download_dir()) / "small.txt"), "small");
        }
        // The shell still answers what is typed.
        sshtest::type_command(*s, "echo alive-$((6*7))");
        EXPECT_TRUE(wait_for_output(*s, "alive-42"));
    }
}

TEST_F(Transfers, WithoutAChannelTheUploadWarnsAndTheDownloadDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(open());
    s->disconnect_ssh();
    // In test mode the warning is recorded instead of shown. A real modal box would block the
    // click below, as no watcher is armed to close it.
    dialogs::set_test_mode(true);
    // Throws away questions recorded earlier, so that the count below covers this click alone.
    dialogs::take_asked();
    QTest::mouseClick(s->browser().upload_button(), Qt::LeftButton);
    const auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front().title, "Not Connected");
    EXPECT_EQ(asked.front().text, "Please connect to a server first.");
    // Unlike the upload, this returns without a warning when there is no channel.
    s->transfers().download_selected_file();
    EXPECT_FALSE(rig->app->loading_overlay());
    // The recorder was not cleared in this test, so this covers everything since open().
    EXPECT_TRUE(host->messages.empty());
}

}  // namespace
