// The full terminal's view in a shown, active window, with the window's own
// shortcuts and the application-wide Ctrl keys installed as the main window
// has them: keys reach the program (in both cursor-key modes) and nothing
// else; scrollback, selection, copy, paste (bracketed when asked), mouse
// reports (Shift keeps the mouse for selection), the title, the size, and
// clipboard writes from the program refused. The program here is the test:
// it feeds bytes and reads what the sink got.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <mutex>

#include "app/global_input_filter.h"
#include "sessions/full_terminal_adapter.h"
#include "sessions/full_terminal_view.h"
#include "sessions/terminal_find_bar.h"
#include "support/event_loop.h"
#include "support/shown_bytes.h"

#include <QLabel>
#include <QLineEdit>

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

// Expected and received bytes both go through this before they are compared, so a failed check
// prints escape bytes in the same form on both sides.
std::string shown(const std::string& bytes) { return testsupport::shown_bytes(bytes); }

// Bytes run two ways here. Key and mouse events sent to view_ come out of the adapter's sink and
// pile up in sent_, while feed() pushes program output in through the adapter until the view shows
// it. The two counters record keys that ended up with the window's actions or the input filter
// instead of the view.
class FullTerminalViewTest : public ::testing::Test {
  protected:
    // The sinks are set before the window is shown, so bytes or sizes reported during the first
    // layout are caught too. A failed ASSERT here makes Google Test skip the test body.
    void SetUp() override {
        window_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window_.get());
        view_ = new FullTerminalView(window_.get());
        layout->addWidget(view_);
        // What the window around a session has: shortcuts of its own and
        // the application-wide Ctrl+H, Ctrl+U, Ctrl+Z, Ctrl+Y.
        for (const char* keys : {"Ctrl+Z", "Ctrl+Y", "Ctrl+H", "Ctrl+U", "Ctrl+C", "Ctrl+F", "Tab", "Esc", "F1",
                                 "Alt+X"}) {
            auto* a = new QAction(window_.get());
            a->setShortcut(QKeySequence(QString::fromLatin1(keys)));
            // With the window context an action competes for its key while the view has the focus.
            // The view must claim the key first, or the action fires and the program gets nothing.
            a->setShortcutContext(Qt::WindowShortcut);
            QObject::connect(a, &QAction::triggered, [this] { ++shortcuts_fired_; });
            window_->addAction(a);
        }
        // Stands in for the application-wide handler: it takes H, U, Z and Y by returning true and
        // counts them. The first callback does nothing.
        filter_ = std::make_unique<GlobalInputFilter>(
            [](QObject*, QEvent*) {},
            [this](QObject*, int key) {
                if (key != Qt::Key_H && key != Qt::Key_U && key != Qt::Key_Z && key != Qt::Key_Y) return false;
                ++filter_took_;
                return true;
            });
        adapter_ = std::make_unique<FullTerminalAdapter>(view_, 500);
        // The lock lets the sink run on another thread than the test's; sent() and take_sent()
        // hold the same mutex.
        adapter_->set_sink([this](std::string bytes) {
            std::lock_guard lock(mutex_);
            sent_ += bytes;
        });
        adapter_->set_size_sink([this](int c, int r) { size_ = {c, r}; });
        window_->resize(640, 360);
        window_->show();
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        view_->setFocus();
        // The first snapshot is waited for as well as the focus, because tests dereference
        // snapshot() without a null check.
        ASSERT_TRUE(wait_until([&] { return view_->hasFocus() && view_->snapshot(); }));
    }
    void TearDown() override {
        // The order matters: the filter's callback writes to this fixture and the adapter was
        // given view_, so both go before the window, which deletes view_ as its child. view_
        // dangles after this.
        filter_.reset();
        adapter_.reset();
        window_.reset();
    }

    // Returns a copy made under the lock, so a wait can poll it while the sink may still be
    // appending.
    std::string sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Reads and empties in one locked step, so a byte arriving in between is neither lost nor seen
    // twice.
    std::string take_sent() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }
    // Feeds bytes and waits until the screen shows text.
    void feed(const std::string& bytes, const QString& shows = {}) {
        adapter_->write(bytes);
        // The text to wait for should not be on the screen already: the wait would then end at
        // once, before the new bytes are shown.
        if (!shows.isEmpty()) {
            // A timeout is a fatal failure, but ASSERT only returns from this helper; the calling
            // test goes on.
            ASSERT_TRUE(wait_until([&] { return view_->visible_text().contains(shows); }))
                << view_->visible_text().toStdString();
        } else {
            const uint64_t target = adapter_->parsed_bytes();
            wait_until([&] { return adapter_->parsed_bytes() >= target; }, 1s);
            testsupport::pump_for(50ms);
        }
    }
    // Row and column count from 0, and the point is in the view's own coordinates, as the QTest
    // mouse calls expect.
    QPoint cell_center(int row, int col) const { return view_->cell_rect(row, col).center(); }

    std::unique_ptr<QWidget> window_;
    // Not owned here: window_ is its Qt parent and deletes it.
    FullTerminalView* view_ = nullptr;
    std::unique_ptr<FullTerminalAdapter> adapter_;
    std::unique_ptr<GlobalInputFilter> filter_;
    std::mutex mutex_;
    std::string sent_;
    // Columns first, then rows, as the size sink gets them.
    std::pair<int, int> size_{0, 0};
    int shortcuts_fired_ = 0;
    int filter_took_ = 0;
};

