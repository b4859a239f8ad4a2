// The terminal output view under real mouse and key events in a shown,
// active window: following the tail, the "new output below" mark, selection
// and copy, wrapping, the find bar and what screen readers get.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "sessions/terminal_find_bar.h"
#include "sessions/terminal_view.h"
#include "support/event_loop.h"

namespace {

using testsupport::wait_until;

// cell() and edge() start from these to turn rows and columns into pixels, and the wrapping test
// adds PAD_X twice to its width. They have to equal the view's own padding, or clicks and drags
// land on other characters.
constexpr int PAD_X = 5, PAD_Y = 2;

QString numbered(int from, int to) {
    QString s;
    for (int i = from; i < to; ++i) s += QStringLiteral("line %1\n").arg(i);
    return s;
}

// A find bar above a terminal view in a real top-level window. The constructor returns after the
// window is active and the view has the focus, since the tests send keys straight away. Its checks
// are EXPECT_TRUE because the ASSERT macros contain a return statement, which a constructor can't
// use.
struct Window {
    explicit Window(int width = 420, int height = 220, size_t max_lines = 20000) {
        auto* box = new QVBoxLayout(&top);
        box->setContentsMargins(0, 0, 0, 0);
        view = new TerminalView(&top, max_lines);
        view->setFont(app_font(FONT_SIZE));
        bar = new TerminalFindBar(view, &top, &top);
        box->addWidget(bar);
        // The stretch of 1 gives the view the height the bar leaves, so showing the bar makes the
        // view shorter.
        box->addWidget(view, 1);
        top.resize(width, height);
        top.show();
        top.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&top));
        view->setFocus();
        EXPECT_TRUE(wait_until([&] { return view->hasFocus(); }));
    }
    // Centre of character column col of visible row row (monospaced font).
    QPoint cell(int row, int col) const {
        const QFontMetricsF fm(view->font());
        const qreal w = fm.horizontalAdvance(QLatin1Char('a'));
        const int lh = static_cast<int>(std::ceil(fm.lineSpacing()));
        return QPoint(PAD_X + static_cast<int>(w * col + 1), PAD_Y + lh * row + lh / 2);
    }
    // Left edge of character column col.
    QPoint edge(int row, int col) const {
        // A quarter of a character is taken off so that the point falls just beside the boundary
        // between two columns. With characters 8 wide, column 6 begins at 5 + 48 = 53 and edge(0,
        // 6) gives 5 + 47 = 52, near enough for a selection to snap to the boundary.
        const QFontMetricsF fm(view->font());
        const qreal w = fm.horizontalAdvance(QLatin1Char('a'));
        const QPoint c = cell(row, 0);
        return QPoint(PAD_X + static_cast<int>(w * col + 1 - w / 4), c.y());
    }
    // Points are in viewport coordinates, because a scroll area gets its mouse events through its
    // viewport.
    void drag(QPoint from, QPoint to) {
        QWidget* vp = view->viewport();
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, from);
        // Built by hand to carry the state of a drag: no button changed in this event, but the
        // left one is held. sendEvent() delivers it before returning, so the view has handled the
        // move when the release comes.
        QMouseEvent move(QEvent::MouseMove, to, vp->mapToGlobal(to), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, to);
    }
    bool refreshed() {
        return wait_until([&] { return view->visible_text() == view->visible_text(); });
    }

    // Owns the layout, the view and the bar through Qt's parent links, so the two raw pointers
    // below need no delete and are valid as long as this is.
    QWidget top;
    TerminalView* view = nullptr;
    TerminalFindBar* bar = nullptr;
};

