/*
 * Draws a terminal screen from immutable snapshots and turns keys, mouse and wheel into operations
 * for the emulator. It does not touch the emulator itself: operations go out through on_input, and
 * a later snapshot shows their effect. Lines have running numbers, first those in the scrollback
 * and then the screen's rows from scrollback_end on, so selection, matches and the scrolled view
 * keep their place as output arrives. Painting, selecting, finding and the screen reader text all
 * fetch rows by that number through line(). Font and widget size decide the grid, and a change of
 * grid is announced by size_changed.
 */
#include "sessions/full_terminal_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "common/own_undo_keys.h"
#include "common/palette.h"
#include "common/ui_helpers.h"

namespace {
constexpr int PAD = 2;
constexpr int WHEEL_LINES = 3;
// Rows kept decoded while scrolled back: a few screens.
constexpr size_t ROW_CACHE_MAX = 2000;

// Splits a 0xRRGGBB value into its parts: 0xFF8000 gives red 255, green 128, blue 0.
QColor rgb(uint32_t c) {
    return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

int mods_of(Qt::KeyboardModifiers m) {
    int mods = MOD_NONE;
    if (m & Qt::ShiftModifier) mods |= MOD_SHIFT;
    if (m & Qt::AltModifier) mods |= MOD_ALT;
    if (m & Qt::ControlModifier) mods |= MOD_CTRL;
    return mods;
}

bool is_copy(const QKeyEvent* e) {
    return e->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier) && e->key() == Qt::Key_C;
}
bool is_paste(const QKeyEvent* e) {
    return (e->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier) && e->key() == Qt::Key_V) ||
           (e->modifiers() == Qt::ShiftModifier && e->key() == Qt::Key_Insert);
}
bool is_find(const QKeyEvent* e) {
    return e->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier) && e->key() == Qt::Key_F;
}
bool is_scroll_key(const QKeyEvent* e) {
    return e->modifiers() == Qt::ShiftModifier && (e->key() == Qt::Key_PageUp || e->key() == Qt::Key_PageDown);
}

// Screen readers: the shown rows as read-only text, with the cursor.
class FullTerminalAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit FullTerminalAccessible(FullTerminalView* v) : QAccessibleWidget(v, QAccessible::Terminal) {}
    FullTerminalView* view() const { return static_cast<FullTerminalView*>(widget()); }

    // The cast to the text interface has to come before the conversion to void*: with two base
    // classes that part of the object may lie at another address than the object itself.
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return view()->visible_text();
        return QAccessibleWidget::text(t);
    }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    // visible_cursor_offset() gives -1 for a hidden or scrolled-away cursor; assistive tools get 0
    // then.
    int cursorPosition() const override { return std::max(0, view()->visible_cursor_offset()); }
    void setCursorPosition(int) override {}
    // start is forced into the text and end to no less than start, so a range from before an
    // update, when the text was longer, gives a shorter or empty string.
    QString text(int start, int end) const override {
        const QString all = view()->visible_text();
        start = std::clamp(start, 0, static_cast<int>(all.size()));
        end = std::clamp(end, start, static_cast<int>(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(view()->visible_text().size()); }
    QRect characterRect(int offset) const override {
        const QRect r = view()->visible_char_rect(offset);
        return r.isNull() ? r : QRect(view()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }
};

// Qt asks its installed factories about many kinds of object; nullptr leaves the others to the
// rest of the factories.
QAccessibleInterface* full_terminal_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("FullTerminalView"))
        if (auto* v = qobject_cast<FullTerminalView*>(object)) return new FullTerminalAccessible(v);
    return nullptr;
}

// Decides what a double click takes in. With '/', '.', '~' and '-' among the word characters, a
// path such as ~/src/a-b.cpp is picked whole, and everything beyond ASCII counts as part of a
// word.
bool word_char(char32_t c) {
    return c > 0x7F || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           c == U'_' || c == U'-' || c == U'.' || c == U'/' || c == U'~';
}
}  // namespace

FullTerminalView::FullTerminalView(QWidget* parent) : QWidget(parent) {
    // A static local, so the factory is installed once however many terminals are opened.
    static const bool factory = [] {
        QAccessible::installFactory(full_terminal_accessible);
        return true;
    }();
    (void)factory;
    setFocusPolicy(Qt::StrongFocus);
    // Tells Qt not to clear the background first, so paintEvent() must fill the whole rectangle it
    // is given before it does anything else.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // Moves with no button held must arrive too, for programs that ask for them (mouse_mode 3 in
    // mouseMoveEvent).
    setMouseTracking(true);
    setAccessibleName(QStringLiteral("Full terminal"));
    // The application-wide Ctrl+H, Ctrl+U, Ctrl+Z and Ctrl+Y leave these
    // keys to the program in the terminal.
    keep_own_undo_keys(this);
    keep_own_control_keys(this);
    setFont(app_font(FONT_SIZE));
    update_metrics();
}

FullTerminalView::~FullTerminalView() = default;

// The cache is keyed by line number, and the same number means another line in another scrollback,
// so it is emptied with the change.
void FullTerminalView::set_scrollback(std::shared_ptr<const TerminalScrollback> scrollback) {
    scrollback_ = std::move(scrollback);
    row_cache_.clear();
}