TEST_F(FullTerminalViewTest, KeysGoToTheProgramInBothCursorKeyModes) {
    // The two strings are the bytes wanted with cursor-key mode off and on. Only Up, Left, Home
    // and End differ: ESC [ A becomes ESC O A for Up. The window's ten shortcuts are all among
    // these keys, so a key taken by an action shows up as missing bytes and as a count.
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        std::string normal, application;
    } cases[] = {
        {"Ctrl+C", Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
        {"Ctrl+Z", Qt::Key_Z, Qt::ControlModifier, "\x1a", "\x1a"},
        {"Ctrl+H", Qt::Key_H, Qt::ControlModifier, "\x08", "\x08"},
        {"Ctrl+U", Qt::Key_U, Qt::ControlModifier, "\x15", "\x15"},
        {"Ctrl+Y", Qt::Key_Y, Qt::ControlModifier, "\x19", "\x19"},
        {"Ctrl+F", Qt::Key_F, Qt::ControlModifier, "\x06", "\x06"},
        {"Tab", Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
        {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, "\x1b[Z", "\x1b[Z"},
        {"Esc", Qt::Key_Escape, Qt::NoModifier, "\x1b", "\x1b"},
        {"Up", Qt::Key_Up, Qt::NoModifier, "\x1b[A", "\x1bOA"},
        {"Left", Qt::Key_Left, Qt::NoModifier, "\x1b[D", "\x1bOD"},
        {"Home", Qt::Key_Home, Qt::NoModifier, "\x1b[H", "\x1bOH"},
        {"End", Qt::Key_End, Qt::NoModifier, "\x1b[F", "\x1bOF"},
        {"F1", Qt::Key_F1, Qt::NoModifier, "\x1bOP", "\x1bOP"},
        {"F12", Qt::Key_F12, Qt::NoModifier, "\x1b[24~", "\x1b[24~"},
        {"Alt+X", Qt::Key_X, Qt::AltModifier, "\x1bx", "\x1bx"},
        {"Backspace", Qt::Key_Backspace, Qt::NoModifier, "\x7f", "\x7f"},
        {"Return", Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
        {"a letter", Qt::Key_Q, Qt::NoModifier, "q", "q"},
    };
    for (bool application : {false, true}) {
        // Private mode 1 is the cursor-key mode: h switches it on, l off.
        feed(application ? "\x1b[?1h" : "\x1b[?1l");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (application ? " (application keys)" : ""));
            // Drops what an earlier key left behind, so the comparison below sees this key alone.
            take_sent();
            QTest::keyClick(view_, c.key, c.mods);
            const std::string& want = application ? c.application : c.normal;
            // Waiting for the length lets a sequence that arrives in pieces complete. It is an
            // EXPECT, so one failing key does not hide the results of the rest.
            EXPECT_TRUE(wait_until([&] { return sent().size() >= want.size(); }, 2s));
            EXPECT_EQ(shown(take_sent()), shown(want));
            // Tab and Shift+Tab normally move the focus in Qt; here they must reach the program
            // and leave the focus where it is.
            EXPECT_TRUE(view_->hasFocus());
        }
    }
    EXPECT_EQ(shortcuts_fired_, 0);
    EXPECT_EQ(filter_took_, 0);
}

