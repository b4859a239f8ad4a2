// What the user can read: every message box, prompt and file chooser shown
// for real over the window that opened it and measured in its rendered
// pixels; the error log's timestamps; a selected sidebar entry's colour.
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>

#include "app/session_sidebar.h"
#include "app/viewport_grid.h"
#include "common/message_box.h"
#include "common/ui_helpers.h"
#include "main_window_fixture.h"
#include "storage/error_log_manager.h"
#include "windows/connection_dialog.h"
#include "windows/error_log_window.h"
#include "windows/head_command_window.h"
#include "windows/history_window.h"
#include "windows/settings_window.h"

namespace {

double channel(int v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
// The three weights add up to 1, so black gives 0 and white gives 1; green counts most and blue
// least.
double luminance(QRgb p) {
    return 0.2126 * channel(qRed(p)) + 0.7152 * channel(qGreen(p)) + 0.0722 * channel(qBlue(p));
}
// WCAG contrast ratio: 1 (none) to 21 (black on white); 4.5 is the least
// that normal text needs.
double contrast(QRgb a, QRgb b) {
    double x = luminance(a), y = luminance(b);
    // Puts the lighter colour on top of the fraction, so the order of the arguments does not
    // matter and the result is not below 1. White and black give 1.05 / 0.05 = 21.
    if (x < y) std::swap(x, y);
    return (x + 0.05) / (y + 0.05);
}

struct Reading {
    // The defaults describe a region where nothing can be told apart, so a region without pixels
    // fails the 4.5 limit instead of passing.
    double ratio = 1;
    // Only printed, in the table and in failure messages; the ratio alone decides.
    int spread = 0;  // grey levels between text and background, of 100
};

// In a region of a rendered dialog: the commonest colour is the background,
// the pixel that stands out most from it is the text.
Reading read_text(const QImage& image, QRect region) {
    // Clipped to the image, because asking for a pixel outside it is not valid.
    region = region.intersected(image.rect());
    // Counts pixels per colour. The alpha byte is forced to opaque, so that pixels differing only
    // there count as one colour.
    std::map<QRgb, int> count;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            ++count[image.pixel(x, y) | 0xFF000000];
    // With nothing counted, max_element would return end(), which must not be dereferenced.
    if (count.empty()) return {};
    const QRgb bg = std::max_element(count.begin(), count.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                    })->first;
    // Starting from the background means that a region of one colour ends with a ratio of 1. The
    // blended pixels at the edges of letters lie between the two colours, so the strongest
    // contrast comes from the inside of the strokes.
    QRgb text = bg;
    for (const auto& [c, n] : count)
        if (contrast(c, bg) > contrast(text, bg)) text = c;
    // Black on white gives 255 * 100 / 255 = 100; #333333 on white gives 204 * 100 / 255 = 80.
    return {contrast(text, bg), std::abs(qGray(text) - qGray(bg)) * 100 / 255};
}

struct Part {
    QString what;
    Reading reading;
};

struct Shown {
    // The name of the window case whose turn it was; left empty for a dialog that nobody expected.
    QString window;
    QString title;
    // Stays NoIcon for choosers and prompts, as only message boxes are asked for their icon.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<Part> parts;
};

// Every text a standard dialog shows: labels, button captions, list and
// entry texts, each measured inside its own widget (without its border).
std::vector<Part> measure(QDialog* d) {
    // Renders the dialog with its child widgets in one image, so a text is judged against the
    // background really painted behind it.
    const QImage image = d->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // On a scaled display the image has more pixels than the widget has units. With a ratio of 2,
    // a label at (10, 20) sized 100 x 16 is read at (20, 40) over 200 x 32.
    const qreal ratio = image.devicePixelRatio();
    std::vector<Part> parts;
    // inset: the border; cut: the icon at the left and the arrow at the right.
    const auto add = [&](const QString& what, QWidget* w, int inset, int cut) {
        const QPoint at = w->mapTo(d, QPoint(0, 0));
        QRect r(at, w->size());
        r = r.adjusted(inset + cut, inset, -inset - cut, -inset);
        r = QRect(QPoint(int(r.left() * ratio), int(r.top() * ratio)), r.size() * ratio);
        parts.push_back({what, read_text(image, r)});
    };
    // findChildren goes through all levels and returns hidden widgets too. Those and the ones
    // without text are skipped, since their region would show something else or nothing and fail
    // the limit.
    for (QLabel* l : d->findChildren<QLabel*>())
        if (l->isVisible() && !l->text().isEmpty()) add("label \"" + l->text() + "\"", l, 0, 0);
    for (QPushButton* b : d->findChildren<QPushButton*>())
        if (b->isVisible() && !b->text().isEmpty()) add("button \"" + b->text() + "\"", b, 3, 0);
    for (QComboBox* c : d->findChildren<QComboBox*>())
        if (c->isVisible() && !c->currentText().isEmpty())
            add("list \"" + c->currentText() + "\"", c, 3, 20);
    // The line edit inside an editable combo box is skipped here, because its text was already
    // measured as a list.
    for (QLineEdit* e : d->findChildren<QLineEdit*>())
        if (e->isVisible() && !e->text().isEmpty() && !qobject_cast<QComboBox*>(e->parentWidget()))
            add("entry \"" + e->text() + "\"", e, 3, 0);
    return parts;
}

// Separates these from the application's own dialogs, which the watcher must leave open. A null
// widget gives false, which the wait for "no dialog up" relies on.
bool is_standard(QWidget* w) {
    return qobject_cast<QMessageBox*>(w) || qobject_cast<QFileDialog*>(w) ||
           qobject_cast<QInputDialog*>(w);
}

// Measures each standard dialog as it comes up, then answers it as the test
// said, with a click; one that nobody expected is refused and reported.
class DialogWatcher {
  public:
    using Answer = std::function<void(QDialog*)>;
    // The timer also fires inside the nested event loop of a modal dialog. So a dialog is measured
    // and answered while the call that opened it is still blocked, with no second thread.
    DialogWatcher() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    // Answers are used strictly in the order they were queued, whatever the dialog's title; the
    // test compares the titles afterwards.
    void expect(QString window, Answer answer) {
        queue_.push_back({std::move(window), std::move(answer)});
    }
    // True as soon as the last answer is taken from the queue, even if its dialog has not closed
    // yet.
    bool all_answered() const { return queue_.empty(); }
    // In order of appearance. An entry is added before its dialog is answered, so a growing size
    // means "came up", not "closed".
    std::vector<Shown> shown;