void FullTerminalView::show_snapshot(std::shared_ptr<const TerminalSnapshot> snapshot) {
    if (!snapshot) return;
    // Taken while the old snapshot and scroll_ still belong together; after the swap the same
    // scroll_ would name a different line.
    const uint64_t old_top = top_line();
    const std::shared_ptr<const TerminalSnapshot> old = std::move(snapshot_);
    snapshot_ = std::move(snapshot);
    if (scroll_ > 0 && old) {
        // Scrolled back: the same lines stay in view while new ones arrive.
        const uint64_t end = snapshot_->scrollback_end + screen_skip();
        const int kept = scrollback_ ? static_cast<int>(std::min<size_t>(scrollback_->size(), INT32_MAX)) : 0;
        scroll_ = static_cast<int>(std::min<uint64_t>(end - std::min(end, old_top), static_cast<uint64_t>(kept)));
        update();
    } else if (!old || old->rows != snapshot_->rows || old->cols != snapshot_->cols ||
               old->scrollback_end != snapshot_->scrollback_end || old->reverse_screen != snapshot_->reverse_screen) {
        update();
    } else {
        // Only the rows that changed, and the cursor's old and new rows.
        const int n = std::min<int>(snapshot_->rows, static_cast<int>(snapshot_->lines.size()));
        // Compares the row pointers and not the cells: an unchanged row is shared between
        // snapshots, so a different pointer marks a row to repaint.
        for (int r = 0; r < n; ++r)
            if (old->lines[static_cast<size_t>(r)] != snapshot_->lines[static_cast<size_t>(r)])
                update(QRect(0, PAD + r * cell_h_, width(), cell_h_));
        if (old->cursor_row != snapshot_->cursor_row || old->cursor_col != snapshot_->cursor_col ||
            old->cursor_visible != snapshot_->cursor_visible) {
            update(QRect(0, PAD + old->cursor_row * cell_h_, width(), cell_h_));
            update(QRect(0, PAD + snapshot_->cursor_row * cell_h_, width(), cell_h_));
        }
    }
    // Both events and the cursor offset are worked out only while an accessibility client is
    // active, since the offset builds the text of each row above the cursor.
    if (QAccessible::isActive()) {
        QAccessibleEvent ev(this, QAccessible::VisibleDataChanged);
        QAccessible::updateAccessibility(&ev);
        QAccessibleTextCursorEvent moved(this, std::max(0, visible_cursor_offset()));
        QAccessible::updateAccessibility(&moved);
    }
}

// ---------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------

void FullTerminalView::update_metrics() {
    // The index is 1 for bold plus 2 for italic, and paint_row() computes it the same way, so the
    // order here is fixed.
    fonts_[0] = font();
    fonts_[1] = font();
    fonts_[1].setBold(true);
    fonts_[2] = font();
    fonts_[2].setItalic(true);
    fonts_[3] = fonts_[1];
    fonts_[3].setItalic(true);
    const QFontMetricsF fm(fonts_[0]);
    // The width stays fractional, to match where the font really puts the characters of a run. The
    // floor of 1 keeps update_grid_size() from dividing by zero with a font that reports no width.
    cell_w_ = std::max<qreal>(1, fm.horizontalAdvance(QLatin1Char('M')));
    cell_h_ = std::max(1, static_cast<int>(std::ceil(fm.lineSpacing())));
    ascent_ = static_cast<int>(std::ceil(fm.ascent()));
    update_grid_size();
}

void FullTerminalView::update_grid_size() {
    // The padding is taken off both sides before dividing: at 684 pixels and a cell width of 8.5,
    // (684 - 4) / 8.5 gives 80 columns. The clamp holds the grid within what the emulator accepts,
    // even for a widget with no size yet.
    const int c = std::clamp(static_cast<int>((width() - 2 * PAD) / cell_w_), TerminalEmulator::MIN_COLS,
                                 TerminalEmulator::MAX_COLS);
    const int r = std::clamp((height() - 2 * PAD) / cell_h_, TerminalEmulator::MIN_ROWS, TerminalEmulator::MAX_ROWS);
    // Most pixel-wise resizes leave the grid as it was; returning here spares the session a size
    // message for each of them.
    if (c == cols_ && r == rows_) return;
    cols_ = c;
    rows_ = r;
    emit size_changed(cols_, rows_);
}

// Both edges are rounded from the column number and not from a rounded width, so neighbours share
// an edge and errors do not add up. At 8.4 pixels a cell, column 0 covers 0 to 8 and column 1
// covers 8 to 17, leaving no gaps.
QRect FullTerminalView::cell_rect(int row, int col) const {
    const int x0 = PAD + static_cast<int>(std::lround(col * cell_w_));
    const int x1 = PAD + static_cast<int>(std::lround((col + 1) * cell_w_));
    return QRect(x0, PAD + row * cell_h_, x1 - x0, cell_h_);
}

void FullTerminalView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    update_grid_size();
}

void FullTerminalView::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        update_metrics();
        update();
    }
}

uint64_t FullTerminalView::top_line() const {
    if (!snapshot_) return 0;
    const uint64_t end = snapshot_->scrollback_end + screen_skip();
    return end - std::min<uint64_t>(end, static_cast<uint64_t>(scroll_));
}

uint64_t FullTerminalView::screen_skip() const {
    // Until the emulator has taken a smaller size, its cursor row stays in
    // view, as it will once the screen has shrunk.
    return snapshot_ ? static_cast<uint64_t>(std::max(0, snapshot_->cursor_row - (rows_ - 1))) : 0;
}

// Finds a line by its running number, on the screen from scrollback_end on and in the scrollback
// before it. Gives nullptr past the screen or when the scrollback returns nothing for that number,
// so callers must check.
const TerminalRow* FullTerminalView::line(uint64_t number) const {
    if (!snapshot_) return nullptr;
    const uint64_t end = snapshot_->scrollback_end;
    if (number >= end) {
        const uint64_t r = number - end;
        if (r >= snapshot_->lines.size()) return nullptr;
        return snapshot_->lines[static_cast<size_t>(r)].get();
    }
    if (!scrollback_) return nullptr;
    auto it = row_cache_.find(number);
    if (it != row_cache_.end()) return &it->second;
    // Emptied as a whole when too large, which ends the life of row pointers handed out before. A
    // caller should finish with one row before it asks for the next.
    if (row_cache_.size() > ROW_CACHE_MAX) row_cache_.clear();
    std::vector<TerminalRow> got = scrollback_->rows(number, number + 1);
    if (got.empty()) return nullptr;
    return &row_cache_.emplace(number, std::move(got.front())).first->second;
}