TEST_F(FullTerminalViewTest, ScrollsBackWithShiftPageUpAndTheWheel) {
    std::string lines;
    // Far more lines than a window of this height shows, so there is enough scrollback for three
    // pages up and the wheel step after them.
    for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + "\r\n";
    feed(lines + "last", "last");
    EXPECT_FALSE(view_->visible_text().contains("line 150\n"));
    QTest::keyClick(view_, Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_GT(view_->scrolled_back(), 0);
    QTest::keyClick(view_, Qt::Key_PageUp, Qt::ShiftModifier);
    QTest::keyClick(view_, Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_FALSE(view_->visible_text().contains("last"));
    // scrolled_back() is the distance from the live screen, 0 meaning the newest output is in
    // view.
    const int back = view_->scrolled_back();
    // New output keeps the lines in view where they are.
    const QString before = view_->visible_text();
    feed("\r\nmore\r\n");
    // The two line feeds push two rows into the scrollback. For the same lines to stay in view the
    // distance has to grow with them, to back + 2.
    ASSERT_TRUE(wait_until([&] { return view_->scrolled_back() > back; }));
    EXPECT_EQ(view_->visible_text(), before);
    QTest::keyClick(view_, Qt::Key_PageDown, Qt::ShiftModifier);
    // The distance stood at back + 2 after the new output, so a page down has to end below that.
    EXPECT_LT(view_->scrolled_back(), back + 2);
    // The wheel scrolls three lines a step; a key typed brings the live screen back.
    const int at = view_->scrolled_back();
    // An angle delta of 120 is one notch of an ordinary wheel; positive turns away from the user,
    // which scrolls back.
    QWheelEvent wheel(QPointF(cell_center(2, 2)), view_->mapToGlobal(QPointF(cell_center(2, 2))), {}, {0, 120},
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view_, &wheel);
    EXPECT_EQ(view_->scrolled_back(), at + 3);
    QTest::keyClick(view_, Qt::Key_A);
    EXPECT_EQ(view_->scrolled_back(), 0);
    EXPECT_TRUE(view_->visible_text().contains("more"));
}

TEST_F(FullTerminalViewTest, SelectsCopiesAndPastes) {
    feed("alpha beta gamma\r\nsecond line", "second line");
    // The b of beta is in column 6. Half a cell left of its centre is the cell's left edge, so the
    // b is wholly inside the selection.
    QTest::mousePress(view_, Qt::LeftButton, {}, cell_center(0, 6) - QPoint(view_->cell_rect(0, 0).width() / 2, 0));
    QTest::mouseMove(view_, cell_center(0, 10) + QPoint(view_->cell_rect(0, 0).width() / 2, 0));
    // Column 10 is the blank after beta, and the drag ends at its right edge. Columns 6 to 10 give
    // five characters, the blank included.
    QTest::mouseRelease(view_, Qt::LeftButton, {}, cell_center(0, 10) + QPoint(view_->cell_rect(0, 0).width() / 2, 0));
    ASSERT_TRUE(view_->has_selected_text());
    EXPECT_EQ(view_->selected_text(), QStringLiteral("beta "));
    QApplication::clipboard()->clear();
    QTest::keyClick(view_, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("beta "));
    EXPECT_EQ(sent(), "");  // the copy key is not the program's
    // Column 13 is the first m of gamma, which spans columns 11 to 15; a double click takes the
    // whole word.
    QTest::mouseDClick(view_, Qt::LeftButton, {}, cell_center(0, 13));
    EXPECT_EQ(view_->selected_text(), QStringLiteral("gamma"));

    QApplication::clipboard()->setText(QStringLiteral("echo one\nrm -rf x"));
    take_sent();
    QTest::keyClick(view_, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(wait_until([&] { return !sent().empty(); }));
    // The line break in the clipboard goes out as a carriage return, the byte the Return key
    // sends.
    EXPECT_EQ(shown(take_sent()), shown("echo one\rrm -rf x"));
    // Mode 2004 is bracketed paste: the program asks for markers around pasted text so it can tell
    // it from typing.
    feed("\x1b[?2004h");
    QTest::keyClick(view_, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    // 29 is the whole paste: 17 bytes of text (8 + 1 + 8) and two markers of 6 bytes each.
    ASSERT_TRUE(wait_until([&] { return sent().size() >= 29; }));
    EXPECT_EQ(shown(take_sent()), shown("\x1b[200~echo one\rrm -rf x\x1b[201~"));
    EXPECT_EQ(shortcuts_fired_, 0);
}

TEST_F(FullTerminalViewTest, MouseIsReportedWhenAskedAndShiftKeepsItForSelection) {
    feed("some text here", "some text here");
    QTest::mouseClick(view_, Qt::LeftButton, {}, cell_center(2, 3));
    // Nothing is expected to arrive, so there is no condition to wait for; the pause gives a
    // wrongly sent report time to show up.
    testsupport::pump_for(50ms);
    EXPECT_EQ(sent(), "");  // no mode asked: a click is the user's own
    // Mode 1000 asks for button presses and releases, 1006 for the SGR form of the reports.
    feed("\x1b[?1000h\x1b[?1006h");
    // These bytes put no text on the screen, so the mode in the snapshot shows that they were
    // taken in. Clicking earlier could still count as the user's own click.
    ASSERT_TRUE(wait_until([&] { return view_->snapshot()->mouse_mode == 1; }));
    QTest::mouseClick(view_, Qt::LeftButton, {}, cell_center(2, 3));
    // Two reports of 9 bytes each, one for the press and one for the release.
    ASSERT_TRUE(wait_until([&] { return sent().size() >= 18; })) << shown(sent());
    // Reports count from 1 and give the column first, so row 2, column 3 becomes 4;3. A final M is
    // the press, m the release.
    EXPECT_EQ(shown(take_sent()), shown("\x1b[<0;4;3M\x1b[<0;4;3m"));
    // With Shift held the program gets nothing and the text is selected.
    const QPoint from = cell_center(0, 0) - QPoint(view_->cell_rect(0, 0).width() / 2, 0);
    const QPoint to = cell_center(0, 3) + QPoint(view_->cell_rect(0, 0).width() / 2, 0);
    QTest::mousePress(view_, Qt::LeftButton, Qt::ShiftModifier, from);
    // The move carries no Shift, unlike the press and the release, so the drag must go on as a
    // selection without it.
    QTest::mouseMove(view_, to);
    QTest::mouseRelease(view_, Qt::LeftButton, Qt::ShiftModifier, to);
    testsupport::pump_for(50ms);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(view_->selected_text(), QStringLiteral("some"));
}

TEST_F(FullTerminalViewTest, TitleSizeAndClipboardWritesRefused) {
    // The spy has to exist before the bytes are fed, or the signal could be missed.
    QSignalSpy titles(adapter_.get(), &FullTerminalAdapter::title_changed);
    // OSC 2 sets the title and BEL ends it. The x after it shows on the screen only once the
    // parser is past the title, which must not be printed itself.
    feed("\x1b]2;build server \xe2\x80\x94 prod\x07" "x", "x");
    ASSERT_TRUE(wait_until([&] { return titles.count() >= 1; }));
    EXPECT_EQ(titles.last().at(0).toString(), QString::fromUtf8("build server \xe2\x80\x94 prod"));

    QApplication::clipboard()->setText(QStringLiteral("mine"));
    // OSC 52 with c asks to write the clipboard. The literal is split because a hex escape
    // swallows the hex digits after it, and the a of "after" is one.
    feed("\x1b]52;c;aGFja2Vk\x07" "after", "after");
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("mine"));
    EXPECT_EQ(sent(), "");

    const int cols = view_->cols();
    window_->resize(window_->width() + 160, window_->height() + 80);
    ASSERT_TRUE(wait_until([&] { return view_->cols() > cols; }));
    // Read with no further wait: once the view has more columns, the size sink must already have
    // been told.
    EXPECT_EQ(size_.first, view_->cols());
    EXPECT_EQ(size_.second, view_->rows());
    // The emulator follows: a line as wide as the new view fits on one row.
    feed("\r\n" + std::string(static_cast<size_t>(view_->cols()), 'w') + "\r\nend", "end");
    // If the emulator had kept the old, narrower width, the run of w would wrap and no row would
    // hold it in full.
    EXPECT_TRUE(view_->visible_text().contains(QString(view_->cols(), QLatin1Char('w')) + "\nend"));
}

TEST_F(FullTerminalViewTest, ScreenReadersGetTheScreenAndTheCursor) {
    // ESC [1D moves the cursor one cell left, from after the b onto it. In the read-out text
    // "first row" and its line break take offsets 0 to 9, so the a is at 10 and the b at 11.
    feed("first row\r\nab\x1b[1D", "first row");
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view_);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Full terminal"));
    EXPECT_EQ(a->role(), QAccessible::Terminal);
    ASSERT_NE(a->textInterface(), nullptr);
    EXPECT_TRUE(a->text(QAccessible::Value).startsWith(QStringLiteral("first row\nab")));
    // The cursor stands on the "b" of the second row.
    ASSERT_TRUE(wait_until([&] { return a->textInterface()->cursorPosition() == 11; }))
        << a->textInterface()->cursorPosition();
    EXPECT_EQ(a->textInterface()->text(11, 12), QStringLiteral("b"));
    // Accessibility rectangles are in screen coordinates, cell_rect() in the view's, hence the
    // mapping.
    EXPECT_EQ(a->textInterface()->characterRect(11).topLeft(), view_->mapToGlobal(view_->cell_rect(1, 1).topLeft()));
}

// Blanks at a row's end are not read out, except on the cursor's row up to
// the cursor: a prompt's space stands before it.
TEST_F(FullTerminalViewTest, ScreenReadersGetTheCursorPastTheBlanksBeforeIt) {
    struct Case {
        const char* bytes;
        const char* shown;  // the text feed waits for
        QString row;        // the cursor row as read out
        // Counted in QString's UTF-16 units, not in columns: after two wide characters and a blank
        // the cursor is in column 5 but at offset 3.
        int cursor;         // the cursor's offset in it
    };
    // In the second case the cursor moves from column 2 to 5 over cells never written, and three
    // blanks are read out. In the third it goes back from 6 to 2, inside the text, so the blanks
    // after abc are dropped.
    const Case cases[] = {
        {"READY$ ", "READY$", QStringLiteral("READY$ "), 7},
        {"ab\x1b[3C", "ab", QStringLiteral("ab   "), 5},
        {"abc   \x1b[4D", "abc", QStringLiteral("abc"), 2},
        {"\xe4\xb8\xad\xe6\x96\x87 ", "\xe4\xb8\xad", QStringLiteral("\u4e2d\u6587 "), 3},
        {"e\xcc\x81 x\x1b[1D", "x", QStringLiteral("e\u0301 x"), 3},
        {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80", QString::fromUtf8("\xf0\x9f\x98\x80 "), 3},
    };
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view_);
    ASSERT_NE(a, nullptr);
    QAccessibleTextInterface* text = a->textInterface();
    ASSERT_NE(text, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Clears the screen and goes to the top left. The first row ends in three blanks and the
        // cursor is not on it, so they must not be read out.
        feed(std::string("\x1b[2J\x1b[Hline one   \r\n") + c.bytes, c.shown);
        const QString first = QStringLiteral("line one\n");
        // The first row and its line break take 9 units, so the prompt case expects 9 + 7 = 16.
        ASSERT_TRUE(wait_until([&] { return text->cursorPosition() == first.size() + c.cursor; }))
            << text->cursorPosition();
        EXPECT_EQ(text->text(0, text->characterCount()).section(QLatin1Char('\n'), 0, 1),
                  first + c.row);
        // What stands before the cursor on its row must come back whole, with the blanks it was
        // moved past.
        EXPECT_EQ(text->text(static_cast<int>(first.size()), text->cursorPosition()), c.row.left(c.cursor));
    }
}

// A character's rectangle is the cell(s) it stands in, though the read-out
// text counts a character outside the BMP as two units and a combining mark
// as one of its own, and a wide character covers two cells.
TEST_F(FullTerminalViewTest, ScreenReadersGetTheCellsOfEachCharacter) {
    struct Case {
        const char* bytes;  // on the second row, after "x"
        int offset;         // in the second row's text
        int col;            // the first cell it stands in
        int cells;
    };
    // In the longest sequence the emoji is units 0 and 1 in columns 0 and 1, the wide character
    // unit 2 in columns 2 and 3, the e and its mark units 3 and 4, both in column 4, and y unit 5
    // in column 5. A mark therefore gives the rectangle of its base character.
    const Case cases[] = {
        {"ab", 1, 1, 1},
        {"\xe4\xb8\xad\xe6\x96\x87y", 0, 0, 2},
        {"\xe4\xb8\xad\xe6\x96\x87y", 1, 2, 2},
        {"\xe4\xb8\xad\xe6\x96\x87y", 2, 4, 1},
        {"e\xcc\x81y", 1, 0, 1},
        {"e\xcc\x81y", 2, 1, 1},
        {"a\xcc\x81\xcc\x82y", 3, 1, 1},
        {"\xf0\x9f\x98\x80y", 0, 0, 2},
        {"\xf0\x9f\x98\x80y", 1, 0, 2},
        {"\xf0\x9f\x98\x80y", 2, 2, 1},
        {"\xf0\x9f\x98\x80\xe4\xb8\xad" "e\xcc\x81y", 4, 4, 1},
        {"\xf0\x9f\x98\x80\xe4\xb8\xad" "e\xcc\x81y", 5, 5, 1},
    };
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view_);
    ASSERT_NE(a, nullptr);
    QAccessibleTextInterface* text = a->textInterface();
    ASSERT_NE(text, nullptr);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes) + " at " + std::to_string(c.offset));
        // Several cases repeat the same bytes, so only a new number tells this screen from the one
        // before.
        const std::string end = "end " + std::to_string(++n);
        feed(std::string("\x1b[2J\x1b[Hrow\r\n") + c.bytes + "\r\n" + end, QString::fromStdString(end));
        // The bytes start the second row, and "row" with its line break takes 4 units, so offset 0
        // there is 4 in the whole text.
        const int start = static_cast<int>(QStringLiteral("row\n").size()) + c.offset;
        const QString row = text->text(0, text->characterCount()).section(QLatin1Char('\n'), 1, 1);
        // The offsets mean something only if the row is read out exactly as it was fed.
        ASSERT_EQ(row, QString::fromUtf8(c.bytes));
        const QRect first = view_->cell_rect(1, c.col), last = view_->cell_rect(1, c.col + c.cells - 1);
        // Built from the top left of the first cell and the bottom right of the last, so a wide
        // character spans both of its cells; for one cell the two are the same.
        const QRect want(view_->mapToGlobal(first.topLeft()), view_->mapToGlobal(last.bottomRight()));
        EXPECT_EQ(text->characterRect(start), want);
    }
}

