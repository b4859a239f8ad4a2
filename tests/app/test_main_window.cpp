// Start-up, the control bar, the clock, the loading overlay and the exit step.
#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/availability.h"
#include "common/message_box.h"
#include "main_window_fixture.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "storage/atomic_file.h"
#include "storage/crypto_manager.h"
#include "support/process.h"
#include "storage/session_state_manager.h"

namespace {

// Keeps the order of the records, so a comparison with a literal vector checks the stored order as
// well as the labels.
std::vector<std::string> labels_of(const std::vector<ConnectionDetails>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(detail_text(r, "label"));
    return out;
}

// Reads the list back through a new CryptoManager and SessionStateManager on the same home, so the
// result comes from disk and not from the window's own stores. That is why it also works once the
// window is gone.
std::vector<ConnectionDetails> saved_sessions(const std::filesystem::path& home) {
    CryptoManager crypto(home);
    return SessionStateManager(crypto, home).load_sessions();
}

// Counts over the whole application instead of asking the window, so a second overlay put up
// beside the first would show as 2.
int overlays() {
    int n = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "loading_overlay" && top->isVisible()) ++n;
    return n;
}

// Sets an environment variable for the scope of the object.
class ScopedEnv {
  public:
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not outlive that call. The name is kept as a bare pointer and must outlive the object; the
    // string literals used here do.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was unset before is removed again rather than set to "", because getenv
    // tells the two apart.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    // Empty when the variable was not set; holds "" when it was set to nothing.
    std::optional<std::string> old_;
};

}  // namespace

TEST_F(MainWindowTest, ControlBarAndSidebarHoldTheirWidgetsInOrder) {
    const std::vector<std::string> order = {
        "Add New Connection", "Head-Command",  "Command History", "Help",
        "Error Log",          "Server Health", "View Bin",        "Settings"};
    // Starting at -1 lets the first button sit at x = 0 and still pass the "further right" check.
    int last_x = -1;
    for (const std::string& text : order) {
        QPushButton* b = w->control_button(text);
        ASSERT_TRUE(b) << text;
        EXPECT_EQ(b->text().toStdString(), text);
        // A widget's own x() is relative to its direct parent, so positions are mapped into the
        // bar's frame before they are compared.
        const int x = b->mapTo(w->control_bar().frame(), QPoint(0, 0)).x();
        EXPECT_GT(x, last_x) << text;
        last_x = x;
    }
    // After the loop last_x is the position of "Settings", so the clock has to come to the right
    // of the whole row of buttons.
    EXPECT_GT(w->time_label()->mapTo(w->control_bar().frame(), QPoint(0, 0)).x(), last_x);
    EXPECT_EQ(w->recycle_bin_label()->text(), "Recycle Bin: 0 B");
    EXPECT_EQ(w->sidebar().public_ip_label()->text(), "Public: 0");
    EXPECT_EQ(w->sidebar().local_ip_label()->text(), "Local: 0");
    EXPECT_EQ(w->sidebar().reconnect_all_button()->text(), QString::fromUtf8("\U0001F504"));
    EXPECT_EQ(w->sidebar().session_sidebar_tree()->topLevelItemCount(), 0);
    EXPECT_EQ(w->windowTitle(), "Multi-Protocol Remote Control Center");
    // The grid shows after the first refresh, with its four empty viewports.
    EXPECT_TRUE(w->grid().content_area()->isVisible());
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(w->grid().viewport(k)->isVisible()) << k;
    // The sidebar sits 5 pixels in from the left and the top and is 250 wide, while its height
    // follows the main area.
    EXPECT_EQ(w->sidebar().sidebar_frame()->geometry(), QRect(5, 5, 250, w->main_area()->height()));
}