const TerminalRow* FullTerminalView::row_at(int y) const {
    return line(top_line() + static_cast<uint64_t>(y));
}

// ---------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------

void FullTerminalView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    const bool reverse = snapshot_ && snapshot_->reverse_screen;
    const QColor bg = color(reverse ? FOREGROUND_COLOR : BACKGROUND_COLOR);
    p.fillRect(e->rect(), bg);
    if (!snapshot_) return;
    // Only rows touching the dirty rectangle are painted, which is what makes the row-wise updates
    // of show_snapshot() pay off.
    const int first = std::max(0, (e->rect().top() - PAD) / cell_h_);
    const int last = std::min(rows_ - 1, (e->rect().bottom() - PAD) / cell_h_);
    const uint64_t top = top_line();
    const bool live_cursor = snapshot_->cursor_visible || !hasFocus();
    for (int y = first; y <= last; ++y) {
        const TerminalRow* row = row_at(y);
        if (!row) continue;
        const uint64_t number = top + static_cast<uint64_t>(y);
        int cursor_col = -1;
        // The cursor is matched by line number, so it moves down with its line while the view is
        // scrolled back and goes once that line is out of view.
        if (live_cursor && snapshot_->cursor_visible &&
            number == snapshot_->scrollback_end + static_cast<uint64_t>(snapshot_->cursor_row))
            cursor_col = snapshot_->cursor_col;
        paint_row(p, y, *row, cursor_col);
    }
    if (!matches_.empty()) {
        // Matches in view, found by line number (they are in order).
        const int len = static_cast<int>(needle_.size());
        // Binary search for the first match at or after the first painted row; the loop ends past
        // the last one. The cost depends on the matches in view, not on how many there are in the
        // scrollback.
        auto it = std::lower_bound(matches_.begin(), matches_.end(), Pos{top + static_cast<uint64_t>(first), 0});
        for (; it != matches_.end() && it->line <= top + static_cast<uint64_t>(last); ++it) {
            const bool is_current = current_ >= 0 && *it == matches_[static_cast<size_t>(current_)];
            QColor mark = color(CPU_WARN_COLOR);
            mark.setAlpha(is_current ? 170 : 80);
            const int y = static_cast<int>(it->line - top);
            const QRect r0 = cell_rect(y, it->col), r1 = cell_rect(y, std::min(cols_, it->col + len) - 1);
            p.fillRect(QRect(r0.topLeft(), r1.bottomRight()), mark);
        }
    }
    if (has_selection_) {
        // The anchor may lie after the extent when the drag went upwards, so the two are put in
        // order first. The end column is exclusive.
        Pos a = std::min(anchor_, extent_), b = std::max(anchor_, extent_);
        QColor sel = color(SECONDARY_COLOR);
        sel.setAlpha(110);
        for (int y = first; y <= last; ++y) {
            const uint64_t number = top + static_cast<uint64_t>(y);
            if (number < a.line || number > b.line) continue;
            const int c0 = number == a.line ? a.col : 0;
            const int c1 = number == b.line ? b.col : cols_;
            if (c1 <= c0) continue;
            const QRect r0 = cell_rect(y, c0), r1 = cell_rect(y, c1 - 1);
            p.fillRect(QRect(r0.topLeft(), r1.bottomRight()), sel);
        }
    }
}