  private:
    void poll() {
        // Only the active modal dialog is looked at. busy_ stops a second run from starting inside
        // this one, since the pump below lets the timer fire again.
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (busy_ || !d || !d->isVisible() || !is_standard(d)) return;
        // Dialogs live on the stack: a new one may take a gone one's address.
        if (std::find(done_.begin(), done_.end(), d) != done_.end()) {
            // Answered, yet still up: fail instead of waiting for ever.
            if (answered_.elapsed() > 10000) {
                // Comes after ten seconds, before the 20 that the test waits for a step's dialogs,
                // so a stuck dialog is reported by its title.
                ADD_FAILURE() << "\"" << d->windowTitle().toStdString() << "\" stayed open";
                d->reject();
            }
            return;
        }
        busy_ = true;
        done_.push_back(d);
        // Restarted for each new dialog, so the time limit above counts from the latest one.
        answered_.start();
        testsupport::pump_for(std::chrono::milliseconds(30));  // laid out and painted once
        Shown s;
        s.title = d->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(d)) s.icon = box->icon();
        s.parts = measure(d);
        // Rejecting lets the blocked call that opened the dialog return, so a surprise gives a
        // failure and not a hang.
        if (queue_.empty()) {
            ADD_FAILURE() << "unexpected dialog \"" << s.title.toStdString() << "\"";
            shown.push_back(s);
            d->reject();
        } else {
            // Moved into locals before pop_front destroys the queue's entry, as the answer is
            // still needed after that.
            auto [window, answer] = std::move(queue_.front());
            queue_.pop_front();
            s.window = window;
            // Stored before the answer runs, because the click may close the dialog and nothing
            // can be measured after that.
            shown.push_back(s);
            answer(d);
        }
        busy_ = false;
    }
    QTimer timer_;
    std::deque<std::pair<QString, Answer>> queue_;
    // QPointer turns null when its dialog is destroyed, so a later dialog at the same address does
    // not match an old entry and is handled as new.
    std::vector<QPointer<QDialog>> done_;
    // Time since the most recent dialog was first seen.
    QElapsedTimer answered_;
    bool busy_ = false;
};

