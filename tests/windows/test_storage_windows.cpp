// The settings, command history and restore windows, driven offscreen.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "storage/atomic_file.h"
#include "storage/command_history_manager.h"
#include "storage/settings_manager.h"
#include "support/temp_home.h"
#include "windows/history_window.h"
#include "windows/restore_session_dialog.h"
#include "windows/settings_window.h"

namespace fs = std::filesystem;

namespace {

// Sums the absolute differences of red, green and blue and ignores alpha: 0 for equal colours, 765
// for black against white. Callers compare the sum with a tolerance, since smoothed edges blend
// neighbouring colours.
int distance(QRgb a, const char* colour) {
    const QColor b = color(colour);
    return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) +
           std::abs(qBlue(a) - b.blue());
}

// The commonest colour of a region of a rendered window, and the colour
// that differs most from it (the text, or an arrow).
std::pair<QRgb, QRgb> background_and_mark(const QImage& image, QRect region) {
    // Clipping keeps image.pixel() within the image. A region wholly outside leaves the map empty,
    // and the result is then {0, 0}.
    region = region.intersected(image.rect());
    std::map<QRgb, int> count;
    // QRect::bottom() and right() name the last row and column inside the rectangle, hence <= in
    // both loops. The alpha byte is forced to opaque so that pixels differing only there count as
    // one colour.
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            ++count[image.pixel(x, y) | 0xFF000000];
    QRgb bg = 0;
    // Starting below zero lets the first entry win. On a tie the strict > keeps the earlier one,
    // which in map order is the smaller QRgb value.
    int most = -1;
    for (const auto& [c, n] : count)
        if (n > most) most = n, bg = c;
    // The search starts from the background itself, so a region of a single colour returns that
    // colour twice. A check of the mark against a different text colour then fails instead of
    // passing on a blank area.
    QRgb mark = bg;
    const auto far = [&](QRgb c) {
        return std::abs(qRed(c) - qRed(bg)) + std::abs(qGreen(c) - qGreen(bg)) +
               std::abs(qBlue(c) - qBlue(bg));
    };
    for (const auto& [c, n] : count)
        if (far(c) > far(mark)) mark = c;
    return {bg, mark};
}

// Common base of the window fixtures. It puts the dialogs into test mode, where they are recorded
// for take_asked() instead of waiting for a user, and provides a temporary home for the files the
// windows read and write.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dialogs::set_test_mode(true);
        // Discards dialogs recorded before this test, so that the exact counts checked after each
        // action start from zero.
        dialogs::take_asked();
    }
    void TearDown() override {
        dialogs::take_asked();
        // Some tests end with a window still open, for instance after a refused save. It is
        // deleted here, before the fixture's members are destroyed, so that no window outlives the
        // manager it holds a pointer to.
        for (QWidget* w : QApplication::topLevelWidgets()) delete w;
    }
    // Several rounds let handlers post events that are handled in a later round. Without an
    // enclosing event loop processEvents() does not carry out deleteLater(), so those deletions
    // are sent explicitly. Tests need this call between closing a window and checking that its
    // QPointer is null.
    static void pump() {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // When nothing could be read, the result is a placeholder that is not JSON, so a missing file
    // cannot be mistaken for an empty one.
    static std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }
    static void write_raw(const fs::path& p, const std::string& data) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // it, so the file is complete before a window opens it. Binary mode keeps the bytes
        // exactly as given, including invalid UTF-8.
        std::ofstream(p, std::ios::binary) << data;
    }
    // As a base class member it is constructed before the managers held by the derived fixtures
    // and destroyed after them, so the temporary home exists for their whole lifetime.
    testsupport::TempHome home_;
};

// ---------- settings window ----------

class SettingsWindowTest : public WindowTest {
  protected:
    // Resets the counter, so changed_ covers only the latest window. The constructor shows the
    // window itself. The returned raw pointer dangles once the window has closed and pump() has
    // run; window_ turns null instead and is the one to check.
    SettingsWindow* open() {
        changed_ = 0;
        window_ = new SettingsWindow(nullptr, &manager_, [this] { ++changed_; });
        return window_;
    }
    // Finds the text entry inside the spin box. Simulated keys go to this child, as it is the
    // widget that edits the text.
    QLineEdit* spin_edit() { return window_->idle_timeout_var->findChild<QLineEdit*>(); }
    // Replaces the text with real key events rather than set_text_value(), so the field's own
    // treatment of typed characters is part of what is tested. An empty argument leaves the field
    // empty.
    void type_timeout(const QString& text) {
        spin_edit()->selectAll();
        QTest::keyClick(spin_edit(), Qt::Key_Backspace);
        if (!text.isEmpty()) QTest::keyClicks(spin_edit(), text);
    }
    SettingsManager manager_;
    QPointer<SettingsWindow> window_;
    // Number of times the window has called its change callback since the last open().
    int changed_ = 0;
};