// Paints one row from left to right. Text of one style is gathered into a run and drawn by
// flush(), which has to be called before anything else is drawn or the style changes. The
// background was filled by paintEvent(), so only cells of another colour get a box.
void FullTerminalView::paint_row(QPainter& p, int y, const TerminalRow& row, int cursor_col) const {
    const bool reverse_screen = snapshot_->reverse_screen;
    const uint32_t default_fg = color(reverse_screen ? BACKGROUND_COLOR : FOREGROUND_COLOR).rgb() & 0xFFFFFF;
    const uint32_t default_bg = color(reverse_screen ? FOREGROUND_COLOR : BACKGROUND_COLOR).rgb() & 0xFFFFFF;
    const int n = std::min<int>(cols_, static_cast<int>(row.cells.size()));
    const int baseline = PAD + y * cell_h_ + ascent_;
    QString run;
    int run_start = 0;
    int run_font = 0;
    uint32_t run_ink = 0;
    auto flush = [&] {
        if (run.isEmpty()) return;
        p.setFont(fonts_[run_font]);
        p.setPen(rgb(run_ink));
        p.drawText(QPointF(PAD + run_start * cell_w_, baseline), run);
        run.clear();
    };
    for (int x = 0; x < n; ++x) {
        const TerminalCell& c = row.cells[static_cast<size_t>(x)];
        // A cell of width 0 is the covered half of a wide character; the cell before it paints
        // both.
        if (c.width == 0) continue;
        uint32_t fg = (c.attrs & TerminalCell::DEFAULT_FG) ? default_fg : c.fg;
        uint32_t bg = (c.attrs & TerminalCell::DEFAULT_BG) ? default_bg : c.bg;
        if (c.attrs & TerminalCell::REVERSE) std::swap(fg, bg);
        const bool cursor_here = x == cursor_col;
        // A second swap after the one for REVERSE: under a focused cursor a reversed cell shows in
        // its plain colours, so the cursor still stands out from reversed cells around it.
        if (cursor_here && hasFocus()) std::swap(fg, bg);
        const int span = c.width == 2 ? 2 : 1;
        const QRect box = cell_rect(y, x).united(cell_rect(y, x + span - 1));
        // The box goes down before this cell's own glyph, which it would otherwise cover. The
        // pending run is drawn first, so a coloured background breaks the run at each cell.
        if (bg != default_bg) {
            flush();
            p.fillRect(box, rgb(bg));
        }
        if (cursor_here && !hasFocus()) {
            flush();
            p.setPen(rgb(default_fg));
            // drawRect() with a one-pixel pen reaches one pixel beyond the rectangle's size, so
            // the outline is drawn one smaller to stay within the cell.
            p.drawRect(box.adjusted(0, 0, -1, -1));
        }
        const int font_index = ((c.attrs & TerminalCell::BOLD) ? 1 : 0) + ((c.attrs & TerminalCell::ITALIC) ? 2 : 0);
        const bool blank = c.ch == 0 || c.ch == U' ';
        if (!blank) {
            // Plain ASCII in one style is drawn as a run; anything else cell
            // by cell, so a glyph from a fallback font cannot shift the rest.
            const bool ascii = c.ch < 0x7F && !c.more && span == 1;
            // A run goes on only for ASCII with the same font and ink in the very next column.
            // With run_start 10 and "abc" gathered, the next character must stand in column 13.
            if (!ascii || font_index != run_font || fg != run_ink || x != run_start + run.size()) flush();
            if (ascii) {
                if (run.isEmpty()) {
                    run_start = x;
                    run_font = font_index;
                    run_ink = fg;
                }
                run.append(QChar(static_cast<char16_t>(c.ch)));
            } else {
                QString glyph = QString::fromUcs4(&c.ch, 1);
                // more is an index into row.more counted from 1, with 0 for none. The extra code
                // points start at more - 1 and end at a zero or at the end of the list; they are
                // drawn together with the base character so the font can combine them.
                if (c.more)
                    for (size_t k = c.more - 1; k < row.more.size() && row.more[k]; ++k)
                        glyph += QString::fromUcs4(&row.more[k], 1);
                p.setFont(fonts_[font_index]);
                p.setPen(rgb(fg));
                p.drawText(QPointF(box.left(), baseline), glyph);
            }
        } else {
            flush();
        }
        if (c.attrs & (TerminalCell::UNDERLINE | TerminalCell::DOUBLE_UNDERLINE | TerminalCell::STRIKE)) {
            flush();
            p.setPen(rgb(fg));
            const int under = PAD + y * cell_h_ + cell_h_ - 2;
            if (c.attrs & (TerminalCell::UNDERLINE | TerminalCell::DOUBLE_UNDERLINE))
                p.drawLine(box.left(), under, box.right(), under);
            if (c.attrs & TerminalCell::DOUBLE_UNDERLINE) p.drawLine(box.left(), under - 2, box.right(), under - 2);
            if (c.attrs & TerminalCell::STRIKE) {
                const int mid = PAD + y * cell_h_ + cell_h_ / 2;
                p.drawLine(box.left(), mid, box.right(), mid);
            }
        }
    }
    flush();
    // A row may hold fewer cells than the view has columns. The loop above does not reach a cursor
    // beyond them, so it is drawn here as a block or an outline.
    if (cursor_col >= n && cursor_col < cols_) {
        const QRect box = cell_rect(y, cursor_col);
        if (hasFocus()) {
            p.fillRect(box, rgb(default_fg));
        } else {
            p.setPen(rgb(default_fg));
            p.drawRect(box.adjusted(0, 0, -1, -1));
        }
    }
}

// ---------------------------------------------------------------------------
// Scrolling back
// ---------------------------------------------------------------------------

void FullTerminalView::scroll_back(int lines) {
    // Positive lines go back to older output and negative ones towards the live screen. scroll_
    // stays between 0 and the number of lines kept, so paging past either end stops there without
    // a repaint.
    const int kept = scrollback_ ? static_cast<int>(std::min<size_t>(scrollback_->size(), INT32_MAX)) : 0;
    const int to = std::clamp(scroll_ + lines, 0, kept);
    if (to == scroll_) return;
    scroll_ = to;
    update();
}

void FullTerminalView::scroll_to_bottom() {
    if (scroll_ == 0) return;
    scroll_ = 0;
    // The live screen comes from the snapshot, so the decoded scrollback rows can be let go until
    // the next scroll back.
    row_cache_.clear();
    update();
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

bool FullTerminalView::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        // Every key goes to the terminal while it has the focus: the
        // window's shortcuts must not take the program's keys.
        e->accept();
        return true;
    }
    if (e->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(e);
        // QWidget::event() would use Tab and Backtab to move the focus to another widget, so they
        // are passed to keyPressEvent() before it sees them.
        if (ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab) {
            keyPressEvent(ke);
            return true;
        }
    }
    return QWidget::event(e);
}

// The operation runs later and on another thread, so it must capture values and not this or
// references. With no on_input set, as after the adapter has gone, it is dropped.
void FullTerminalView::send(std::function<void(TerminalEmulator&)> op) {
    if (on_input) on_input(std::move(op));
}

void FullTerminalView::send_text(const QString& text, int mods) {
    const std::u32string chars = text.toStdU32String();
    if (chars.empty()) return;
    send([chars, mods](TerminalEmulator& t) {
        for (char32_t c : chars) t.character(c, mods);
    });
}