void click(QWidget* w) {
    // ASSERT leaves just this helper: a null widget is reported without a crash, and the calling
    // test goes on.
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton);
}

// Builds an answer that runs later, from the watcher's poll. If the dialog is no message box or
// lacks the button, it is rejected, so the failure does not also leave it blocking the test.
DialogWatcher::Answer press(QMessageBox::StandardButton which) {
    return [which](QDialog* d) {
        auto* box = qobject_cast<QMessageBox*>(d);
        QAbstractButton* b = box ? box->button(which) : nullptr;
        if (!b) {
            ADD_FAILURE() << "no such button on \"" << d->windowTitle().toStdString() << "\"";
            d->reject();
            return;
        }
        QTest::mouseClick(b, Qt::LeftButton);
    };
}

// The dialog's button of that role (Cancel of a chooser or prompt).
DialogWatcher::Answer press_role(QDialogButtonBox::ButtonRole role) {
    // Goes by role and not by caption, so it does not depend on wording or language. The first
    // visible button of the role is clicked, and the return then leaves both loops.
    return [role](QDialog* d) {
        for (auto* box : d->findChildren<QDialogButtonBox*>())
            for (QAbstractButton* b : box->buttons())
                if (box->buttonRole(b) == role && b->isVisible()) {
                    QTest::mouseClick(b, Qt::LeftButton);
                    return;
                }
        ADD_FAILURE() << "no button of that role on \"" << d->windowTitle().toStdString() << "\"";
        d->reject();
    };
}

// Types a path into the chooser and accepts it. The field is found by its object name in Qt's own
// file dialog; a chooser drawn by the platform has no such child and ends in the failure below.
// The path is captured by value, as the answer runs long after this call.
DialogWatcher::Answer save_as(std::string path) {
    return [path](QDialog* d) {
        auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!edit) {
            ADD_FAILURE() << "no file name field";
            d->reject();
            return;
        }
        edit->setText(QString::fromStdString(path));
        press_role(QDialogButtonBox::AcceptRole)(d);
    };
}

// What a user does in a window, and the dialogs that come of it in turn
// (titles and answers).
struct Ask {
    const char* does;
    // Gets the window that the case's open returned. It may block until the watcher has answered
    // the dialogs.
    std::function<void(QWidget*)> act;
    // In the order they come up: the titles are checked against this list, and the answers are
    // queued from it.
    std::vector<std::pair<const char*, DialogWatcher::Answer>> dialogs;
};

struct WindowCase {
    const char* name;
    // Called when the case's turn comes and not when the table is built, so windows open one after
    // the other. A null result fails the test.
    std::function<QWidget*()> open;
    std::vector<Ask> asks;
};