TEST_F(SettingsWindowTest, FirstOpenShowsDefaultsAndSaveWritesTheFile) {
    SettingsWindow* w = open();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Settings");
    EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
    // Equal minimum and maximum sizes are how Qt expresses a fixed window size.
    EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "not resizable";
    EXPECT_EQ(w->download_dir_var->text().toStdString(),
              (home_.path() / "Downloads_Tovarin").string());
    EXPECT_TRUE(w->recycle_bin_enabled_var->isChecked());
    EXPECT_TRUE(w->auto_idle_enabled_var->isChecked());
    EXPECT_EQ(w->idle_timeout_var->text_value(), "5");
    // All label texts are collected first, so each expected sentence may appear anywhere in the
    // window and a missing one is reported by its own text.
    std::vector<QString> labels;
    for (auto* l : w->findChildren<QLabel*>()) labels.push_back(l->text());
    for (const char* t : {"Download Directory:", "Idle Timeout (minutes):",
                          "If disabled, files will be deleted permanently after confirmation.",
                          "Automatically puts inactive sessions into a low-resource idle state.",
                          "A session will enter idle mode after this period of inactivity if "
                          "auto-idle is enabled."})
        EXPECT_NE(std::find(labels.begin(), labels.end(), QString(t)), labels.end()) << t;
    EXPECT_FALSE(fs::exists(manager_.settings_path)) << "opening writes nothing";

    // The box starts ticked, so this click unticks it. The saved file must then hold one value
    // that differs from the defaults beside others that match them.
    QTest::mouseClick(w->recycle_bin_enabled_var, Qt::LeftButton);
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    // Carries out the deferred deletion of the window; w must not be used after this.
    pump();
    EXPECT_TRUE(window_.isNull()) << "Save closes the window";
    EXPECT_EQ(changed_, 1);
    EXPECT_TRUE(dialogs::take_asked().empty());
    Settings s = manager_.load_settings();
    EXPECT_EQ(s["recycle_bin_enabled"], false);
    EXPECT_EQ(s["idle_timeout_minutes"], 5);
    EXPECT_EQ(s["auto_idle_enabled"], true);
}

TEST_F(SettingsWindowTest, SaveKeepsMemberOrderAndUnknownKeys) {
    // The file holds only two keys, one of them unknown to the program. Saving has to update the
    // object that was read rather than build a new one, or future_key would be lost.
    write_raw(manager_.settings_path, R"({"idle_timeout_minutes": 10, "future_key": [1, "a"]})");
    SettingsWindow* w = open();
    EXPECT_EQ(w->idle_timeout_var->text_value(), "10");
    w->download_dir_var->setText(QString::fromUtf8("/srv/Unduhan \xC3\xBC"));
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    pump();
    std::vector<std::string> keys;
    Settings s = manager_.load_settings();
    for (auto& [k, v] : s.items()) keys.push_back(k);
    // Keys already in the file keep their places and the missing ones follow. An object sorted by
    // key would start with auto_idle_enabled instead.
    EXPECT_EQ(keys, (std::vector<std::string>{"idle_timeout_minutes", "future_key", "download_dir",
                                              "recycle_bin_enabled", "auto_idle_enabled",
                                              "full_terminal_scrollback_lines",
                                              "session_logs_enabled", "session_logs_folder",
                                              "session_logs_file_name", "session_logs_time_stamps",
                                              "session_logs_roll_over_bytes"}));
    EXPECT_EQ(s["future_key"], Settings::parse(R"([1, "a"])"));
    EXPECT_EQ(s["download_dir"], "/srv/Unduhan \xC3\xBC");
    EXPECT_NE(slurp(manager_.settings_path).find("\\u00fc"), std::string::npos);
}