// Returns true when something was sent. A lone Shift or Ctrl press gives false, and
// keyPressEvent() then neither scrolls to the live screen nor accepts the event.
bool FullTerminalView::handle_key(QKeyEvent* e) {
    const int mods = mods_of(e->modifiers());
    auto key = [&](TerminalKey k, int fn = 0) {
        send([k, mods, fn](TerminalEmulator& t) { t.key(k, mods, fn); });
        return true;
    };
    switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: return key(TerminalKey::enter);
        case Qt::Key_Tab: return key(TerminalKey::tab);
        // Qt reports Shift+Tab as a key of its own; the emulator gets it as Tab with Shift added,
        // whether or not the event carries the modifier.
        case Qt::Key_Backtab:
            send([mods](TerminalEmulator& t) { t.key(TerminalKey::tab, mods | MOD_SHIFT); });
            return true;
        case Qt::Key_Backspace: return key(TerminalKey::backspace);
        case Qt::Key_Escape: return key(TerminalKey::escape);
        case Qt::Key_Up: return key(TerminalKey::up);
        case Qt::Key_Down: return key(TerminalKey::down);
        case Qt::Key_Left: return key(TerminalKey::left);
        case Qt::Key_Right: return key(TerminalKey::right);
        case Qt::Key_Insert: return key(TerminalKey::insert);
        case Qt::Key_Delete: return key(TerminalKey::del);
        case Qt::Key_Home: return key(TerminalKey::home);
        case Qt::Key_End: return key(TerminalKey::end);
        case Qt::Key_PageUp: return key(TerminalKey::page_up);
        case Qt::Key_PageDown: return key(TerminalKey::page_down);
        default: break;
    }
    // Function keys are numbered from 1, so F5 arrives as 5.
    if (e->key() >= Qt::Key_F1 && e->key() <= Qt::Key_F12) return key(TerminalKey::function, e->key() - Qt::Key_F1 + 1);
    if (mods & (MOD_CTRL | MOD_ALT)) {
        // With Ctrl or Alt the key, not the text the layout made of it, says
        // what was meant (Ctrl+C gives the text "\x03").
        const int k = e->key();
        char32_t c = 0;
        if (k >= Qt::Key_A && k <= Qt::Key_Z) {
            // Letters are lower case except for Alt+Shift without Ctrl: Alt+Shift+X sends 'X' with
            // Alt, while Ctrl+Shift+X sends 'x' with Ctrl. Shift itself is masked out when the
            // character is sent, as the case already tells it.
            c = static_cast<char32_t>(k - Qt::Key_A + 'a');
            if ((mods & MOD_SHIFT) && !(mods & MOD_CTRL)) c = static_cast<char32_t>(k - Qt::Key_A + 'A');
        } else if (!(mods & MOD_CTRL) && !e->text().isEmpty() && e->text().at(0).isPrint()) {
            // Alt with a key that is no letter: the layout's character is wanted, since Shift and
            // the keyboard decide which sign a digit key gives.
            send_text(e->text(), mods & MOD_ALT);
            return true;
        } else if (k >= 0x20 && k < 0x7F) {
            // Qt's key codes in this range equal the ASCII characters, so Ctrl with a digit or
            // sign can use the code directly.
            c = static_cast<char32_t>(k);
        }
        if (!c) return false;
        send([c, mods](TerminalEmulator& t) { t.character(c, mods & (MOD_CTRL | MOD_ALT)); });
        return true;
    }
    const QString text = e->text();
    if (text.isEmpty()) return false;
    // Control characters in the text are dropped. Surrogates are let through by name, since
    // isPrint() looks at one UTF-16 unit and half of a pair is not printable by itself; without
    // that an emoji would be lost.
    QString printable;
    for (QChar ch : text)
        if (ch.isPrint() || ch.isSurrogate()) printable.append(ch);
    if (printable.isEmpty()) return false;
    send_text(printable, MOD_NONE);
    return true;
}

// The view's own keys are checked before handle_key(), which would otherwise send Ctrl+Shift+C to
// the program as Ctrl+C.
void FullTerminalView::keyPressEvent(QKeyEvent* e) {
    if (is_copy(e)) {
        copy();
        return;
    }
    if (is_paste(e)) {
        paste();
        return;
    }
    if (is_find(e)) {
        emit find_requested();
        return;
    }
    if (is_scroll_key(e)) {
        // A page is one line short of the view, so 24 rows move by 23 and one line stays as an
        // overlap.
        const int page = std::max(1, rows_ - 1);
        scroll_back(e->key() == Qt::Key_PageUp ? page : -page);
        return;
    }
    if (handle_key(e)) {
        // Typing brings the live screen back, as in xterm.
        scroll_to_bottom();
        return;
    }
    e->ignore();
}

void FullTerminalView::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    // The emulator is told of the change, and the repaint swaps the outlined cursor for a solid
    // one. focusOutEvent() does the reverse.
    send([](TerminalEmulator& t) { t.focus(true); });
    update();
}

void FullTerminalView::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    send([](TerminalEmulator& t) { t.focus(false); });
    update();
}

// ---------------------------------------------------------------------------
// Mouse, selection, clipboard
// ---------------------------------------------------------------------------

FullTerminalView::Pos FullTerminalView::pos_at(const QPoint& point) const {
    const int y = std::clamp((point.y() - PAD) / cell_h_, 0, rows_ - 1);
    // Columns here are borders between cells, so the half added rounds to the nearer one: at 10
    // pixels a cell, 43 pixels into the row gives 4 and 47 gives 5. cols_ itself is allowed, to
    // reach the end of a row.
    const int x = std::clamp(static_cast<int>(std::floor((point.x() - PAD) / cell_w_ + 0.5)), 0, cols_);
    return {top_line() + static_cast<uint64_t>(y), x};
}

bool FullTerminalView::mouse_reported(const QMouseEvent* e) const {
    // Shift keeps the mouse for this program's own selection.
    return snapshot_ && snapshot_->mouse_mode != 0 && !(e->modifiers() & Qt::ShiftModifier) && scroll_ == 0;
}