TEST(TerminalView, FollowsTheTailOnlyWhileAtTheBottom) {
    Window w;
    TerminalView* v = w.view;
    v->append(numbered(0, 200));
    // Polled, so the test doesn't depend on how soon after append() the view brings its text up to
    // date. It is an ASSERT because the checks after it mean nothing until the output is there.
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("line 199")); }));
    EXPECT_TRUE(v->at_bottom());
    EXPECT_EQ(v->verticalScrollBar()->value(), v->verticalScrollBar()->maximum());
    EXPECT_FALSE(v->new_output_below());

    // At the bottom, new output scrolls the view along.
    v->append(numbered(200, 210));
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("line 209")); }));
    EXPECT_FALSE(v->visible_text().contains(QStringLiteral("line 150\n")));
    EXPECT_FALSE(v->new_output_below());

    // The user scrolls up: the view stays there while output streams.
    QTest::keyClick(v, Qt::Key_PageUp);
    QTest::keyClick(v, Qt::Key_PageUp);
    ASSERT_FALSE(v->at_bottom());
    // Position and text are both noted before more output arrives, to be compared with the same
    // two afterwards.
    const size_t top = v->top_line();
    const QString shown = v->visible_text();
    ASSERT_FALSE(shown.contains(QStringLiteral("line 209")));
    for (int i = 0; i < 5; ++i) v->append(numbered(210 + i * 10, 220 + i * 10));
    // This wait has to come before the comparisons: once the mark is set the view has taken in new
    // output, so an unchanged position shows that it held still and not that nothing had happened
    // yet.
    ASSERT_TRUE(wait_until([&] { return v->new_output_below(); }));
    EXPECT_EQ(v->top_line(), top);
    EXPECT_EQ(v->visible_text(), shown);
    EXPECT_FALSE(v->at_bottom());
    // Found by object name, which must stay the same in the view. A wrong name gives null, caught
    // by the ASSERT before the pointer is used.
    auto* mark = v->findChild<QPushButton*>(QStringLiteral("new_output_mark"));
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->text(), QStringLiteral("new output below"));
    EXPECT_TRUE(mark->isVisible());

    // A click on the mark goes to the end, and the view follows again.
    QTest::mouseClick(mark, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("line 259")); }));
    EXPECT_TRUE(v->at_bottom());
    EXPECT_FALSE(mark->isVisible());
    v->append(QStringLiteral("tail after the mark\n"));
    EXPECT_TRUE(wait_until(
        [&] { return v->visible_text().contains(QStringLiteral("tail after the mark")); }));

    // Scrolling back down by hand also ends the mark.
    QTest::keyClick(v, Qt::Key_PageUp);
    v->append(numbered(300, 302));
    ASSERT_TRUE(wait_until([&] { return v->new_output_below(); }));
    // Bounded at five pages, so a view that can't reach the bottom fails the next check and
    // doesn't hang the test.
    for (int i = 0; i < 5 && !v->at_bottom(); ++i) QTest::keyClick(v, Qt::Key_PageDown);
    EXPECT_TRUE(v->at_bottom());
    EXPECT_FALSE(v->new_output_below());
    EXPECT_TRUE(v->visible_text().contains(QStringLiteral("line 301")));
}

TEST(TerminalView, AViewScrolledUpKeepsItsLinesWhileOldOnesAreDropped) {
    Window w(420, 220, 100);
    TerminalView* v = w.view;
    v->append(numbered(0, 100));
    ASSERT_TRUE(wait_until([&] { return v->at_bottom() && v->visible_text().contains(QStringLiteral("line 99")); }));
    for (int i = 0; i < 3; ++i) QTest::keyClick(v, Qt::Key_PageUp);
    const QString shown = v->visible_text();
    ASSERT_FALSE(shown.isEmpty());
    v->append(numbered(100, 120));  // the oldest 20 go
    ASSERT_TRUE(wait_until([&] { return v->new_output_below(); }));
    // The text is compared, as a position counted from the oldest kept line moves when lines are
    // dropped.
    EXPECT_EQ(v->visible_text(), shown);
    EXPECT_EQ(v->line_count(), 100u);
}