// "Session logs": an older file shows the defaults; values typed and
// clicked into the shown window reach the file and come back when the window
// opens again; a size that is no whole number of MB survives an untouched Save.
TEST_F(SettingsWindowTest, SessionLogsSaveAndReopen) {
    write_raw(manager_.settings_path, R"({"idle_timeout_minutes": 10})");
    // directory_chooser() returns a reference to a replaceable function that outlives a single
    // window, so the previous one is kept to be put back. The replacement captures locals by
    // reference and must not remain installed after the test body ends.
    auto saved_chooser = SettingsWindow::directory_chooser();
    const fs::path chosen = home_.path() / "picked";
    SettingsWindow::directory_chooser() = [&](QWidget*, const QString& title, const QString&) {
        EXPECT_EQ(title, "Select Session Logs Folder");
        return QString::fromStdString(chosen.string());
    };
    // Only a widget in the active window can be QApplication::focusWidget(), which retype()
    // checks, so each window is activated before any typing.
    auto open_active = [&] {
        SettingsWindow* opened = open();
        opened->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(opened));
        return opened;
    };
    SettingsWindow* w = open_active();
    ASSERT_TRUE(w->session_logs_group);
    EXPECT_EQ(w->session_logs_group->title(), "Session logs");
    EXPECT_FALSE(w->session_logs_enabled_var->isChecked()) << "off by default";
    EXPECT_EQ(w->session_logs_folder_var->text().toStdString(),
              (home_.path() / "Tovarin_Logs").string());
    EXPECT_EQ(w->session_logs_file_name_var->text(), "{label}_{host}_{date}_{time}.log");
    EXPECT_FALSE(w->session_logs_time_stamps_var->isChecked());
    EXPECT_EQ(w->session_logs_roll_over_var->text_value(), "50");

    // Every input is named by its caption, and nothing is cut off.
    const std::vector<std::pair<QWidget*, QString>> named = {
        {w->session_logs_enabled_var, "Enable"},
        {w->session_logs_folder_var, "Folder"},
        {w->session_logs_browse_button, "Browse for the session logs folder"},
        {w->session_logs_file_name_var, "File name"},
        {w->session_logs_time_stamps_var, "Time stamps"},
        {w->session_logs_roll_over_var, "Roll over at (MB)"}};
    for (const auto& [widget, name] : named) {
        // The accessible name is what a screen reader announces. Qt owns the returned interface,
        // so it is not deleted here.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->text(QAccessible::Name), name);
    }
    for (QWidget* c : w->findChildren<QWidget*>()) {
        // Hidden children have no meaningful place on screen, and mapTo() needs w to be an
        // ancestor, so children that belong to another top-level window are skipped too.
        if (!c->isVisible() || c->window() != w) continue;
        const QRect r(c->mapTo(w, QPoint(0, 0)), c->size());
        EXPECT_TRUE(w->rect().contains(r))
            << c->metaObject()->className() << " " << c->accessibleName().toStdString();
        // A label that wraps may be narrower than its text laid out on one line, so only labels
        // without word wrap are measured against the full text width.
        if (auto* l = qobject_cast<QLabel*>(c); l && !l->wordWrap()) {
            EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text()))
                << l->text().toStdString();
        }
        // Check boxes are also QAbstractButtons, so their captions are covered here as well as
        // those of the push buttons.
        if (auto* b = qobject_cast<QAbstractButton*>(c)) {
            EXPECT_GE(b->width(), b->minimumSizeHint().width()) << b->text().toStdString();
        }
    }

    // Clicks into the field first, so the test also proves that a user can reach it with the
    // mouse. A failing ASSERT inside this lambda leaves only the lambda; the test then goes on
    // with the old text and fails at later checks.
    auto retype = [&](QLineEdit* e, const QString& text) {
        QTest::mouseClick(e, Qt::LeftButton);
        // A spin box's entry takes the focus as the spin box.
        QWidget* f = QApplication::focusWidget();
        ASSERT_TRUE(f == e || f == e->parentWidget());
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
        QTest::keyClicks(e, text);
    };
    QTest::mouseClick(w->session_logs_enabled_var, Qt::LeftButton);
    QTest::mouseClick(w->session_logs_browse_button, Qt::LeftButton);
    EXPECT_EQ(w->session_logs_folder_var->text().toStdString(), chosen.string());
    retype(w->session_logs_file_name_var, "{protocol}-{host}-{counter}.txt");
    QTest::mouseClick(w->session_logs_time_stamps_var, Qt::LeftButton);
    retype(w->session_logs_roll_over_var->findChild<QLineEdit*>(), "2");
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    pump();
    // The chooser is put back before the next ASSERT, because a failed ASSERT leaves the test body
    // at once.
    SettingsWindow::directory_chooser() = saved_chooser;
    ASSERT_TRUE(window_.isNull());
    EXPECT_TRUE(dialogs::take_asked().empty());

    // Parses the file directly instead of asking the manager, so these checks see what reached the
    // disk.
    Settings file = Settings::parse(slurp(manager_.settings_path));
    EXPECT_EQ(file["idle_timeout_minutes"], 10);
    EXPECT_EQ(file["session_logs_enabled"], true);
    EXPECT_EQ(file["session_logs_folder"], chosen.string());
    EXPECT_EQ(file["session_logs_file_name"], "{protocol}-{host}-{counter}.txt");
    EXPECT_EQ(file["session_logs_time_stamps"], true);
    // The field counts in MB and the file in bytes: 2 typed becomes 2 * 1048576 = 2097152.
    EXPECT_EQ(file["session_logs_roll_over_bytes"], 2 * 1048576);

    w = open_active();
    EXPECT_TRUE(w->session_logs_enabled_var->isChecked());
    EXPECT_EQ(w->session_logs_folder_var->text().toStdString(), chosen.string());
    EXPECT_EQ(w->session_logs_file_name_var->text(), "{protocol}-{host}-{counter}.txt");
    EXPECT_TRUE(w->session_logs_time_stamps_var->isChecked());
    EXPECT_EQ(w->session_logs_roll_over_var->text_value(), "2");
    w->close();
    pump();

    // A small size from a hand-edited file, left alone, is written back as it was.
    file["session_logs_roll_over_bytes"] = 8192;
    write_raw(manager_.settings_path, file.dump());
    w = open_active();
    EXPECT_EQ(w->session_logs_roll_over_var->text_value(), "1");
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    pump();
    EXPECT_EQ(Settings::parse(slurp(manager_.settings_path))["session_logs_roll_over_bytes"], 8192);

    // A size that is no whole number of MB is refused and nothing is saved.
    const std::string before = slurp(manager_.settings_path);
    w = open_active();
    retype(w->session_logs_roll_over_var->findChild<QLineEdit*>(), "0.5");
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Invalid Input");
    // A refused save keeps the window open with the typed text. TearDown() deletes this one.
    EXPECT_FALSE(window_.isNull());
    EXPECT_EQ(slurp(manager_.settings_path), before);
}