void FullTerminalView::report_mouse(const QMouseEvent* e, bool press, bool release) {
    const int row = std::clamp(static_cast<int>((e->position().y() - PAD) / cell_h_), 0, rows_ - 1);
    const int col = std::clamp(static_cast<int>((e->position().x() - PAD) / cell_w_), 0, cols_ - 1);
    // Shift is removed because it is this view's sign for selecting and must not reach the program
    // with a button.
    const int mods = mods_of(e->modifiers()) & ~MOD_SHIFT;
    int button = 0;
    if (e->button() == Qt::LeftButton) button = 1;
    else if (e->button() == Qt::MiddleButton) button = 2;
    else if (e->button() == Qt::RightButton) button = 3;
    send([row, col, mods, button, press, release](TerminalEmulator& t) {
        // The position is set first, since mouse_button() carries none of its own. A plain move
        // passes neither press nor release and stops after this call.
        t.mouse_move(row, col, mods);
        if ((press || release) && button) t.mouse_button(button, press, mods);
    });
}

void FullTerminalView::mousePressEvent(QMouseEvent* e) {
    setFocus(Qt::MouseFocusReason);
    if (mouse_reported(e)) {
        // Remembers which presses were sent. Their release is then reported too, even if Shift
        // went down or the view scrolled in between, so the program does not see a button stuck.
        reported_buttons_ |= e->button();
        report_mouse(e, true, false);
        return;
    }
    if (e->button() == Qt::LeftButton) {
        // A plain click sets both ends to one place and selects nothing; mouseMoveEvent() turns it
        // into a selection once the ends differ.
        anchor_ = extent_ = pos_at(e->position().toPoint());
        selecting_ = true;
        if (has_selection_) {
            has_selection_ = false;
            update();
        }
    } else if (e->button() == Qt::MiddleButton) {
        const QClipboard* cb = QApplication::clipboard();
        // Holds on platforms with a primary selection, such as X11, where the middle button pastes
        // what was last marked.
        if (cb->supportsSelection()) {
            const QString text = cb->text(QClipboard::Selection);
            if (!text.isEmpty()) send([t = text.toStdString()](TerminalEmulator& em) { em.paste(t); });
        }
    }
}

void FullTerminalView::mouseMoveEvent(QMouseEvent* e) {
    // With a reported button held, moves go to the program as a drag. In mode 3 they are also sent
    // with no button down.
    if (reported_buttons_ || (snapshot_ && snapshot_->mouse_mode == 3 && mouse_reported(e))) {
        report_mouse(e, false, false);
        return;
    }
    if (!selecting_) return;
    extent_ = pos_at(e->position().toPoint());
    has_selection_ = extent_ != anchor_;
    update();
}

void FullTerminalView::mouseReleaseEvent(QMouseEvent* e) {
    if (reported_buttons_ & e->button()) {
        reported_buttons_ &= ~e->button();
        report_mouse(e, false, true);
        return;
    }
    if (e->button() == Qt::LeftButton && selecting_) {
        selecting_ = false;
        publish_selection();
    }
}

void FullTerminalView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (mouse_reported(e)) {
        // Qt sends a double click in place of the second press, so the program would miss that
        // press if it were not passed on.
        mousePressEvent(e);
        return;
    }
    if (e->button() != Qt::LeftButton) return;
    const Pos p = pos_at(e->position().toPoint());
    const TerminalRow* row = line(p.line);
    if (!row) return;
    const int n = static_cast<int>(row->cells.size());
    // A click in the right half of the last cell yields column n, one past the end, and is drawn
    // back to n - 1. An empty row gives -1 and is left by the next check.
    int at = std::min(p.col, n - 1);
    if (at < 0 || !word_char(row->cells[static_cast<size_t>(at)].ch)) return;
    int from = at, to = at + 1;
    // Covered halves of wide characters have no word character of their own; counting them in
    // keeps a word from ending in the middle of such a character.
    while (from > 0 && (row->cells[static_cast<size_t>(from - 1)].width == 0 ||
                        word_char(row->cells[static_cast<size_t>(from - 1)].ch)))
        --from;
    while (to < n && (row->cells[static_cast<size_t>(to)].width == 0 || word_char(row->cells[static_cast<size_t>(to)].ch)))
        ++to;
    anchor_ = {p.line, from};
    extent_ = {p.line, to};
    has_selection_ = true;
    selecting_ = false;
    publish_selection();
    update();
}

void FullTerminalView::wheelEvent(QWheelEvent* e) {
    // Qt gives 120 for one notch of a common wheel, positive when turned away from the user.
    const int steps = e->angleDelta().y() / 120;
    if (steps == 0) return;
    const bool report = snapshot_ && snapshot_->mouse_mode != 0 && !(e->modifiers() & Qt::ShiftModifier) && scroll_ == 0;
    if (report) {
        const int row = std::clamp(static_cast<int>((e->position().y() - PAD) / cell_h_), 0, rows_ - 1);
        const int col = std::clamp(static_cast<int>((e->position().x() - PAD) / cell_w_), 0, cols_ - 1);
        // By the X11 convention the wheel is buttons 4 (up) and 5 (down), sent as one press for
        // each step with no release.
        const int button = steps > 0 ? 4 : 5;
        const int count = std::abs(steps);
        send([row, col, button, count](TerminalEmulator& t) {
            t.mouse_move(row, col);
            for (int i = 0; i < count; ++i) t.mouse_button(button, true);
        });
    } else if (snapshot_ && snapshot_->alt_screen && scroll_ == 0) {
        // A full-screen program without mouse reporting (less, man) gets
        // arrow keys, as xterm's alternate scroll gives them.
        const TerminalKey k = steps > 0 ? TerminalKey::up : TerminalKey::down;
        // Two notches on a full-screen program give six arrow keys, the same distance as
        // scroll_back() goes for them.
        const int count = std::abs(steps) * WHEEL_LINES;
        send([k, count](TerminalEmulator& t) {
            for (int i = 0; i < count; ++i) t.key(k);
        });
    } else {
        scroll_back(steps * WHEEL_LINES);
    }
    e->accept();
}