TEST_F(MainWindowTest, ClockTicksEverySecondInTheUsersLocale) {
    // The one-digit day, minute and second show the zero padding ("02", "04", "05"), and an hour
    // past noon shows the 24-hour form.
    const QDateTime t0(QDate(2026, 3, 2), QTime(13, 4, 5));
    double now = t0.toMSecsSinceEpoch() / 1000.0;
    // The lambda reads now by reference, so changing the variable later moves the window's clock
    // without another set_clock.
    set_clock([&] { return now; });
    w->update_time_label();
    const QLocale loc = QLocale::system();
    const QString first = w->time_label()->text();
    EXPECT_TRUE(first.startsWith(loc.dayName(t0.date().dayOfWeek()) + ", 02 "))
        << first.toStdString();
    EXPECT_TRUE(first.contains(loc.monthName(3))) << first.toStdString();
    EXPECT_TRUE(first.endsWith(" 2026 | 13:04:05")) << first.toStdString();
    // No call to update_time_label follows: the new second must reach the label from the window
    // itself while pump_until runs the event loop.
    now += 1;
    EXPECT_TRUE(pump_until([&] { return w->time_label()->text().endsWith("| 13:04:06"); }))
        << w->time_label()->text().toStdString();
    // The installed lambda refers to the local variable now, so it has to be replaced before this
    // function returns.
    set_clock({});
}

TEST_F(MainWindowTest, OverlayRules) {
    w->hide_loading_overlay();  // none shown: nothing happens
    w->update_loading_progress(QString("x"), QString("y"));
    EXPECT_EQ(overlays(), 0);

    w->show_loading_overlay("Uploading...");
    // With an overlay already up, the second call neither adds another nor changes the text:
    // "Uploading..." stays.
    w->show_loading_overlay("Second");
    EXPECT_EQ(overlays(), 1);
    EXPECT_EQ(w->loading_message_label()->text(), "Uploading...");
    EXPECT_EQ(w->loading_progress_label()->text(), "");
    EXPECT_EQ(w->loading_overlay()->geometry(), w->geometry());
    EXPECT_EQ(QApplication::activeModalWidget(), w->loading_overlay());
    // Compared with a tolerance, since the opacity may come back rounded.
    EXPECT_NEAR(w->loading_overlay()->windowOpacity(), 0.85, 0.01);

    // Each argument is independent: nullopt for the message leaves it alone, and leaving out the
    // second argument further down keeps "3 of 10".
    w->update_loading_progress(std::nullopt, QString("3 of 10"));
    EXPECT_EQ(w->loading_message_label()->text(), "Uploading...");
    EXPECT_EQ(w->loading_progress_label()->text(), "3 of 10");
    w->update_loading_progress(QString("Downloading..."));
    EXPECT_EQ(w->loading_message_label()->text(), "Downloading...");
    EXPECT_EQ(w->loading_progress_label()->text(), "3 of 10");

    w->hide_loading_overlay();
    EXPECT_EQ(overlays(), 0);
    // Hiding drops the widgets, so the accessors give null afterwards. Code that holds a label
    // pointer across a hide would be left with a dead one.
    EXPECT_FALSE(w->loading_overlay());
    EXPECT_FALSE(w->loading_message_label());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // A new overlay starts from the default text and takes nothing over from the "Downloading..."
    // one before it.
    w->show_loading_overlay();
    EXPECT_EQ(w->loading_message_label()->text(), "Processing...");
    w->hide_loading_overlay();
}