TEST_F(FullTerminalViewTest, CtrlShiftFFindsInTheScrollbackWithTheLineTerminalsFindBar) {
    // The bar works on the view through its find target. The signals below join the two: the view
    // asks for the bar to open and reports how many matches there are.
    auto* bar = new TerminalFindBar(view_->find_target(), window_.get(), window_.get(),
                                    QKeySequence(QStringLiteral("Ctrl+Shift+F")));
    window_->layout()->addWidget(bar);
    QObject::connect(view_, &FullTerminalView::find_requested, bar, &TerminalFindBar::open);
    QObject::connect(view_, &FullTerminalView::matches_changed, bar, &TerminalFindBar::show_count);
    std::string lines;
    for (int i = 1; i <= 120; ++i) lines += (i == 10 || i == 90 ? "the Needle " : "line ") + std::to_string(i) + "\r\n";
    feed(lines + "needle on screen", "needle on screen");

    QTest::keyClick(view_, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(wait_until([&] { return bar->isVisible() && bar->field()->hasFocus(); }));
    EXPECT_EQ(sent(), "");
    QTest::keyClicks(bar->field(), QStringLiteral("NEEDLE"));
    // The search ignores case and starts at the newest match, which is on the live screen, so the
    // view need not scroll.
    EXPECT_EQ(bar->count_label()->text(), QStringLiteral("3 of 3"));
    EXPECT_EQ(view_->scrolled_back(), 0);
    QTest::keyClick(bar->field(), Qt::Key_Return);
    EXPECT_EQ(bar->count_label()->text(), QStringLiteral("1 of 3"));
    EXPECT_TRUE(view_->visible_text().contains(QStringLiteral("the Needle 10"))) << view_->visible_text().toStdString();
    QTest::keyClick(bar->field(), Qt::Key_Return, Qt::ShiftModifier);
    // Shift+Return goes the other way and wraps from the first to the last.
    EXPECT_EQ(bar->count_label()->text(), QStringLiteral("3 of 3"));
    EXPECT_TRUE(view_->visible_text().contains(QStringLiteral("needle on screen")))
        << view_->scrolled_back() << "\n" << view_->visible_text().toStdString();
    // A field leaves Esc to the window's shortcuts: the test's own go first.
    for (QAction* a : window_->actions()) window_->removeAction(a);
    QTest::keyClick(bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    // Closing the bar must hand the focus back, so that typing goes to the program again.
    EXPECT_TRUE(wait_until([&] { return view_->hasFocus(); }));
    // The find key, the search text, Return and Esc all belonged to the bar; none of it may reach
    // the program.
    EXPECT_EQ(sent(), "");
}

}  // namespace