// The full terminal's scrollback: 10000 lines unless the file says
// otherwise, named by its caption, saved as typed within 100..1000000 and
// refused outside; a hand-edited value past the bound reads as the bound.
TEST_F(SettingsWindowTest, FullTerminalScrollbackIsSavedWithinItsBounds) {
    SettingsWindow* w = open();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    ASSERT_TRUE(w->full_scrollback_var);
    EXPECT_EQ(w->full_scrollback_var->text_value(), "10000");
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w->full_scrollback_var);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text(QAccessible::Name), "Full terminal scrollback (lines)");
    w->close();
    pump();

    // Both bounds are tried from each side: 100 and 1000000 are accepted, 99 and 1000001 refused.
    // The spaces around 100 show that the text is trimmed before it is read.
    const struct {
        const char* typed;
        std::optional<long long> saved;  // nothing: refused
    } cases[] = {{"250000", 250000}, {" 100 ", 100},     {"1000000", 1000000}, {"1000001", {}},
                 {"99", {}},         {"20000.5", {}},    {"", {}},             {"-5", {}}};
    for (const auto& c : cases) {
        // Each round starts from a file without the scrollback key, so a refused save can be
        // recognised by the key still being absent.
        write_raw(manager_.settings_path, R"({"idle_timeout_minutes": 7})");
        w = open();
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
        QLineEdit* e = w->full_scrollback_var->findChild<QLineEdit*>();
        QTest::mouseClick(e, Qt::LeftButton);
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
        QTest::keyClicks(e, QString::fromUtf8(c.typed));
        QTest::mouseClick(w->save_button, Qt::LeftButton);
        pump();
        const auto asked = dialogs::take_asked();
        const Settings file = Settings::parse(slurp(manager_.settings_path));
        if (c.saved) {
            EXPECT_TRUE(asked.empty()) << c.typed;
            EXPECT_TRUE(window_.isNull()) << c.typed;
            // The fallback of -1 is not among the accepted values, so a key that was never written
            // cannot pass for a saved one.
            EXPECT_EQ(file.value("full_terminal_scrollback_lines", -1LL), *c.saved) << c.typed;
            EXPECT_EQ(settings_full_terminal_scrollback_lines(manager_.load_settings()), *c.saved);
        } else {
            ASSERT_EQ(asked.size(), 1u) << c.typed;
            EXPECT_EQ(asked[0].title, "Invalid Input");
            EXPECT_FALSE(window_.isNull()) << c.typed;
            EXPECT_FALSE(file.contains("full_terminal_scrollback_lines")) << c.typed;
            // Closes the refused window before the next round opens its own, since these windows
            // are application-modal and two would otherwise be up at once.
            window_->close();
            pump();
        }
    }
    // A saved value shows when the window opens again.
    write_raw(manager_.settings_path, R"({"full_terminal_scrollback_lines": 4321})");
    w = open();
    EXPECT_EQ(w->full_scrollback_var->text_value(), "4321");
    w->close();
    pump();
    // Hand-edited values: past the bounds read as the bounds, the wrong type as the default.
    const struct {
        const char* json;
        long long read;
    } files[] = {{R"({"full_terminal_scrollback_lines": 99999999999})", 1000000},
                 {R"({"full_terminal_scrollback_lines": 18446744073709551615})", 1000000},
                 {R"({"full_terminal_scrollback_lines": 3})", 100},
                 {R"({"full_terminal_scrollback_lines": -3})", 100},
                 {R"({"full_terminal_scrollback_lines": "5000"})", 10000},
                 {R"({"full_terminal_scrollback_lines": 5000.0})", 10000}};
    for (const auto& f : files)
        EXPECT_EQ(settings_full_terminal_scrollback_lines(Settings::parse(f.json)), f.read) << f.json;
}

struct TimeoutText {
    // Becomes the suffix of the generated test name, so it must be unique in the list and hold
    // only letters, digits and underscores.
    const char* name;
    const char* typed;
    std::optional<long long> saved;  // nothing: refused
};

// Adds GetParam() to the settings fixture, so each TimeoutText runs as a test of its own with a
// fresh temporary home.
class SettingsTimeoutText : public SettingsWindowTest,
                            public ::testing::WithParamInterface<TimeoutText> {};

TEST_P(SettingsTimeoutText, WholeNumbersAreSavedAsTypedOthersRefused) {
    const TimeoutText& c = GetParam();
    SettingsWindow* w = open();
    type_timeout(QString::fromUtf8(c.typed));
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    pump();
    auto asked = dialogs::take_asked();
    if (c.saved) {
        EXPECT_TRUE(asked.empty());
        EXPECT_TRUE(window_.isNull());
        EXPECT_EQ(manager_.load_settings()["idle_timeout_minutes"], *c.saved);
        EXPECT_EQ(changed_, 1);
    } else {
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, dialogs::Kind::Error);
        EXPECT_EQ(asked[0].title, "Invalid Input");
        EXPECT_EQ(asked[0].text, "Idle timeout must be a whole number.");
        EXPECT_FALSE(window_.isNull()) << "the window stays open";
        // No settings file existed when the window opened, so after a refusal there must still be
        // none.
        EXPECT_FALSE(fs::exists(manager_.settings_path)) << "nothing saved";
        EXPECT_EQ(changed_, 0);
    }
}