TEST(TerminalView, MouseSelectionCopiesWithCtrlShiftCAndTheMenuSaysSo) {
    Window w;
    TerminalView* v = w.view;
    v->append(QStringLiteral("alpha bravo\ncharlie delta\necho"));
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("echo")); }));
    // The clipboard belongs to the whole application, so text left by another test could otherwise
    // pass for a copy made here.
    QApplication::clipboard()->clear();

    // From "bravo" on row 0 to the middle of "charlie" on row 1.
    w.drag(w.edge(0, 6), w.edge(1, 4));
    ASSERT_TRUE(v->has_selected_text());
    // "alpha " fills columns 0 to 5, so the drag began at the "b" in column 6; it ended at column
    // 4 of the next row, after "char". The line break between the rows is part of the selection.
    EXPECT_EQ(v->selected_text(), QStringLiteral("bravo\nchar"));
    // Read by name through Qt's property system. An unknown name gives an invalid QVariant, which
    // toBool() turns into false, so renaming the property fails here.
    EXPECT_TRUE(v->property("hasSelectedText").toBool());  // what the context menu asks
    QTest::keyClick(v, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("bravo\nchar"));

    // The platform's copy key copies a selection too, and never interrupts then.
    int interrupts = 0;
    v->on_interrupt = [&] { ++interrupts; };
    w.drag(w.edge(2, 0), w.edge(2, 4));
    // On Linux this sequence is Ctrl+C, the same key that interrupts below. What it does depends
    // on whether there is a selection, and the counter tells the two apart.
    QTest::keySequence(v, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("echo"));
    EXPECT_EQ(interrupts, 0);
    // Without a selection Ctrl+C is the interrupt.
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, w.cell(0, 2));
    // The plain click has to drop the selection first, or the next Ctrl+C would copy again and the
    // counter would stay at 0.
    ASSERT_FALSE(v->has_selected_text());
    QTest::keyClick(v, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(interrupts, 1);
    // Still the text of the previous copy: an interrupt leaves the clipboard alone.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("echo"));

    // Double click takes a word; the copy from the shared menu uses the same path.
    QTest::mouseDClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, w.cell(1, 9));
    // "charlie " takes columns 0 to 7, so column 9 is the "e" of "delta".
    EXPECT_EQ(v->selected_text(), QStringLiteral("delta"));
    // Called by name through the meta-object, which works for slots and invokable methods. If the
    // name can't be found nothing is copied, and the clipboard still holds "echo".
    QMetaObject::invokeMethod(v, "copy");
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("delta"));
}

TEST(TerminalView, KeyboardSelectsAllOrFromTheEnd) {
    Window w;
    TerminalView* v = w.view;
    v->append(QStringLiteral("first\nsecond line\nlast"));
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("last")); }));
    QTest::keySequence(v, QKeySequence::SelectAll);
    QTest::keyClick(v, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("first\nsecond line\nlast"));

    QTest::keyClick(v, Qt::Key_Escape);
    EXPECT_FALSE(v->has_selected_text());
    // With no selection left, extending starts at the end of the text. That is column 4 of "last",
    // so one row up lands after "seco" and the selection begins with "nd line".
    QTest::keyClick(v, Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(v->selected_text(), QStringLiteral("nd line\nlast"));
    QTest::keyClick(v, Qt::Key_Home, Qt::ShiftModifier);
    EXPECT_EQ(v->selected_text(), QStringLiteral("second line\nlast"));
    // From column 0 a step left crosses the line break to the end of "first", so the selection
    // gains just the newline.
    QTest::keyClick(v, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(v->selected_text(), QStringLiteral("\nsecond line\nlast"));
    // The first step gives the newline back and the second passes the "s", which leaves "econd
    // line".
    QTest::keyClick(v, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(v, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(v->selected_text(), QStringLiteral("econd line\nlast"));
}

TEST(TerminalView, LongLinesWrapAtTheWidthPreferringBlanks) {
    Window w(420, 220);
    TerminalView* v = w.view;
    const QFontMetricsF fm(v->font());
    // The pixel width for 20 columns is cut to a whole number below, and the extra 1 makes up for
    // that: at 7.83 pixels a character, 156.6 becomes 156, then 157. Without it the last column
    // might not fit.
    const int cols = 20;
    // A view exactly cols characters wide, plus its padding and scroll bar.
    w.top.resize(static_cast<int>(fm.horizontalAdvance(QLatin1Char('a')) * cols) + 2 * PAD_X + 1 +
                     v->verticalScrollBar()->sizeHint().width(),
                 220);
    v->append(QStringLiteral("aaaa bbbb cccc dddd eeee ffff\n") + QString(45, QLatin1Char('x')));
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("ffff")); }));
    // "aaaa bbbb cccc dddd " is exactly 20 characters, so the row breaks after the blank and keeps
    // it. The run of 45 has no blank to break at and is cut at the width: 20, 20 and 5.
    EXPECT_EQ(v->visible_text(), QStringLiteral("aaaa bbbb cccc dddd \neeee ffff\n") +
                                     QString(20, QLatin1Char('x')) + QLatin1Char('\n') +
                                     QString(20, QLatin1Char('x')) + QLatin1Char('\n') +
                                     QString(5, QLatin1Char('x')));
    // Wrapping is only how it shows: the text and a copy keep the lines whole.
    EXPECT_EQ(v->line_count(), 2u);
    QTest::keySequence(v, QKeySequence::SelectAll);
    EXPECT_EQ(v->selected_text(), QStringLiteral("aaaa bbbb cccc dddd eeee ffff\n") + QString(45, QLatin1Char('x')));

    // Wider: one row per line again.
    w.top.resize(900, 220);
    ASSERT_TRUE(wait_until([&] { return !v->visible_text().contains(QStringLiteral("dddd \n")); }));
    // At this width both lines fit on one row, and both rows fit in the height, so what is visible
    // equals the whole text.
    EXPECT_EQ(v->visible_text(), v->toPlainText());
}