class ReadableDialogs : public MainWindowTest {
  protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        dialogs::set_test_mode(false);  // boxes shown for real, answered by clicks
    }
    void TearDown() override {
        // Back to test mode before anything is closed, so a box opened on the way out is no longer
        // shown for real and cannot wait for a click.
        dialogs::set_test_mode(true);
        // Closes dialogs that are still up, for example after an ASSERT left the test early.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(top) && top->isVisible()) top->close();
        MainWindowTest::TearDown();
    }

    // Clicks a control of the main window and waits for the window it opens.
    // Clicks a control and waits for the window of that title it opens.
    QDialog* open_titled(const std::string& control, const QString& title) {
        // For windows that are told apart by their title rather than by their class. If none
        // appears in time the result is null, which the caller has to check.
        click(w->control_button(control));
        QDialog* win = nullptr;
        pump_until([&] {
            for (auto* d : w->findChildren<QDialog*>())
                if (d->windowTitle() == title && d->isVisible()) win = d;
            return win != nullptr;
        });
        if (win) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(win));
        }
        return win;
    }

    template <class W>
    W* open_from(const std::string& control) {
        click(w->control_button(control));
        W* win = nullptr;
        // Finds the window by its class. win keeps a window that was found but did not become
        // visible, and the exposure check below then reports it.
        pump_until([&] { return (win = w->findChild<W*>()) && win->isVisible(); });
        if (win) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(win));
        }
        return win;
    }
};

// A box any part of the program may open over a window that has none of its
// own (the shared mechanism is what is measured there).
Ask any_box() {
    return {"any message box over it",
            [](QWidget* win) {
                // The window is passed as the parent, so the box appears over it and takes on the
                // look this case is about.
                dialogs::warning(win, QStringLiteral("Notice"),
                                 QStringLiteral("A message over this window."));
            },
            {{"Notice", press(QMessageBox::Ok)}}};
}