// The text from one position up to, but not including, another, with a newline between lines. from
// must not come after to, which selected_text() sees to.
QString FullTerminalView::text_between(Pos from, Pos to) const {
    QString out;
    for (uint64_t n = from.line; n <= to.line; ++n) {
        if (n != from.line) out += QLatin1Char('\n');
        const TerminalRow* row = line(n);
        // A line that line() cannot give any more leaves an empty line in the text; the newline
        // has been added already.
        if (!row) continue;
        const int size = static_cast<int>(row->cells.size());
        const int c0 = std::max(0, n == from.line ? from.col : 0);
        const int c1 = std::min(size, n == to.line ? to.col : size);
        std::string text;
        for (int c = c0; c < c1; ++c) {
            const TerminalCell& cell = row->cells[static_cast<size_t>(c)];
            if (cell.width == 0) continue;
            // A cell nothing was written to holds 0 and reads as a space, so columns stay in
            // place.
            terminal_cells::append_utf8(text, cell.ch ? cell.ch : U' ');
            if (cell.more)
                for (size_t k = cell.more - 1; k < row->more.size() && row->more[k]; ++k)
                    terminal_cells::append_utf8(text, row->more[k]);
        }
        // Blanks after the last character of a line are no text; inside a
        // line they are.
        bool rest_blank = true;
        // Looks at the row beyond the selected part. Selecting "ab " out of "ab cd" keeps the
        // space, as text follows; selecting it out of a row holding just "ab" drops the space.
        for (int c = c1; c < size && rest_blank; ++c) {
            const char32_t ch = row->cells[static_cast<size_t>(c)].ch;
            rest_blank = ch == 0 || ch == U' ';
        }
        if (rest_blank)
            while (!text.empty() && text.back() == ' ') text.pop_back();
        out += QString::fromStdString(text);
        if (n - from.line > 100000) break;  // bounded, whatever was selected
    }
    return out;
}

bool FullTerminalView::has_selected_text() const {
    return has_selection_ && anchor_ != extent_;
}

QString FullTerminalView::selected_text() const {
    if (!has_selected_text()) return {};
    return text_between(std::min(anchor_, extent_), std::max(anchor_, extent_));
}

void FullTerminalView::clear_selection() {
    has_selection_ = false;
    update();
}

// Called when a drag ends or a word is picked. It fills the primary selection where there is one
// and leaves the normal clipboard to copy().
void FullTerminalView::publish_selection() {
    QClipboard* cb = QApplication::clipboard();
    if (has_selected_text() && cb->supportsSelection()) cb->setText(selected_text(), QClipboard::Selection);
}

void FullTerminalView::copy() {
    if (has_selected_text()) QApplication::clipboard()->setText(selected_text());
}

void FullTerminalView::paste() {
    const QString text = QApplication::clipboard()->text();
    if (text.isEmpty()) return;
    send([t = text.toStdString()](TerminalEmulator& em) { em.paste(t); });
    scroll_to_bottom();
}

// ---------------------------------------------------------------------------
// Find
// ---------------------------------------------------------------------------

namespace {
// Folds ASCII letters only. Each character stays one character, which set_find_text() needs to map
// a match back to its column.
char32_t folded(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}
}  // namespace

// Searches the kept scrollback and the screen of the current snapshot. Matches are not updated as
// output arrives; their line numbers still point to the same lines.
void FullTerminalView::set_find_text(const QString& text) {
    needle_.clear();
    for (char32_t c : text.toStdU32String()) needle_.push_back(folded(c));
    matches_.clear();
    current_ = -1;
    if (!needle_.empty() && snapshot_) {
        const uint64_t end = snapshot_->scrollback_end;
        std::vector<TerminalRow> rows = scrollback_ ? scrollback_->rows(0, end) : std::vector<TerminalRow>{};
        const uint64_t first = end - rows.size();
        std::u32string chars;
        std::vector<int> cols;
        auto scan = [&](const TerminalRow& row, uint64_t number) {
            chars.clear();
            // cols gives the column for each character in chars. The two differ after a wide
            // character, whose second cell is skipped.
            cols.clear();
            for (size_t c = 0; c < row.cells.size(); ++c) {
                if (row.cells[c].width == 0) continue;
                chars.push_back(folded(row.cells[c].ch ? row.cells[c].ch : U' '));
                cols.push_back(static_cast<int>(c));
            }
            // Going on at at + 1 also finds overlapping matches: "aa" occurs twice in "aaa". Each
            // row is searched alone, so text wrapped over two rows is not matched across the
            // break.
            for (size_t at = chars.find(needle_); at != std::u32string::npos; at = chars.find(needle_, at + 1))
                matches_.push_back({number, cols[at]});
        };
        for (size_t i = 0; i < rows.size(); ++i) scan(rows[i], first + i);
        for (size_t r = 0; r < snapshot_->lines.size(); ++r) scan(*snapshot_->lines[r], end + r);
        // The oldest matches are dropped, since the search starts from the newest one, nearest the
        // live screen.
        if (matches_.size() > MAX_MATCHES) matches_.erase(matches_.begin(), matches_.end() - MAX_MATCHES);
        if (!matches_.empty()) current_ = static_cast<int>(matches_.size()) - 1;
    }
    show_match();
    emit matches_changed();
}

void FullTerminalView::find_next() {
    if (matches_.empty()) return;
    current_ = (current_ + 1) % match_count();
    show_match();
    emit matches_changed();
}

void FullTerminalView::find_previous() {
    if (matches_.empty()) return;
    // The count is added before the subtraction so the remainder cannot be negative: from match 0
    // of 5, (0 + 5 - 1) % 5 gives 4, the last one.
    current_ = (current_ + match_count() - 1) % match_count();
    show_match();
    emit matches_changed();
}