TEST(TerminalView, FindBarCountsMatchesAndStepsThroughThem) {
    Window w(500, 220);
    TerminalView* v = w.view;
    // Three spellings of the word, at the start, middle and end, far enough apart that stepping
    // between them has to scroll. The numbered lines don't contain it.
    v->append(QStringLiteral("ERROR at start\n") + numbered(0, 100) +
              QStringLiteral("an error in the middle\n") + numbered(100, 200) +
              QStringLiteral("last Error\n"));
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("last Error")); }));
    EXPECT_FALSE(w.bar->isVisible());

    QTest::keyClick(v, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return w.bar->isVisible() && w.bar->field()->hasFocus(); }));
    QTest::keyClicks(w.bar->field(), QStringLiteral("error"));
    // Read without waiting: the search has to run while the field's text changes, not later from a
    // timer.
    EXPECT_EQ(v->match_count(), 3);
    // The newest match comes first.
    EXPECT_EQ(w.bar->count_label()->text(), QStringLiteral("3 of 3"));

    QTest::keyClick(w.bar->field(), Qt::Key_Return);  // next wraps to the oldest
    EXPECT_EQ(w.bar->count_label()->text(), QStringLiteral("1 of 3"));
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("ERROR at start")); }));
    EXPECT_FALSE(v->at_bottom());

    QTest::mouseClick(w.bar->next_button(), Qt::LeftButton);
    EXPECT_EQ(w.bar->count_label()->text(), QStringLiteral("2 of 3"));
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("an error in the middle")); }));

    // Shift+Return steps back from 2 to 1, and the button then wraps from 1 to 3, the opposite of
    // the wrap above.
    QTest::keyClick(w.bar->field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(w.bar->count_label()->text(), QStringLiteral("1 of 3"));
    QTest::mouseClick(w.bar->previous_button(), Qt::LeftButton);
    EXPECT_EQ(w.bar->count_label()->text(), QStringLiteral("3 of 3"));

    // New output that matches is counted as it arrives.
    v->append(QStringLiteral("another error\n"));
    // The total grows but the current match stays the third; the new one is the fourth and isn't
    // jumped to.
    EXPECT_TRUE(wait_until([&] { return w.bar->count_label()->text() == QStringLiteral("3 of 4"); }))
        << w.bar->count_label()->text().toStdString();

    // The field now ends in "zzz", which is nowhere in the output.
    QTest::keyClicks(w.bar->field(), QStringLiteral("zzz"));
    EXPECT_EQ(w.bar->count_label()->text(), QStringLiteral("No matches"));
    EXPECT_FALSE(w.bar->next_button()->isEnabled());

    // Closing also clears the matches and hands the keyboard back to the terminal. The focus is
    // polled, as it may move a little later than the bar hides.
    QTest::keyClick(w.bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(w.bar->isVisible());
    EXPECT_EQ(v->match_count(), 0);
    EXPECT_TRUE(wait_until([&] { return v->hasFocus(); }));
}

// Output that is one letter over and over (a peer's choice) and a find for
// that letter: the newest MAX_MATCHES are found and stepped through, not the
// 800,000 there are (16 bytes each, gigabytes at the full line limit).
TEST(TerminalView, FindKeepsTheNewestMatchesUpToItsLimit) {
    Window w(500, 220, 100);
    TerminalView* v = w.view;
    for (int i = 0; i < 100; ++i) v->append(QString(8000, QLatin1Char('e')) + QStringLiteral("\n"));
    v->append(QStringLiteral("the end"));
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("the end")); }));
    QTest::keyClick(v, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return w.bar->isVisible() && w.bar->field()->hasFocus(); }));
    QTest::keyClicks(w.bar->field(), QStringLiteral("E"));
    const int most = static_cast<int>(TerminalView::MAX_MATCHES);
    EXPECT_EQ(v->match_count(), most);
    // arg() replaces all places with the same number, so both sides get the limit: the current
    // match is the newest of those kept.
    EXPECT_EQ(w.bar->count_label()->text(), QStringLiteral("%1 of %1").arg(most));
    EXPECT_TRUE(v->visible_text().contains(QStringLiteral("the end")));
    // Where that match lies: "the end" has two of the letters, which leaves 99,998 for the long
    // lines. At 8,000 a line that reaches into the 13th from the end, number 87 counted from 0.
    // The limit of 100 has dropped the first of the 101 lines, so its index is 86.
    QTest::keyClick(w.bar->field(), Qt::Key_Return);  // wraps to the oldest kept
    EXPECT_EQ(w.bar->count_label()->text(), QStringLiteral("1 of %1").arg(most));
    // The oldest kept match lies 100,000 letters before the end: in line 86.
    EXPECT_EQ(v->top_line() <= 86 && 86 < v->top_line() + 20, true) << v->top_line();
}