TEST_F(ReadableDialogs, EveryDialogIsReadableOverTheWindowThatOpenedIt) {
    // A plain file: no path below it can be created, so the export aimed there fails whatever
    // rights the user has.
    const std::filesystem::path not_a_folder = home.path() / "plain-file";
    std::ofstream(not_a_folder) << "x";
    // One connected session, which gives the pane case its frame and the device inspector its id.
    const int session = add(record("srv-1"));
    auto key = [](QWidget* target, Qt::Key k, Qt::KeyboardModifiers m = {}) {
        QTest::keyClick(target, k, m);
    };
    // Item views take mouse events on their viewport, and visualItemRect uses the viewport's
    // coordinates, so the click goes there. The log must have at least one row.
    auto first_row = [](ErrorLogWindow* log) {
        QTreeWidget* tree = log->tree();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                          tree->visualItemRect(tree->topLevelItem(0)).center());
    };
    // The lambdas hold locals by reference and run within this function. The order of the steps in
    // a case matters, because each starts from the state the one before it left.
    const std::vector<WindowCase> cases = {
        {"main window",
         [&]() -> QWidget* { return w; },
         {{"Reconnect all, nothing disconnected",
           [&](QWidget*) { click(w->sidebar().reconnect_all_button()); },
           {{"Info", press(QMessageBox::Ok)}}}}},
        {"session pane",
         [&]() -> QWidget* { return w->grid().session_frame(session); },
         {any_box()}},
        {"Head Command",
         [&]() -> QWidget* { return open_from<HeadCommandWindow>("Head-Command"); },
         {{"a command, no SSH session",
           [&](QWidget* win) {
               auto* input = static_cast<HeadCommandWindow*>(win)->command_input;
               QTest::keyClicks(input, "uptime");
               key(input, Qt::Key_Return);
           },
           {{"No Targets", press(QMessageBox::Ok)}}},
          {"Ctrl+C, no SSH session",
           [&](QWidget* win) {
               key(static_cast<HeadCommandWindow*>(win)->command_input, Qt::Key_C,
                   Qt::ControlModifier);
           },
           {{"No Targets", press(QMessageBox::Ok)}}}}},
        {"Error Log",
         [&]() -> QWidget* {
             // Added before the window opens, so the list has a row for the steps that need a
             // selection.
             w->stores().error_log_manager->add_log("srv-1", "Connection lost unexpectedly.");
             return open_from<ErrorLogWindow>("Error Log");
         },
         {{"Delete Selected, nothing chosen",
           [&](QWidget* win) {
               click(static_cast<ErrorLogWindow*>(win)->button("Delete Selected"));
           },
           {{"No Selection", press(QMessageBox::Ok)}}},
          {"Export to PDF, nothing chosen",
           [&](QWidget* win) { click(static_cast<ErrorLogWindow*>(win)->button("Export to PDF")); },
           {{"No Selection", press(QMessageBox::Ok)}}},
          {"Delete Selected",
           [&](QWidget* win) {
               // Answering No keeps the row, and it stays selected. The export steps further down
               // need that selection, since without one they would end in "No Selection".
               first_row(static_cast<ErrorLogWindow*>(win));
               click(static_cast<ErrorLogWindow*>(win)->button("Delete Selected"));
           },
           {{"Confirm Delete", press(QMessageBox::No)}}},
          {"Clear All Logs",
           [&](QWidget* win) {
               // Also answered No, so the log still has its row for the exports that follow.
               click(static_cast<ErrorLogWindow*>(win)->button("Clear All Logs"));
           },
           {{"Confirm Clear All", press(QMessageBox::No)}}},
          {"Export to PDF, cancelled",
           [&](QWidget* win) { click(static_cast<ErrorLogWindow*>(win)->button("Export to PDF")); },
           {{"Save Error Log As...", press_role(QDialogButtonBox::RejectRole)}}},
          {"Export to PDF into a file's place",
           [&](QWidget* win) { click(static_cast<ErrorLogWindow*>(win)->button("Export to PDF")); },
           {{"Save Error Log As...", save_as((not_a_folder / "report.pdf").string())},
            {"Error", press(QMessageBox::Ok)}}},
          {"Export to PDF",
           [&](QWidget* win) { click(static_cast<ErrorLogWindow*>(win)->button("Export to PDF")); },
           {{"Save Error Log As...", save_as((home.path() / "report.pdf").string())},
            {"Success", press(QMessageBox::Ok)}}}}},
        {"Server Health",
         [&]() -> QWidget* { return open_titled("Server Health", "Server Health"); },
         {any_box()}},
        {"Connected Devices",
         [&]() -> QWidget* {
             w->open_devices_window(session);
             QDialog* win = nullptr;
             pump_until([&] {
                 for (auto* d : w->findChildren<QDialog*>())
                     if (d->windowTitle() == "Connected Devices Inspector" && d->isVisible())
                         win = d;
                 return win != nullptr;
             });
             return win;
         },
         {any_box()}},
        {"Keyboard Shortcut Guide",
         [&]() -> QWidget* { return open_titled("Help", "Keyboard Shortcut Guide"); },
         {any_box()}},
        {"Command History",
         [&]() -> QWidget* { return open_from<HistoryWindow>("Command History"); },
         {{"Clear",
           [&](QWidget* win) { click(static_cast<HistoryWindow*>(win)->clear_button); },
           {{"Confirm Clear", press(QMessageBox::No)}}}}},
        {"Recycle Bin",
         [&]() -> QWidget* { return open_titled("View Bin", "Recycle Bin"); },
         {{"Restore, nothing chosen",
           [&](QWidget* win) { click(win->findChild<QPushButton*>("Restore")); },
           {{"No Selection", press(QMessageBox::Ok)}}}}},
        {"Settings",
         [&]() -> QWidget* { return open_from<SettingsWindow>("Settings"); },
         {{"Save with the timeout abc",
           [&](QWidget* win) {
               auto* s = static_cast<SettingsWindow*>(win);
               // The entry is found inside its compound widget. Selecting its text first makes the
               // typed "abc" replace the value instead of being added to it.
               QLineEdit* e = s->idle_timeout_var->findChild<QLineEdit*>();
               e->selectAll();
               QTest::keyClicks(e, "abc");
               click(s->save_button);
           },
           {{"Invalid Input", press(QMessageBox::Ok)}}},
          {"Browse...",
           [&](QWidget* win) { click(static_cast<SettingsWindow*>(win)->browse_button); },
           {{"Select Download Directory", press_role(QDialogButtonBox::RejectRole)}}}}},
        {"New Connection",
         [&]() -> QWidget* { return open_from<ConnectionDialog>("Add New Connection"); },
         {{"Delete, nothing chosen",
           [&](QWidget* win) { click(static_cast<ConnectionDialog*>(win)->delete_button); },
           {{"No Selection", press(QMessageBox::Ok)}}},
          {"New Group",
           [&](QWidget* win) { click(static_cast<ConnectionDialog*>(win)->new_group_button); },
           {{"New Group", press_role(QDialogButtonBox::RejectRole)}}},
          {"Private Key, then ...",
           [&](QWidget* win) {
               auto* c = static_cast<ConnectionDialog*>(win);
               click(c->ssh_key_radio);
               click(c->ssh_browse_button);
           },
           {{"Select Private Key", press_role(QDialogButtonBox::RejectRole)}}}}},
    };

    // Runs from before the first window is opened, so a dialog that comes up during the opening
    // itself is caught too, as an unexpected one.
    DialogWatcher watcher;
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* win = c.open();
        ASSERT_NE(win, nullptr) << c.name;
        for (const Ask& ask : c.asks) {
            SCOPED_TRACE(ask.does);
            // The watcher's list grows over all cases, so this step's dialogs begin at this index.
            const size_t before = watcher.shown.size();
            // The answers are queued before the step runs, as the step may not return until its
            // dialogs are answered.
            for (const auto& [title, answer] : ask.dialogs)
                watcher.expect(QString::fromUtf8(c.name), answer);
            ask.act(win);
            // A blocking dialog is already listed when act returns; this wait is for those that
            // open later, from the event loop.
            ASSERT_TRUE(
                pump_until([&] { return watcher.shown.size() >= before + ask.dialogs.size(); },
                           std::chrono::seconds(20)))
                << "not every dialog came";
            for (size_t k = 0; k < ask.dialogs.size(); ++k)
                EXPECT_EQ(watcher.shown[before + k].title.toStdString(), ask.dialogs[k].first);
            // A dialog is listed before it is answered, so the last one may still be up. The next
            // step must not start under it.
            pump_until([&] { return !is_standard(QApplication::activeModalWidget()); });
        }
        // The main window and the session's pane stay open because later cases need them; the
        // other windows are closed so that they do not pile up.
        if (win != w && win != w->grid().session_frame(session)) win->close();
        pump_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(watcher.all_answered());

    std::printf("%-24s %-28s %-44s %8s %7s\n", "window", "dialog", "text", "contrast", "spread");
    for (const Shown& s : watcher.shown) {
        // Without this check a dialog in which no text was found would pass, since the loop below
        // would have nothing to test.
        EXPECT_FALSE(s.parts.empty()) << s.title.toStdString();
        for (const Part& p : s.parts) {
            std::printf("%-24s %-28s %-44s %8.1f %7d\n", s.window.toUtf8().constData(),
                        s.title.toUtf8().constData(), p.what.left(44).toUtf8().constData(),
                        p.reading.ratio, p.reading.spread);
            EXPECT_GE(p.reading.ratio, 4.5)
                << s.window.toStdString() << " / " << s.title.toStdString() << " / "
                << p.what.toStdString() << ": grey-level spread " << p.reading.spread;
        }
    }
    // A question that cannot be undone carries the warning icon; an ordinary
    // one the question mark.
    for (const Shown& s : watcher.shown) {
        if (s.title == "Confirm Clear All") {
            EXPECT_EQ(s.icon, QMessageBox::Warning);
        }
        if (s.title == "Confirm Delete") {
            EXPECT_EQ(s.icon, QMessageBox::Question);
        }
    }
}