void FullTerminalView::show_match() {
    if (current_ >= 0 && snapshot_) {
        const uint64_t line = matches_[static_cast<size_t>(current_)].line;
        const uint64_t end = snapshot_->scrollback_end + screen_skip();
        const int kept = scrollback_ ? static_cast<int>(std::min<size_t>(scrollback_->size(), INT32_MAX)) : 0;
        // The match a third of the way down, with the lines before it in view.
        scroll_ = line >= end ? 0
                              : static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(kept),
                                                                    end - line + static_cast<uint64_t>(rows_ / 3)));
    }
    update();
}

TerminalFindBar::Target FullTerminalView::find_target() {
    // The find bar's callbacks may be called after the view is destroyed. The guarded pointer is
    // null by then, and they do nothing or report no matches.
    QPointer<FullTerminalView> v(this);
    TerminalFindBar::Target t;
    t.widget = this;
    t.set_find_text = [v](const QString& text) {
        if (v) v->set_find_text(text);
    };
    t.find_next = [v] {
        if (v) v->find_next();
    };
    t.find_previous = [v] {
        if (v) v->find_previous();
    };
    t.match_count = [v] { return v ? v->match_count() : 0; };
    t.current_match = [v] { return v ? v->current_match() : -1; };
    return t;
}

// Row of the cursor within the view, or -1 if it is hidden or scrolled out of sight. Callers test
// for that before they use snapshot_.
int FullTerminalView::cursor_view_row() const {
    if (!snapshot_ || !snapshot_->cursor_visible) return -1;
    const uint64_t top = top_line();
    const uint64_t at = snapshot_->scrollback_end + static_cast<uint64_t>(snapshot_->cursor_row);
    if (at < top || at >= top + static_cast<uint64_t>(rows_)) return -1;
    return static_cast<int>(at - top);
}

QString FullTerminalView::shown_row_text(int y, int* cursor_at) const {
    // Blanks at a row's end are not read out, but the cursor's row keeps
    // them up to the cursor: after "READY$ " it stands past the space.
    const int cursor_col = y == cursor_view_row() ? snapshot_->cursor_col : -1;
    const TerminalRow* row = row_at(y);
    QString out;
    qsizetype keep = 0, at = 0;
    if (row) {
        const auto& cells = row->cells;
        for (size_t c = 0; c < cells.size(); ++c) {
            // Noted before the cell's own text is added, so the cursor's offset is that of the
            // character it stands on, and the blanks before it are kept.
            if (static_cast<int>(c) == cursor_col) keep = at = out.size();
            const TerminalCell& cell = cells[c];
            if (cell.width == 0) continue;
            const char32_t ch = cell.ch ? cell.ch : U' ';
            out += QString::fromUcs4(&ch, 1);
            if (cell.more)
                for (size_t k = cell.more - 1; k < row->more.size() && row->more[k]; ++k)
                    out += QString::fromUcs4(&row->more[k], 1);
            if (cell.ch && cell.ch != U' ') keep = out.size();
        }
        // A cursor beyond the stored cells is placed at the end of the row's text, and the blanks
        // up to there stay.
        if (cursor_col >= static_cast<int>(cells.size())) keep = at = out.size();
    }
    if (cursor_at) *cursor_at = static_cast<int>(std::min(at, keep));
    out.truncate(keep);
    return out;
}

int FullTerminalView::visible_cursor_offset() const {
    const int cursor_y = cursor_view_row();
    if (cursor_y < 0) return -1;
    int offset = 0;
    // The extra 1 is the newline visible_text() puts between rows. With rows "abc" and "de" above
    // it, a cursor at the start of the third is at 4 + 3 = 7. Both methods must build rows through
    // shown_row_text() or the offsets drift apart.
    for (int y = 0; y < cursor_y; ++y) offset += static_cast<int>(shown_row_text(y).size()) + 1;
    int at = 0;
    shown_row_text(cursor_y, &at);
    return offset + at;
}

QRect FullTerminalView::visible_char_rect(int offset) const {
    // Offsets count UTF-16 units of the read-out text, as shown_row_text
    // builds it: a character may take two units (outside the BMP) and its
    // combining marks follow it, while a wide one covers two cells.
    if (offset < 0) return {};
    for (int y = 0; y < rows_; ++y) {
        const int len = static_cast<int>(shown_row_text(y).size());
        // An offset equal to the row's length is its newline, or the cursor after the text, and
        // still belongs to this row.
        if (offset <= len) {
            const TerminalRow* row = row_at(y);
            int at = 0, col = 0;
            const int cells = row ? static_cast<int>(row->cells.size()) : 0;
            for (; col < cells; ++col) {
                const TerminalCell& cell = row->cells[static_cast<size_t>(col)];
                if (cell.width == 0) continue;
                int units = QChar::requiresSurrogates(cell.ch) ? 2 : 1;
                if (cell.more)
                    for (size_t k = cell.more - 1; k < row->more.size() && row->more[k]; ++k)
                        units += QChar::requiresSurrogates(row->more[k]) ? 2 : 1;
                // An offset inside a character's units, such as one of its combining marks, gets
                // the rectangle of the whole character.
                if (offset < at + units) {
                    const int last = std::min(cols_, col + std::max<int>(1, cell.width)) - 1;
                    const QRect r0 = cell_rect(y, std::min(col, cols_ - 1)), r1 = cell_rect(y, last);
                    return QRect(r0.topLeft(), r1.bottomRight());
                }
                at += units;
            }
            // Past the row's characters (the cursor after them): the cell there.
            return cell_rect(y, std::min(col + (offset - at), cols_ - 1));
        }
        // Passes over this row and its newline, leaving the offset relative to the next row.
        offset -= len + 1;
    }
    return {};
}

// The text offered to screen readers. Each row has its place even when empty, which the offset
// methods above rely on.
QString FullTerminalView::visible_text() const {
    QString out;
    for (int y = 0; y < rows_; ++y) {
        if (y) out += QLatin1Char('\n');
        out += shown_row_text(y);
    }
    return out;
}