// 0, 500 and -3 are saved although the arrows stay within 1 to 120: that range limits stepping,
// not typing. The value of twenty nines exceeds the largest long long, about 9.22e18, and must be
// refused rather than wrapped or cut down.
INSTANTIATE_TEST_SUITE_P(
    Typed, SettingsTimeoutText,
    ::testing::Values(TimeoutText{"zero", "0", 0}, TimeoutText{"above_range", "500", 500},
                      TimeoutText{"spaces", " 7 ", 7}, TimeoutText{"negative", "-3", -3},
                      TimeoutText{"empty", "", std::nullopt},
                      TimeoutText{"letters", "abc", std::nullopt},
                      TimeoutText{"fraction", "2.5", std::nullopt},
                      TimeoutText{"too_big", "99999999999999999999", std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SettingsWindowTest, ArrowsStayWithinOneTo120) {
    SettingsWindow* w = open();
    struct Step {
        const char* start;
        Qt::Key key;
        const char* after;
    };
    // A step from outside the range lands on its nearest end: 500 with Down gives 120, not 499.
    // Text that is no number steps to the lowest value, so "abc" with Up gives 1.
    for (const Step& s :
         {Step{"5", Qt::Key_Up, "6"}, Step{"120", Qt::Key_Up, "120"}, Step{"1", Qt::Key_Down, "1"},
          Step{"500", Qt::Key_Down, "120"}, Step{"abc", Qt::Key_Up, "1"}}) {
        w->idle_timeout_var->set_text_value(s.start);
        QTest::keyClick(spin_edit(), s.key);
        EXPECT_EQ(w->idle_timeout_var->text_value(), s.after) << s.start;
    }
    // Leaving the field does not bend typed text back into the range.
    type_timeout("500");
    // Losing the focus ends the editing, the moment at which a stock QSpinBox corrects its text.
    w->download_dir_var->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(w->idle_timeout_var->text_value(), "500");
}

TEST_F(SettingsWindowTest, BrowseReplacesTheEntryOnlyWhenAFolderIsChosen) {
    std::vector<std::pair<QString, QString>> asked;
    // Captured by reference, so changing it between two clicks changes what the replacement
    // chooser returns.
    QString answer = "/chosen/folder";
    auto saved = SettingsWindow::directory_chooser();
    SettingsWindow::directory_chooser() = [&](QWidget* owner, const QString& title,
                                              const QString& start) {
        EXPECT_EQ(owner, window_.data());
        asked.emplace_back(title, start);
        return answer;
    };
    SettingsWindow* w = open();
    w->download_dir_var->setText("/start/here");
    QTest::mouseClick(w->browse_button, Qt::LeftButton);
    EXPECT_EQ(w->download_dir_var->text(), "/chosen/folder");
    // An empty path is how the chooser reports that no folder was picked; the entry must then keep
    // its text.
    answer.clear();  // cancelled
    QTest::mouseClick(w->browse_button, Qt::LeftButton);
    EXPECT_EQ(w->download_dir_var->text(), "/chosen/folder");
    SettingsWindow::directory_chooser() = saved;
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].first, "Select Download Directory");
    EXPECT_EQ(asked[0].second, "/start/here");
    // The chooser starts from the current text of the entry, so the second call begins at the
    // folder picked by the first.
    EXPECT_EQ(asked[1].second, "/chosen/folder");
}

TEST_F(SettingsWindowTest, CancelAndCloseSaveNothing) {
    SettingsWindow* w = open();
    w->idle_timeout_var->set_text_value("9");
    QTest::mouseClick(w->cancel_button, Qt::LeftButton);
    pump();
    EXPECT_TRUE(window_.isNull());
    w = open();
    w->idle_timeout_var->set_text_value("9");
    w->close();
    pump();
    EXPECT_TRUE(window_.isNull());
    EXPECT_FALSE(fs::exists(manager_.settings_path));
    EXPECT_EQ(changed_, 0);
}

TEST_F(SettingsWindowTest, FailedSaveShowsTheErrorAndStillNotifiesAndCloses) {
    SettingsWindow* w = open();
    // 0 makes the write of the coming save fail and -1 turns the failure off again. The setting is
    // not tied to this window, so it is reset right after the click, before anything else can
    // write.
    set_atomic_write_failure_after(0);
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    set_atomic_write_failure_after(-1);
    pump();
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Error);
    EXPECT_EQ(asked[0].title, "Error");
    EXPECT_TRUE(asked[0].text.startsWith("Could not save settings: "))
        << asked[0].text.toStdString();
    // Unlike refused input, which keeps the window open and does not notify, a failed write still
    // runs the callback and closes the window.
    EXPECT_EQ(changed_, 1);
    EXPECT_TRUE(window_.isNull());
    EXPECT_FALSE(fs::exists(manager_.settings_path));
}

TEST_F(SettingsWindowTest, MalformedFileShowsDefaultsAndSaveReplacesIt) {
    // The text breaks off in the middle of an object, so nothing in it can be used, not even the
    // part that reads well. The window then shows the defaults for every setting checked here.
    write_raw(manager_.settings_path, "{\"download_dir\": 5, oops");
    SettingsWindow* w = open();
    EXPECT_EQ(w->idle_timeout_var->text_value(), "5");
    EXPECT_TRUE(w->auto_idle_enabled_var->isChecked());
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    pump();
    EXPECT_TRUE(Settings::parse(slurp(manager_.settings_path)).is_object());
}