// Two sessions' shares of the overlay, taken through the window's session
// host as sessions take them: the overlay stays while either lives, with the
// newest one's texts, bar and "Cancel" on top.
TEST_F(MainWindowTest, OverlaySharesOfTwoSessions) {
    // No session is added or connected here; the two hosts are enough to take and end shares.
    const std::shared_ptr<SessionHost> host_a = w->session_context(1, nullptr, record("a")).host;
    const std::shared_ptr<SessionHost> host_b = w->session_context(2, nullptr, record("b")).host;
    // These lambdas ask the window anew at each call, because the overlay and its labels go when
    // the last share ends and come back as new widgets.
    auto shown = [&] { return w->loading_overlay() && w->loading_overlay()->isVisible(); };
    auto message = [&] { return w->loading_message_label()->text(); };
    auto progress = [&] { return w->loading_progress_label()->text(); };
    QProgressBar* bar = nullptr;
    QPushButton* cancel = nullptr;

    int a_cancelled = 0;
    // Held in an optional so that reset() can end this share at a chosen moment, before the end of
    // the scope.
    std::optional<BusyToken> a = host_a->begin_busy("Uploading file 1/2: a.txt");
    ASSERT_TRUE(shown());
    EXPECT_EQ(w->loading_overlay()->geometry(), w->geometry());
    a->set_progress("1.00 KB / 2.00 KB (50.0%) | 1.00 KB/s");
    a->set_fraction(0.5);
    a->set_cancel([&] { ++a_cancelled; });
    // Plain pointers, fetched once the overlay exists. They are used only up to the second click
    // on Cancel, while a's share keeps the overlay alive.
    bar = w->overlay().progress_bar();
    cancel = w->overlay().cancel_button();
    EXPECT_TRUE(bar->isVisible());
    // The bar counts in thousandths, so a fraction of 0.5 becomes 500.
    EXPECT_EQ(bar->value(), 500);
    EXPECT_TRUE(cancel->isVisible());

    {
        BusyToken b = host_b->begin_busy("Recycling 3 item(s)...");
        EXPECT_EQ(overlays(), 1) << "one overlay for both";
        EXPECT_EQ(message(), "Recycling 3 item(s)...");
        EXPECT_EQ(progress(), "");
        EXPECT_FALSE(bar->isVisible()) << "b shows no bar";
        EXPECT_FALSE(cancel->isVisible()) << "nor a Cancel";
        // a's reports change what a shows, not what is on top.
        a->set_message("Uploading file 2/2: b.txt");
        EXPECT_EQ(message(), "Recycling 3 item(s)...");
        b.set_message("Recycling item 1/3: x");
        EXPECT_EQ(message(), "Recycling item 1/3: x");
    }  // b's token destroyed: a's texts come back
    ASSERT_TRUE(shown());
    EXPECT_EQ(message(), "Uploading file 2/2: b.txt");
    EXPECT_EQ(progress(), "1.00 KB / 2.00 KB (50.0%) | 1.00 KB/s");
    EXPECT_TRUE(bar->isVisible());
    ASSERT_TRUE(cancel->isVisible());

    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(a_cancelled, 1);
    EXPECT_FALSE(cancel->isEnabled()) << "once is enough";
    // The button is disabled by now, so this click does not reach the callback and the count stays
    // at 1.
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(a_cancelled, 1);
    EXPECT_TRUE(shown()) << "cancel asks; the work ends the token";

    // b again, then a ends first: b's overlay stays.
    BusyToken b = host_b->begin_busy("Permanently deleting 1 item(s)...");
    // Ends the older share while the newer one is on top, so what is shown must not change.
    a.reset();
    ASSERT_TRUE(shown());
    EXPECT_EQ(message(), "Permanently deleting 1 item(s)...");
    // After the move b no longer owns the share, so its destructor must not end it. Assigning an
    // empty token to moved then gives the share up, and as it was the last one the overlay goes.
    BusyToken moved = std::move(b);
    EXPECT_TRUE(shown()) << "a moved token keeps its share";
    moved = BusyToken();
    EXPECT_FALSE(w->loading_overlay());
    EXPECT_EQ(overlays(), 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // From a worker, reports and the end are posted to the UI thread.
    BusyToken c = host_a->begin_busy("Downloading big.bin...");
    // The join comes before any pumping, so the UI thread is blocked while the worker reports. A
    // set_progress that waited for the UI thread would hang here; posting lets it return, and
    // pump_until then delivers the text.
    std::thread([&c] {
        c.set_progress("3.0 MB / 3.0 MB (100.0%) | 1.0 MB/s");
    }).join();
    ASSERT_TRUE(pump_until([&] { return progress().startsWith("3.0 MB"); }));
    // The overlay is still up right after the join and goes only when the UI thread handles the
    // posted end, hence the wait.
    std::thread([&c] { c.end(); }).join();
    ASSERT_TRUE(pump_until([&] { return !w->loading_overlay(); }));
}

TEST_F(MainWindowTest, ExitKeepsConnectedSessionsInSidebarOrder) {
    const int a = add(record("a"));
    add(record("failed", "fail"));
    const int c = add(record("c"));
    const int d = add(record("waiting"));
    test_session(d)->set_connected(false);  // lost, waiting for a reconnect
    // Entries in another order than their ids: c above a.
    QTreeWidgetItem* item = w->sidebar().session_sidebar_tree()->takeTopLevelItem(
        w->sidebar().session_sidebar_tree()->indexOfTopLevelItem(entry(c)));
    w->sidebar().session_sidebar_tree()->insertTopLevelItem(0, item);
    // The order is read from the tree's rows, not from the ids, so c now leads although a was
    // added first.
    ASSERT_EQ(w->sidebar().sidebar_order().front(), c);
    (void)a;

    w->close();  // the title bar's close button
    EXPECT_FALSE(w->isVisible());
    // The QPointer turns null when the window is deleted. Waiting for that makes sure the exit
    // step has run before the file is read.
    ASSERT_TRUE(pump_until([&] { return w.isNull(); }));
    // "failed" did not connect and "waiting" has lost its connection, so neither is kept; the
    // other two come in sidebar order.
    EXPECT_EQ(labels_of(saved_sessions(home.path())), (std::vector<std::string>{"c", "a"}));
}

TEST_F(MainWindowTest, ExitWithNothingConnectedWritesAnEmptyList) {
    add(record("failed", "fail"));
    const std::filesystem::path file = home.path() / ".tovarin_sessions.json";
    w->close();
    ASSERT_TRUE(pump_until([&] { return w.isNull(); }));
    // Checked apart from the contents, so the empty list below cannot come from a file that was
    // not written.
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(saved_sessions(home.path()).empty());
}

// A window that goes while a connect worker is about to build its session on
// its frame (a quit right after a restore): the frame stays alive for it.
TEST(MainWindowStart, ClosedWhileASessionIsBuiltItsFrameOutlivesTheWorker) {
    testsupport::TempHome home;
    FastTiming fast;
    // The gate holds the worker inside the factory until the test opens it. A shared_future is
    // used because the factory lambda is copied by value into a callable, and a plain future
    // cannot be copied.
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    // Atomic, as the worker sets it while the UI thread reads it. The factory holds it by
    // reference, so the test must wait for the worker before it returns.
    std::atomic<bool> built{false};
    QPointer<MainAppWindow> w = testsupport::start_main_window(
        [gate, &built](const std::string&, SessionContext c) -> std::shared_ptr<BaseSession> {
            gate.wait();
            auto s = std::make_shared<TestSession>(std::move(c));  // takes the frame
            built = true;
            return s;
        });
    // Asked before add_session, so the test knows the id the new session gets and can look up its
    // frame.
    const int id = w->registry().next_session_id();
    ConnectionDetails d = ConnectionDetails::object();
    d["protocol"] = "SSH";
    d["host"] = "10.0.0.1";
    d["label"] = "a";
    w->add_session(d);
    QPointer<QFrame> frame = w->grid().session_frame(id);
    ASSERT_TRUE(frame);
    bool gone_before_built = false;
    // Notes whether the frame went before the factory had finished. The lambda refers to locals,
    // so the frame is deleted at the end of the test, while they still exist.
    QObject::connect(frame, &QObject::destroyed, [&] { gone_before_built = !built; });

    delete w.data();
    EXPECT_TRUE(frame) << "the frame went with the window";
    EXPECT_FALSE(frame && frame->isVisible());
    // Opened only after the window is deleted, so the session is built on a frame whose window is
    // already gone.
    go.set_value();
    ASSERT_TRUE(pump_until([&] { return built.load(); }));
    // Lets events posted by the worker run on the UI thread before the frame is deleted.
    pump_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(gone_before_built);
    // Deleting null does nothing, so this line holds whether or not the frame still exists.
    delete frame.data();
}

TEST(MainWindowStart, ExitBeforeStartUpWritesAnEmptyList) {
    testsupport::TempHome home;
    // Without this, closing would end the process and the whole test run with it.
    MainAppWindow::set_exit_process_on_close(false);
    QPointer<MainAppWindow> w = new MainAppWindow();
    // Neither show nor run_app has been called, so the exit step runs on a window that was only
    // constructed.
    w->on_app_closing();
    ASSERT_TRUE(pump_until([&] { return w.isNull(); }));
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".tovarin_sessions.json"));
    EXPECT_TRUE(saved_sessions(home.path()).empty());
}