TEST(TerminalView, ScreenReadersGetTheNameAndTheVisibleText) {
    // A low window, so that the visible text is a small part of the 300 lines.
    Window w(420, 120);
    TerminalView* v = w.view;
    v->setAccessibleName(QStringLiteral("Terminal output: box"));
    v->append(numbered(0, 300));
    ASSERT_TRUE(wait_until([&] { return v->visible_text().contains(QStringLiteral("line 299")); }));
    // Qt keeps this interface and deletes it with the widget, so the test must not.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(v);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Terminal output: box"));
    EXPECT_TRUE(a->state().readOnly);
    QAccessibleTextInterface* t = a->textInterface();
    ASSERT_TRUE(t);
    const QString text = t->text(0, t->characterCount());
    // Readers get the rows on screen, not the whole scrollback.
    EXPECT_EQ(text, v->visible_text());
    EXPECT_TRUE(text.contains(QStringLiteral("line 298")));
    EXPECT_FALSE(text.contains(QStringLiteral("line 100\n")));  // scrolled off
    EXPECT_EQ(a->text(QAccessible::Value), text);
    // A round trip from offset to rectangle and back. Both calls use screen coordinates, so the
    // centre of a character's rectangle has to give the same offset again.
    const int at = static_cast<int>(text.indexOf(QStringLiteral("line 298")));
    const QRect r = t->characterRect(at);
    ASSERT_FALSE(r.isNull());
    EXPECT_EQ(t->offsetAtPoint(r.center()), at);
}

}  // namespace