TEST_F(SettingsWindowTest, ValuesOfTheWrongTypeShowTheirDefaults) {
    // Three values have the wrong type and one is valid. The checks below expect the fallback to
    // work key by key: auto_idle_enabled stays false while the other three show their defaults.
    write_raw(manager_.settings_path,
              R"({"download_dir": 5, "recycle_bin_enabled": "no", "idle_timeout_minutes": "x",)"
              R"( "auto_idle_enabled": false})");
    SettingsWindow* w = open();
    EXPECT_EQ(w->download_dir_var->text().toStdString(),
              (home_.path() / "Downloads_Tovarin").string());
    EXPECT_TRUE(w->recycle_bin_enabled_var->isChecked());
    EXPECT_FALSE(w->auto_idle_enabled_var->isChecked());
    EXPECT_EQ(w->idle_timeout_var->text_value(), "5");
}

// An emptied folder is stored as "" and shown so when the window opens
// again; downloads then go to the default folder.
TEST_F(SettingsWindowTest, AnEmptiedDownloadFolderReopensEmpty) {
    SettingsWindow* w = open();
    w->download_dir_var->setFocus();
    QTest::keyClick(w->download_dir_var, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(w->download_dir_var, Qt::Key_Backspace);
    QTest::mouseClick(w->save_button, Qt::LeftButton);
    pump();
    ASSERT_TRUE(window_.isNull());
    EXPECT_EQ(manager_.load_settings()["download_dir"], "");
    w = open();
    EXPECT_EQ(w->download_dir_var->text().toStdString(), "");
    // The loaded settings keep the empty string; settings_download_dir() is what turns it into the
    // default folder.
    EXPECT_EQ(settings_download_dir(manager_.load_settings()),
              (home_.path() / "Downloads_Tovarin").string());
}

// Each button of the spin box shows a triangle pointing its way, in
// FOREGROUND_COLOR while it can step and SECONDARY_COLOR at the end of the
// range; a click on it steps.
TEST_F(SettingsWindowTest, SpinBoxButtonsShowTheirArrows) {
    SettingsWindow* w = open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    WholeNumberSpinBox* spin = w->idle_timeout_var;
    struct Case {
        const char* value;
        const char* up;
        const char* down;
    };
    // At 5 both arrows can step. At 120 only the up arrow is dimmed, and at 1 only the down arrow.
    for (const Case& c : {Case{"5", FOREGROUND_COLOR, FOREGROUND_COLOR},
                          Case{"120", SECONDARY_COLOR, FOREGROUND_COLOR},
                          Case{"1", FOREGROUND_COLOR, SECONDARY_COLOR}}) {
        SCOPED_TRACE(c.value);
        spin->set_text_value(c.value);
        pump();
        const QImage image = spin->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const int h = image.height();
        for (const bool up : {true, false}) {
            SCOPED_TRACE(up ? "up" : "down");
            // The buttons fill the rightmost 15 pixels, up above down. With an odd height the last
            // row is left out: for h = 25 the halves cover rows 0 to 11 and 12 to 23.
            const QRect half(image.width() - 15, up ? 0 : h / 2, 15, h / 2);
            const auto [bg, mark] = background_and_mark(image, half);
            EXPECT_EQ(QColor(bg).name().toUpper().toStdString(), BUTTON_COLOR);
            EXPECT_LE(distance(mark, up ? c.up : c.down), 30) << QColor(mark).name().toStdString();
            // The row with most arrow pixels is the triangle's base: below
            // its tip for up, above it for down.
            int first = -1, last = -1, widest_row = -1, widest = 0;
            // Counts the arrow pixels in each row. The tolerance of 90 is wider than the 30 used
            // for the strongest pixel, so that softened edge pixels count as well.
            for (int y = half.top(); y <= half.bottom(); ++y) {
                int n = 0;
                for (int x = half.left(); x <= half.right(); ++x)
                    if (distance(image.pixel(x, y), up ? c.up : c.down) <= 90) ++n;
                if (n == 0) continue;
                if (first < 0) first = y;
                last = y;
                // The strict > keeps the topmost of equally wide rows. Row widths of 1, 3, 5 put
                // the widest row last, as an up arrow needs; 5, 3, 1 put it first, as a down arrow
                // needs.
                if (n > widest) widest = n, widest_row = y;
            }
            ASSERT_GE(first, 0) << "no arrow";
            EXPECT_GE(widest, 5);
            // A difference of 2 means the arrow spans at least three rows, which rules out a mere
            // line.
            EXPECT_GE(last - first, 2);
            if (up)
                EXPECT_EQ(widest_row, last);
            else
                EXPECT_EQ(widest_row, first);
        }
    }
    spin->set_text_value("5");
    // Seven pixels from the right edge is about the middle of the 15-pixel button strip. Three
    // pixels from the top hits the up button, and three from the bottom the down button.
    QTest::mouseClick(spin, Qt::LeftButton, {}, QPoint(spin->width() - 7, 3));
    EXPECT_EQ(spin->text_value(), "6");
    QTest::mouseClick(spin, Qt::LeftButton, {}, QPoint(spin->width() - 7, spin->height() - 3));
    EXPECT_EQ(spin->text_value(), "5");
}

// ---------- command history window ----------

class HistoryWindowTest : public WindowTest {
  protected:
    HistoryWindow* open() {
        window_ = new HistoryWindow(nullptr, &history_);
        return window_;
    }
    CommandHistoryManager history_;
    QPointer<HistoryWindow> window_;
};

TEST_F(HistoryWindowTest, ShowsTheFileOrItsAbsence) {
    HistoryWindow* w = open();
    EXPECT_EQ(w->windowTitle(), "Command History");
    EXPECT_EQ(w->size(), QSize(800, 600));
    EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(w->history_text->isReadOnly());
    EXPECT_EQ(w->history_text->toPlainText(), "No command history found.");
    // Deleted directly, without closing, so that the next window reads the file afresh.
    delete w;

    std::string text;
    // 500 lines cannot fit into a window 600 pixels high, which gives the scroll bar a range and
    // makes the check of its end position meaningful.
    for (int i = 0; i < 500; ++i)
        text += "[2026-07-15 12:00:00] (web): command " + std::to_string(i) + "\n";
    // The bytes ff and fe never occur in valid UTF-8. The view must show the replacement character
    // U+FFFD for them and still show the rest of the file.
    text += "[2026-07-15 12:00:01] (web): bad bytes \xff\xfe end\n";
    write_raw(history_.history_path, text);
    w = open();
    pump();
    const QString shown = w->history_text->toPlainText();
    EXPECT_TRUE(shown.startsWith("[2026-07-15 12:00:00] (web): command 0\n"));
    EXPECT_TRUE(shown.contains(QString::fromUtf8("bad bytes \xEF\xBF\xBD")));
    auto* bar = w->history_text->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "scrolled to the end";

    // The view holds the text read at opening, so a command added afterwards reaches the file but
    // not the open window.
    history_.add_command("web", "sent while open");
    EXPECT_FALSE(w->history_text->toPlainText().contains("sent while open"));
    QTest::mouseClick(w->close_button, Qt::LeftButton);
    pump();
    EXPECT_TRUE(window_.isNull());
}

TEST_F(HistoryWindowTest, ReadFailureShowsItsErrorText) {
    // A directory in the place of the file makes reading fail for every user, while removed read
    // permission would not stop root.
    fs::create_directory(history_.history_path);
    HistoryWindow* w = open();
    EXPECT_TRUE(w->history_text->toPlainText().startsWith("Error reading history file: "))
        << w->history_text->toPlainText().toStdString();
}

TEST_F(HistoryWindowTest, ClearAsksFirstAndEmptiesFileAndView) {
    history_.add_command("web", "uptime");
    HistoryWindow* w = open();
    // The answer must be set before the click, because the question is asked and answered within
    // it.
    dialogs::set_next_answer(QMessageBox::No);
    QTest::mouseClick(w->clear_button, Qt::LeftButton);
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Question);
    EXPECT_EQ(asked[0].title, "Confirm Clear");
    EXPECT_EQ(asked[0].text, "Are you sure you want to permanently delete all command history?");
    EXPECT_TRUE(w->history_text->toPlainText().contains("uptime"));
    EXPECT_GT(fs::file_size(history_.history_path), 0u);

    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::mouseClick(w->clear_button, Qt::LeftButton);
    EXPECT_EQ(dialogs::take_asked().size(), 1u);
    // Clearing empties the file but does not remove it. The view accordingly becomes empty rather
    // than showing the message for an absent file.
    EXPECT_TRUE(fs::exists(history_.history_path));
    EXPECT_EQ(fs::file_size(history_.history_path), 0u);
    EXPECT_EQ(w->history_text->toPlainText(), "");
    EXPECT_FALSE(window_.isNull()) << "the window stays open after clearing";
}