// A save killed half-way leaves its temporary file (atomic_temporary_path)
// behind: the next start removes those whose writer is gone, in the home and
// in the bin folder, and leaves everything else alone: a writer still running
// (another instance saving now), names of other forms, folders, links and
// their targets.
TEST(MainWindowStart, LeftOverTemporaryStoreFilesOfGoneWritersAreRemoved) {
    namespace fs = std::filesystem;
    testsupport::TempHome home;
    testsupport::TempDir outside;
    // Set before the window is built, so that the bin folder lies in the temporary home; the check
    // on bin_path below confirms it.
    ScopedEnv in_home("TOVARIN_RECYCLE_BIN_IN_HOME", "1");
    const fs::path h = home.path();
    const fs::path bin = h / RecycleBinManager::FOLDER_NAME;
    fs::create_directories(bin);
    pid_t gone = -1;
    {
        // Starting and stopping a real process gives an id that was in use and whose process has
        // ended.
        testsupport::Process p({"true"});
        gone = p.pid();
        p.stop();
    }
    testsupport::Process alive({"sleep", "60"});
    ASSERT_TRUE(alive.running());
    const auto tmp = [](const fs::path& store, pid_t pid, unsigned n) {
        return atomic_temporary_path(store, pid, n);
    };
    const auto beside = [](const fs::path& p, const std::string& name) { return p.parent_path() / name; };
    const fs::path creds = h / ".terminal_creds.enc", settings = h / ".tovarin_settings.json";
    // The near-miss names in the table are cut from this one: up to its last '-', which drops the
    // number and the dash; one character further, which leaves the dash with no number; and
    // without its first character.
    const fs::path dead_creds = tmp(creds, gone, 123456);
    const std::string dead_name = dead_creds.filename().string();
    const std::string g = std::to_string(gone);
    struct Case {
        fs::path file;
        bool kept;
    };
    // Stores and removable files stand beside close variants that must stay. 4294967295 is the
    // largest 32-bit unsigned value, so the number part has to be accepted over its full range,
    // while a process id with a leading 0 or x must not be.
    const std::vector<Case> cases = {
        {creds, true},
        {settings, true},
        {dead_creds, false},
        {tmp(settings, gone, 1), false},
        {tmp(h / ".tovarin_sessions.json", gone, 4294967295u), false},
        {tmp(h / ".tovarin_error_log.enc", gone, 77), false},
        {tmp(h / ".tovarin_history.txt", gone, 5), false},
        {tmp(h / ".login_history.txt", gone, 5), false},
        {tmp(bin / "metadata.enc", gone, 9), false},
        {tmp(creds, alive.pid(), 123456), true},  // its writer runs
        {tmp(bin / "metadata.enc", alive.pid(), 9), true},
        {tmp(h / ".terminal_app.key", gone, 12), true},  // not written this way
        {tmp(h / ".bashrc", gone, 12), true},            // not a store of ours
        {beside(dead_creds, dead_name + ".bak"), true},
        {beside(dead_creds, dead_name.substr(0, dead_name.rfind('-'))), true},
        {beside(dead_creds, dead_name.substr(0, dead_name.rfind('-') + 1)), true},
        {beside(dead_creds, dead_name.substr(1)), true},
        {h / ("..terminal_creds.enc.tmp-0" + g + "-12"), true},
        {h / ("..terminal_creds.enc.tmp-x" + g + "-12"), true},
        {h / ".bashrc", true},
        {outside.path() / "target", true},
    };
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the window looks at them.
    for (const Case& c : cases) std::ofstream(c.file) << "x";
    // This folder and the link below carry names that would be removed if they were plain files,
    // so only their kind keeps them.
    const fs::path folder = tmp(settings, gone, 3);
    fs::create_directory(folder);
    const fs::path link = tmp(h / ".tovarin_sessions.json", gone, 8);
    fs::create_symlink(outside.path() / "target", link);

    // The capture spans the constructor alone: the clean-up happens there, and run_app is not
    // called.
    testing::internal::CaptureStdout();
    QPointer<MainAppWindow> w = new MainAppWindow();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(w->stores().recycle_bin_manager->bin_path(), bin);
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(c.file), c.kept) << c.file;
        // A removal is reported with the full path, a kept file not at all. The newline in the
        // pattern matters: the kept name cut before its number is the beginning of a removed one
        // and would otherwise be found in that one's line.
        EXPECT_EQ(out.find("file " + c.file.string() + "\n") != std::string::npos, !c.kept)
            << c.file << "\n" << out;
    }
    EXPECT_TRUE(fs::is_directory(folder));
    // is_symlink looks at the link itself, where exists would follow it to the target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(outside.path() / "target"), "x");
    delete w.data();
}