TEST_F(MainWindowTest, ErrorLogTimestampShowsItsSecondsAndTheWholeStampInItsTooltip) {
    // A fraction of .25 has an exact binary form, so the stored stamp ends in precisely .250000.
    // The second entry is added at a whole second, 100 seconds later, to cover a stamp without a
    // fraction.
    set_clock([] { return 1750000000.25; });
    w->stores().error_log_manager->add_log("srv-fraction", "Connection lost unexpectedly.");
    set_clock([] { return 1750000100.0; });
    w->stores().error_log_manager->add_log("srv-whole", "Connection lost unexpectedly.");
    set_clock({});
    const auto logs = w->stores().error_log_manager->get_logs();
    ASSERT_EQ(logs.size(), 2u);

    click(w->control_button("Error Log"));
    ErrorLogWindow* win = nullptr;
    ASSERT_TRUE(pump_until([&] { return (win = w->findChild<ErrorLogWindow*>()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
    QTreeWidget* tree = win->tree();
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->headerItem()->text(1), "Timestamp");
    const QFontMetrics fm(tree->font());
    // The space left and right of an item's text: the style's focus margin and one more pixel. The
    // widths below must allow for it on both sides.
    const int margin = tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1;
    // The width of a stamp of 19 characters in the tree's own font, with zeros standing for the
    // digits.
    const int needed = fm.horizontalAdvance(QStringLiteral("0000-00-00T00:00:00")) + 2 * margin;
    // The usual width, unless the font cannot fit a stamp to the second in it.
    EXPECT_GE(tree->columnWidth(1), needed);
    // With needed at 150 the column must be exactly 160 wide. At 159 the sum is 161, so only the
    // minimum above applies.
    if (needed + 2 <= 160) {
        EXPECT_EQ(tree->columnWidth(1), 160);
    }

    for (int i = 0; i < 2; ++i) {
        QTreeWidgetItem* row = tree->topLevelItem(i);
        // Rows and get_logs() share one order, newest first, which is why the entry with the
        // fraction is row 1 in the check after the loop.
        const QString stored = QString::fromStdString(logs[i]["timestamp"].get<std::string>());
        SCOPED_TRACE(stored.toStdString());
        // To the second in the cell, nothing elided.
        EXPECT_EQ(row->text(1), stored.left(19));
        const QRect cell =
            tree->visualItemRect(row).adjusted(tree->columnViewportPosition(1), 0, 0, 0);
        const int room = tree->columnWidth(1) - 2 * margin;
        // elidedText returns its input unchanged when it fits, so equality means that the cell
        // shows no dots.
        EXPECT_EQ(fm.elidedText(row->text(1), Qt::ElideRight, room), row->text(1));
        EXPECT_LE(fm.horizontalAdvance(row->text(1)), room);
        // Hovering the cell shows the stamp as stored.
        const QPoint at(tree->columnViewportPosition(1) + 20, cell.center().y());
        QTest::mouseMove(tree->viewport(), at);
        // Sent by hand, which skips the hover delay. The position is given twice, since the view
        // finds the cell by the local one and the tooltip is placed by the global one.
        QHelpEvent help(QEvent::ToolTip, at, tree->viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree->viewport(), &help);
        ASSERT_TRUE(pump_until([] { return QToolTip::isVisible(); }));
        EXPECT_EQ(QToolTip::text(), stored);
        // Hidden and waited for, so that the next row's check cannot be met by this row's tooltip.
        QToolTip::hideText();
        pump_until([] { return !QToolTip::isVisible(); });
    }
    EXPECT_TRUE(tree->topLevelItem(1)->toolTip(1).endsWith(".250000"))
        << tree->topLevelItem(1)->toolTip(1).toStdString();
    win->close();
}

// The pixels of one sidebar row, right of its icon: the colour that stands
// out most from the row's background, and that background.
std::pair<QColor, QColor> row_colours(QTreeWidget* tree, QTreeWidgetItem* item) {
    const QImage image = tree->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QRect r = tree->visualItemRect(item);
    // The entry's text starts with its icon, up to the first space. That part and two spaces are
    // measured in the entry's font, and reading starts 4 pixels further right, as the icon's
    // pixels could otherwise stand out more than the text.
    const int icon_end =
        QFontMetrics(item->font(0)).horizontalAdvance(item->text(0).section(' ', 0, 0) + "  ");
    r.setLeft(r.left() + icon_end + 4);
    // From widget units to image pixels, as the two differ on a scaled display.
    r = QRect(r.topLeft() * image.devicePixelRatio(), r.size() * image.devicePixelRatio());
    std::map<QRgb, int> count;
    // Columns are clipped to the image's width, because a row's rectangle can reach past what was
    // grabbed.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= std::min(r.right(), image.width() - 1); ++x)
            ++count[image.pixel(x, y)];
    // The same choice as in read_text, but it returns the colours themselves, because the caller
    // compares them with a given colour.
    const QRgb bg = std::max_element(count.begin(), count.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                    })->first;
    QRgb text = bg;
    for (const auto& [c, n] : count)
        if (contrast(c, bg) > contrast(text, bg)) text = c;
    return {QColor(text), QColor(bg)};
}

// Sum of the differences in red, green and blue: 0 for equal colours, 765 between black and white.
int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

TEST_F(MainWindowTest, ASelectedSidebarEntryKeepsTheColourOfItsState) {
    // The grid has four viewports, and the first four sessions fill them. The fifth therefore has
    // no place and stands by.
    const int active = add(record("active-one"));
    const int shown = add(record("shown-one"));
    add(record("third"));
    add(record("fourth"));
    const int standby = add(record("standby-one"));  // the grid is full
    const int failed = add(record("failed-one", "fail"));
    const int connecting = add(record("connecting-one"));
    // Loses its connection first and is then marked as connecting, to bring about a state that
    // would otherwise pass quickly.
    test_session(connecting)->set_connected(false);
    w->sidebar().update_sidebar_status(connecting, "connecting");
    w->set_active_session(active);
    w->schedule_update_layout();
    // The layout is only scheduled above, so it has to settle before the checks on who has a
    // viewport. An index of -1 means none.
    settle_layout();
    ASSERT_EQ(shown_in(standby), -1);
    ASSERT_EQ(shown_in(failed), -1);
    ASSERT_EQ(shown_in(connecting), -1);

    QTreeWidget* tree = w->sidebar().session_sidebar_tree();
    // The two sessions in the grid share the foreground colour, whether active or not; each of the
    // other states has a constant of its own.
    const struct {
        int id;
        const char* colour;
    } rows[] = {{active, FOREGROUND_COLOR},
                {shown, FOREGROUND_COLOR},
                {standby, STANDBY_COLOR},
                {failed, TEMP_WARN_COLOR},
                {connecting, CPU_WARN_COLOR}};
    for (const auto& row : rows) {
        SCOPED_TRACE(entry_text(row.id).toStdString());
        // Checks the state's colour before the click, so a later mismatch points to how the
        // selected row is drawn.
        ASSERT_EQ(entry_colour(row.id), row.colour);
        QTreeWidgetItem* item = entry(row.id);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                          tree->visualItemRect(item).center());
        ASSERT_TRUE(item->isSelected());
        // Selecting one row must drop the row of the round before, so that a single selection is
        // measured.
        ASSERT_EQ(tree->selectedItems().size(), 1);
        const auto [text, bg] = row_colours(tree, item);
        // Shows that the row was drawn as selected; without it the colour check could pass on a
        // row in its normal look.
        EXPECT_EQ(bg.name().toUpper().toStdString(), "#333333") << "the selection's background";
        // 24 allows a shift of 8 in each channel, for strokes whose pixels are slightly blended
        // with the background.
        EXPECT_LE(distance(text, color(row.colour)), 24)
            << "text drawn " << text.name().toStdString() << ", state colour " << row.colour;
    }
}

}  // namespace