TEST_F(HistoryWindowTest, FailedClearShowsTheError) {
    HistoryWindow* w = open();
    // Placed after open(), so the window starts in its ordinary state without a history and only
    // the clearing fails.
    fs::create_directory(history_.history_path);  // cannot be truncated
    dialogs::set_next_answer(QMessageBox::Yes);
    // The dialog gives a general message and the detailed reason goes to standard output. The
    // capture surrounds just the click, so only output from clearing is examined.
    testing::internal::CaptureStdout();
    QTest::mouseClick(w->clear_button, Qt::LeftButton);
    const std::string out = testing::internal::GetCapturedStdout();
    auto asked = dialogs::take_asked();
    // Two dialogs are recorded in order: the confirming question at index 0 and the error at index
    // 1.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].kind, dialogs::Kind::Error);
    EXPECT_EQ(asked[1].title, "Error");
    EXPECT_EQ(asked[1].text, "Failed to clear history file.");
    EXPECT_NE(out.find("Error clearing history file: "), std::string::npos);
}

// ---------- restore dialog ----------

class RestoreDialogTest : public WindowTest {
  protected:
    // Clears calls_, so it describes only the latest dialog. The callback keeps a copy of the
    // chosen records, which remains readable after the dialog is gone.
    RestoreSessionDialog* open(std::vector<ConnectionDetails> records) {
        calls_.clear();
        dialog_ = new RestoreSessionDialog(
            nullptr, std::move(records),
            [this](const std::vector<ConnectionDetails>& chosen) { calls_.push_back(chosen); });
        return dialog_;
    }
    // The second record has no label on purpose: its box must show "Unknown Session". The hosts
    // differ, so each record can be recognised in the result.
    static std::vector<ConnectionDetails> three() {
        return {ConnectionDetails{{"protocol", "SSH"}, {"label", "first"}, {"host", "10.0.0.1"}},
                ConnectionDetails{{"protocol", "Telnet"}, {"host", "10.0.0.2"}},
                ConnectionDetails{{"protocol", "SSH"}, {"label", "third"}, {"host", "10.0.0.3"}}};
    }
    // Returns the hosts, which all three sample records have, unlike the label. A record without a
    // host would give an empty string.
    static std::vector<std::string> labels(const std::vector<ConnectionDetails>& v) {
        std::vector<std::string> out;
        for (auto& d : v) out.push_back(d.value("host", ""));
        return out;
    }
    QPointer<RestoreSessionDialog> dialog_;
    // One entry for each answer given. An empty inner list means the user chose to restore
    // nothing, while an empty outer list means there was no answer at all.
    std::vector<std::vector<ConnectionDetails>> calls_;
};