TEST(MainWindowStart, IconWarningsAndStartWithoutIcon) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        const char* warning;
    };
    const Case cases[] = {
        {"missing", nullptr,
         "Peringatan: File ikon 'logo.ico' tidak ditemukan di path yang dicari.\n"},
        {"broken", "not an icon",
         "Peringatan: Gagal memuat ikon. File mungkin rusak atau format tidak didukung.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempHome home;
        testsupport::TempDir resources;
        if (c.content) std::ofstream(resources.path() / "logo.ico") << c.content;
        ScopedEnv env("TOVARIN_RESOURCE_DIR", resources.path().string());
        MainAppWindow::set_exit_process_on_close(false);
        // Captures the constructor and run_app together, so a warning repeated by the second of
        // them would be seen.
        testing::internal::CaptureStdout();
        auto* w = new MainAppWindow();
        w->show();
        w->run_app();
        const std::string out = testing::internal::GetCapturedStdout();
        // Written once (other resources may add their own lines).
        const auto at = out.find(c.warning);
        EXPECT_NE(at, std::string::npos) << out;
        // The search goes on one character past the first hit. If there was none, at + 1 wraps
        // round to 0 and the search again finds nothing.
        EXPECT_EQ(out.find(c.warning, at + 1), std::string::npos) << out;
        // The expected text itself begins with this word, so equal positions mean that no other
        // warning came before it.
        EXPECT_EQ(out.find("Peringatan"), at) << out;
        EXPECT_TRUE(w->windowIcon().isNull());
        EXPECT_TRUE(w->sidebar().session_sidebar_tree());  // start-up went on
        delete w;
    }
}

TEST(MainWindowStart, ShippedIconLoadsWithoutWarning) {
    testsupport::TempHome home;
    const char* src = std::getenv("TOVARIN_SOURCE_DIR");
    // The variable has to come from whoever runs the tests; without it the test fails instead of
    // being skipped.
    ASSERT_NE(src, nullptr);
    ScopedEnv env("TOVARIN_RESOURCE_DIR", std::string(src) + "/resources");
    testing::internal::CaptureStdout();
    auto* w = new MainAppWindow();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Peringatan"), std::string::npos) << out;
    EXPECT_FALSE(w->windowIcon().isNull());
    delete w;
}

TEST(MainWindowStart, WithoutEncryptionTheWindowRefusesAndGoes) {
    testsupport::TempHome home;
    dialogs::set_test_mode(true);
    // Drops what earlier code may have asked, so that the size checked below counts this window's
    // box alone.
    dialogs::take_asked();
    // A global flag, switched off just for the constructor and restored before any check, so a
    // failing ASSERT cannot leave it off for later tests.
    CRYPTOGRAPHY_AVAILABLE = false;
    QPointer<MainAppWindow> w = new MainAppWindow();
    CRYPTOGRAPHY_AVAILABLE = true;
    const auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Error);
    EXPECT_EQ(asked[0].title, "Dependency Missing");
    EXPECT_TRUE(w->refused());
    EXPECT_FALSE(w->stores().crypto_manager);
    EXPECT_FALSE(w->stores().session_state_manager);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".terminal_app.key"));
    pump_for(std::chrono::milliseconds(150));  // start-up would run now
    ASSERT_TRUE(w.isNull());
    dialogs::set_test_mode(false);
}

// Closing ends the process at once, also while a connection attempt hangs in
// a worker.
TEST(MainWindowExit, CloseEndsTheProcessWithoutWaitingForWorkers) {
    // In this style the child process runs the test binary afresh instead of going on from a plain
    // fork, which would copy only the calling thread of a process that uses Qt and workers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempHome home;
    // The exit code tells the outcomes apart: 0 if close() ends the process, 3 if it returns and
    // the line after it runs. By then one session is connected and another attempt hangs in its
    // worker.
    EXPECT_EXIT(
        {
            FastTiming fast;
            MainAppWindow::set_exit_process_on_close(true);
            TestSession::reset_hung_connects();
            auto* w = new MainAppWindow();
            w->set_session_factory(test_session_factory());
            w->show();
            w->run_app();
            ConnectionDetails up = ConnectionDetails::object();
            up["label"] = "up";
            w->add_session(up);
            pump_until(
                [&] { return w->sidebar().session_sidebar_tree()->topLevelItemCount() == 1; });
            ConnectionDetails stuck = ConnectionDetails::object();
            stuck["label"] = "stuck";
            stuck["test_behaviour"] = "hang";
            w->add_session(stuck);
            pump_for(std::chrono::milliseconds(20));
            std::printf("closing\n");
            w->close();
            std::printf("still running\n");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}