TEST_F(RestoreDialogTest, OffersEveryRecordTickedAndRestoresTheTickedOnesInOrder) {
    RestoreSessionDialog* d = open(three());
    EXPECT_EQ(d->windowTitle(), "Restore Previous Sessions");
    EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(d->minimumSize(), d->maximumSize()) << "not resizable";
    ASSERT_EQ(d->check_boxes.size(), 3u);
    EXPECT_EQ(d->check_boxes[0]->text(), "first");
    EXPECT_EQ(d->check_boxes[1]->text(), "Unknown Session");
    EXPECT_EQ(d->check_boxes[2]->text(), "third");
    for (auto* b : d->check_boxes) EXPECT_TRUE(b->isChecked());
    EXPECT_NE(d->findChild<QLabel*>()->text().indexOf("Select which to restore:"), -1);

    QTest::mouseClick(d->check_boxes[1], Qt::LeftButton);
    QTest::mouseClick(d->restore_button, Qt::LeftButton);
    // Sent before pump(), while the dialog object still exists, so it must ignore the click itself
    // or calls_ would hold two entries.
    QTest::mouseClick(d->restore_button, Qt::LeftButton);  // a second click answers nothing
    pump();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(labels(calls_[0]), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(calls_[0][0], three()[0]) << "records are handed on unchanged";
    EXPECT_TRUE(dialog_.isNull());
}

// The list of boxes lies on the dialog's own background, its texts in
// SECONDARY_COLOR.
TEST_F(RestoreDialogTest, SessionListIsSecondaryTextOnTheDialogBackground) {
    RestoreSessionDialog* d = open(three());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    pump();
    const QImage image = d->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The image shows the whole dialog, so the list's rectangle is mapped into the dialog's
    // coordinates before it is sampled.
    const QRect list(d->list_area->mapTo(d, QPoint(0, 0)), d->list_area->size());
    EXPECT_EQ(QColor(background_and_mark(image, list).first).name().toUpper().toStdString(),
              BACKGROUND_COLOR);
    for (QCheckBox* box : d->check_boxes) {
        SCOPED_TRACE(box->text().toStdString());
        const int text_width = box->fontMetrics().horizontalAdvance(box->text());
        const QPoint at = box->mapTo(d, QPoint(0, 0));
        // Samples only the right end of the box, where the text lies, to keep the tick mark out of
        // the colour count. For a box 120 wide with text 40 wide, the strip starts at 78 and
        // covers 42 pixels up to the right edge.
        const QRect text(at.x() + box->width() - text_width - 2, at.y(), text_width + 2,
                         box->height());
        const auto [bg, mark] = background_and_mark(image, text);
        EXPECT_EQ(QColor(bg).name().toUpper().toStdString(), BACKGROUND_COLOR);
        EXPECT_LE(distance(mark, SECONDARY_COLOR), 24) << QColor(mark).name().toStdString();
    }
}

TEST_F(RestoreDialogTest, NothingTickedSkipAndCloseButton) {
    RestoreSessionDialog* d = open(three());
    for (auto* b : d->check_boxes) QTest::mouseClick(b, Qt::LeftButton);
    // Restoring with nothing ticked still calls back once, with an empty list, just as Skip does
    // below.
    QTest::mouseClick(d->restore_button, Qt::LeftButton);
    pump();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(calls_[0].empty());

    d = open(three());
    QTest::mouseClick(d->skip_button, Qt::LeftButton);
    pump();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(calls_[0].empty());
    EXPECT_TRUE(dialog_.isNull());

    d = open(three());
    d->close();  // the window manager's close button
    pump();
    // Closing the dialog makes no call at all, so the caller can tell it from a choice to restore
    // nothing.
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(dialog_.isNull());
}

}  // namespace
