/*
 * Displays a growing text buffer in a monochrome, word-wrapped, read-only view with selection,
 * search and scrolling. Output enters through append(); refresh() then settles the scroll position
 * and repaints, while rows() lays out just the rows on screen and caches them until rows_dirty_ is
 * set. Selection ends, matches and the scroll position are stored as absolute line numbers, which
 * stay meaningful when old lines leave the buffer; subtracting first_number() gives the buffer
 * index. follow_ means the view sticks to the newest output. Columns are byte offsets into UTF-8,
 * and wrapping, painting and hit testing must measure characters the same way.
 */
#include "sessions/terminal_view.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "common/palette.h"
#include "core/terminal_text.h"
#include "sessions/terminal_view_accessible.h"

namespace {

constexpr int PAD_X = 5;
constexpr int PAD_Y = 2;
constexpr int MATCH_REFRESH_MS = 200;

// One code point of possibly broken UTF-8 at s[i]: its value and length.
char32_t next_char(std::string_view s, size_t i, size_t* len) {
    // The cast to unsigned keeps bytes from 0x80 up from turning negative. The caller must pass i
    // below s.size().
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // The lead byte's top bits give the length: 0xC3 means two bytes, 0xE2 three, 0xF0 four. A
    // length of 0 marks a byte that cannot start a character.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte, or a sequence cut off by the end of the text, counts as one byte, so
    // callers still move forward.
    if (n == 0 || i + n > s.size()) {
        *len = 1;
        return c < 0x80 ? c : 0xFFFD;
    }
    // Keeps the payload bits of the lead byte; the loop adds six bits per following byte. E2 82 AC
    // goes from 0x02 to 0x82 to 0x20AC.
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        // Only the lead byte is given up, so the byte that broke the sequence is read afresh. C3
        // 41 becomes U+FFFD followed by "A".
        if ((b(i + k) & 0xC0) != 0x80) {
            *len = 1;
            return 0xFFFD;
        }
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    *len = n;
    return v;
}

// Control characters other than tab take no width and are not drawn. update_metrics() and
// row_text() both use this test, which keeps measured and painted text in step.
bool invisible(char32_t c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

}  // namespace

TerminalView::TerminalView(QWidget* parent, size_t max_lines)
    : QAbstractScrollArea(parent), buffer_(max_lines) {
    TerminalViewAccessible::install();
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::ClickFocus);
    // A permanent scroll bar keeps the viewport's width the same whether or not the text fits;
    // otherwise showing it would change the wrapping.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(false);
    // Qt no longer clears the viewport before painting, so paintEvent() has to fill the whole area
    // itself.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    match_timer_.setSingleShot(true);
    match_timer_.setInterval(MATCH_REFRESH_MS);
    connect(&match_timer_, &QTimer::timeout, this, &TerminalView::recompute_matches);

    mark_ = new QPushButton(QStringLiteral("new output below"), this);
    mark_->setObjectName(QStringLiteral("new_output_mark"));
    mark_->setFocusPolicy(Qt::NoFocus);
    mark_->setCursor(Qt::PointingHandCursor);
    mark_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:1px solid %2;"
                                        "padding:2px 8px;}")
                             .arg(BUTTON_COLOR, FOREGROUND_COLOR));
    mark_->hide();
    connect(mark_, &QPushButton::clicked, this, &TerminalView::scroll_to_bottom);
    // The metrics come before any layout, since line_height_ is used as a divisor there.
    update_metrics();
    anchor_ = cursor_ = end_pos();
}

TerminalView::~TerminalView() = default;

// ---------------------------------------------------------------------------
// Content
// ---------------------------------------------------------------------------

std::optional<std::string> TerminalView::append(std::string_view utf8) {
    if (utf8.empty()) return std::nullopt;
    auto prompt = buffer_.append(utf8);
    // While following, new output is on screen already and needs no mark.
    if (!follow_) unseen_output_ = true;
    // A running timer is not restarted, so steady output is still searched about once per interval
    // instead of being put off until it pauses.
    if (!needle_.empty() && !match_timer_.isActive()) match_timer_.start();
    schedule_refresh();
    return prompt;
}

void TerminalView::append(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    append(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// The buffer is emptied first because end_pos() reads it. needle_ is kept, so output that arrives
// later is searched for the same text.
void TerminalView::clear() {
    buffer_.clear();
    follow_ = true;
    unseen_output_ = false;
    anchor_ = cursor_ = end_pos();
    matches_.clear();
    current_ = -1;
    emit matches_changed();
    schedule_refresh();
}

QString TerminalView::toPlainText() const {
    const std::string t = buffer_.text();
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

// isVisibleTo() asks whether the mark would show if the view did, so the answer also holds while
// the view itself is hidden.
bool TerminalView::new_output_below() const {
    return mark_->isVisibleTo(const_cast<TerminalView*>(this));
}

size_t TerminalView::top_line() const {
    if (follow_) {
        bool fits = false;
        return bottom_top_line(&fits);
    }
    // Turns the absolute top_ into a buffer index, treating lines that have been dropped as the
    // oldest kept one. With first_number() at 500, top_ 520 gives 20 and top_ 480 gives 0.
    return static_cast<size_t>(std::max(top_, buffer_.first_number()) - buffer_.first_number());
}

void TerminalView::scroll_to_bottom() {
    follow_ = true;
    unseen_output_ = false;
    refresh();
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

void TerminalView::update_metrics() {
    const QFontMetricsF fm(font());
    // Rounded up so that rows do not overlap, and at least 1 because heights are divided by it.
    line_height_ = std::max(1, static_cast<int>(std::ceil(fm.lineSpacing())));
    ascent_ = static_cast<int>(std::ceil(fm.ascent()));
    for (int c = 0; c < 128; ++c)
        ascii_advance_[c] = invisible(static_cast<char32_t>(c)) || c == '\t'
                                ? 0
                                : fm.horizontalAdvance(QChar(static_cast<char16_t>(c)));
    tab_width_ = std::max<qreal>(1, 8 * fm.horizontalAdvance(QLatin1Char(' ')));
    // Widths cached for the previous font would give wrong wrapping and hit positions.
    advance_cache_.clear();
    rows_dirty_ = true;
}

// ASCII widths come from a table; others are measured once per font and kept in a mutable cache,
// which is why a const method can fill it.
qreal TerminalView::advance(char32_t c) const {
    if (c < 128) return ascii_advance_[c];
    auto it = advance_cache_.constFind(c);
    if (it != advance_cache_.constEnd()) return *it;
    const qreal w = QFontMetricsF(font()).horizontalAdvance(QString::fromUcs4(&c, 1));
    advance_cache_.insert(c, w);
    return w;
}

int TerminalView::text_width() const {
    return std::max(1, viewport()->width() - 2 * PAD_X);
}

void TerminalView::wrap(std::string_view line,
                        std::vector<std::pair<uint32_t, uint32_t>>& out) const {
    // Splits a line into half-open byte ranges that together cover it. There is at least one
    // range, so an empty line gives (0, 0) and still occupies a row. At a width of 10 equal cells,
    // "hello brave world" becomes (0, 6), (6, 12) and (12, 17).
    out.clear();
    const qreal width = text_width();
    const size_t n = line.size();
    size_t begin = 0, i = 0, after_blank = 0;
    qreal x = 0;
    while (i < n) {
        size_t len = 1;
        const char32_t c = next_char(line, i, &len);
        // A tab reaches to the next stop, counted from the left edge of the wrapped row and not
        // from the start of the line.
        const qreal w = c == '\t' ? tab_width_ - std::fmod(x, tab_width_) : advance(c);
        // Requiring i > begin puts at least one character in a row. Without it, a character wider
        // than the view would keep the loop from advancing.
        if (x + w > width && i > begin) {
            // Break after the last blank of the row, or else right here.
            const size_t end = after_blank > begin ? after_blank : i;
            out.emplace_back(static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
            // Goes back to the start of the carried-over word and measures it again from x = 0,
            // since tab widths depend on x.
            begin = i = end;
            after_blank = begin;
            x = 0;
            continue;
        }
        x += w;
        i += len;
        if (c == ' ' || c == '\t') after_blank = i;
    }
    out.emplace_back(static_cast<uint32_t>(begin), static_cast<uint32_t>(n));
}

// The first kept line of the view at the bottom; fits: all lines fit.
size_t TerminalView::bottom_top_line(bool* fits) const {
    const int avail = std::max(line_height_, viewport()->height() - 2 * PAD_Y);
    const int max_rows = std::max(1, avail / line_height_);
    std::vector<std::pair<uint32_t, uint32_t>> wrapped;
    int total = 0;
    size_t i = buffer_.line_count();
    while (i > 0) {
        wrap(buffer_.line(i - 1), wrapped);
        total += static_cast<int>(wrapped.size());
        if (total > max_rows) {
            *fits = false;
            // If the last line alone is taller than the view, i still equals line_count(); the
            // min() keeps the index valid.
            return std::min(i, buffer_.line_count() - 1);
        }
        --i;
    }
    *fits = true;
    return 0;
}

// Returns the rows on screen from top to bottom, reusing the cached list while it is clean. The
// reference points at that cache, so its contents change at the next layout.
const std::vector<TerminalView::Row>& TerminalView::rows() const {
    if (!rows_dirty_) return rows_;
    rows_dirty_ = false;
    rows_.clear();
    const int bottom = viewport()->height() - PAD_Y;
    std::vector<std::pair<uint32_t, uint32_t>> wrapped;
    bool fits = true;
    if (follow_) bottom_top_line(&fits);
    if (follow_ && !fits) {
        // Bottom-aligned: the newest row touches the lower edge.
        int y = bottom - line_height_;
        // Stops once a row would lie wholly above the view. With a height of 100 and rows of 16, y
        // runs 82, 66, 50, 34, 18, 2, -14, so the top row is partly cut off.
        for (size_t i = buffer_.line_count(); i > 0 && y + line_height_ > 0; --i) {
            wrap(buffer_.line(i - 1), wrapped);
            for (auto it = wrapped.rbegin(); it != wrapped.rend() && y + line_height_ > 0; ++it) {
                rows_.push_back(Row{i - 1, it->first, it->second, y});
                y -= line_height_;
            }
        }
        // The rows were collected from the bottom up; hit() and visible_text() need them in
        // reading order.
        std::reverse(rows_.begin(), rows_.end());
        return rows_;
    }
    int y = PAD_Y;
    // Top-aligned: starts at the first line when everything fits, otherwise at the line scrolled
    // to. The last row may be cut by the lower edge.
    for (size_t i = follow_ ? 0 : top_line(); i < buffer_.line_count() && y < bottom; ++i) {
        wrap(buffer_.line(i), wrapped);
        for (const auto& [b, e] : wrapped) {
            if (y >= bottom) break;
            rows_.push_back(Row{i, b, e, y});
            y += line_height_;
        }
    }
    return rows_;
}

void TerminalView::schedule_refresh() {
    rows_dirty_ = true;
    // A hidden view catches up when shown; a shown one at once, which costs
    // a layout of the rows that show, no more.
    if (isVisible()) refresh();
}

// Brings the scroll bar, follow state, mark and painting into agreement after a change of text,
// size or position. The follow state is settled before the bar's value and the mark, because both
// depend on it.
void TerminalView::refresh() {
    rows_dirty_ = true;
    bool fits = false;
    const size_t bottom_top = bottom_top_line(&fits);
    // The bar counts buffer lines, not wrapped rows or pixels. Its maximum is the top line of the
    // bottom view.
    const int max = fits ? 0 : static_cast<int>(bottom_top);
    QScrollBar* bar = verticalScrollBar();
    // Changing the bar makes Qt call scrollContentsBy(); the flag stops that call from entering
    // set_top() and refresh() again.
    updating_ = true;
    bar->setRange(0, max);
    bar->setPageStep(std::max(1, viewport()->height() / line_height_));
    bar->setSingleStep(1);
    if (!follow_) {
        const size_t top = top_line();
        // Reaching the bottom by any route, such as a taller window, resumes following. Otherwise
        // top_ is rewritten, which moves it to the oldest kept line if its own line was dropped.
        if (static_cast<int>(top) >= max) {
            follow_ = true;
        } else {
            top_ = buffer_.first_number() + top;
        }
    }
    bar->setValue(follow_ ? max : static_cast<int>(top_line()));
    updating_ = false;
    if (follow_) unseen_output_ = false;
    place_mark();
    viewport()->update();
    TerminalViewAccessible::notify_shown_rows_changed(this);
}

// Takes a buffer index. One at or past the bottom position switches to following, so scrolling
// fully down is enough to resume it.
void TerminalView::set_top(size_t index) {
    bool fits = false;
    const size_t bottom_top = bottom_top_line(&fits);
    if (fits || index >= bottom_top) {
        follow_ = true;
    } else {
        follow_ = false;
        top_ = buffer_.first_number() + index;
    }
    refresh();
}

void TerminalView::scrollContentsBy(int, int) {
    // The pixel deltas are ignored; the bar's value already is the wanted line index.
    if (updating_) return;
    set_top(static_cast<size_t>(std::max(0, verticalScrollBar()->value())));
}

void TerminalView::place_mark() {
    const bool show = !follow_ && unseen_output_;
    if (show) {
        // The size must be final before the move, which places the mark by its width and height.
        // raise() keeps it above the viewport, its sibling.
        mark_->adjustSize();
        const QRect vp = viewport()->geometry();
        mark_->move(vp.right() - mark_->width() - 8, vp.bottom() - mark_->height() - 6);
        mark_->raise();
    }
    mark_->setVisible(show);
}

// ---------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------

qreal TerminalView::x_of(std::string_view line, uint32_t begin, uint32_t byte) const {
    // Measures from the start of the wrapped row, as wrap() does, so tabs end at the same places.
    // The left padding is not included.
    qreal x = 0;
    size_t i = begin;
    while (i < byte && i < line.size()) {
        size_t len = 1;
        const char32_t c = next_char(line, i, &len);
        x += c == '\t' ? tab_width_ - std::fmod(x, tab_width_) : advance(c);
        i += len;
    }
    return x;
}

// The reverse of x_of(): finds the character boundary nearest to x. With 8-pixel characters, x =
// 11 gives the boundary after the first character and x = 13 the one after the second.
uint32_t TerminalView::byte_at(std::string_view line, uint32_t begin, uint32_t end, qreal x) const {
    qreal at = 0;
    size_t i = begin;
    while (i < end) {
        size_t len = 1;
        const char32_t c = next_char(line, i, &len);
        const qreal w = c == '\t' ? tab_width_ - std::fmod(at, tab_width_) : advance(c);
        if (x < at + w / 2) break;
        at += w;
        i += len;
    }
    return static_cast<uint32_t>(std::min<size_t>(i, end));
}

// Builds the string that is painted: tabs become spaces, control characters are left out and
// broken bytes become U+FFFD. Its indexes therefore do not match byte offsets, so positions are
// worked out from the line itself.
QString TerminalView::row_text(std::string_view line, uint32_t begin, uint32_t end) const {
    QString out;
    out.reserve(static_cast<qsizetype>(end - begin));
    qreal x = 0;
    // At least 1, because the tab width is divided by it.
    const qreal space = std::max<qreal>(1, ascii_advance_[static_cast<int>(' ')]);
    size_t i = begin;
    while (i < end) {
        size_t len = 1;
        const char32_t c = next_char(line, i, &len);
        i += len;
        if (c == '\t') {
            const qreal w = tab_width_ - std::fmod(x, tab_width_);
            out += QString(std::max(1, static_cast<int>(std::lround(w / space))), QLatin1Char(' '));
            x += w;
            continue;
        }
        if (invisible(c)) continue;
        x += advance(c);
        // QChar holds 16 bits, so code points from 0x10000 up are written as a surrogate pair.
        if (c < 0x10000) {
            out += QChar(static_cast<char16_t>(c));
        } else {
            out += QChar::highSurrogate(c);
            out += QChar::lowSurrogate(c);
        }
    }
    return out;
}

void TerminalView::draw_span(QPainter& p, const Row& r, std::string_view line, uint32_t from,
                             uint32_t to, const QColor& fill, const QColor& ink,
                             const QString& text) const {
    // Cuts the span to this row, so a match or selection that crosses a wrap is drawn in part on
    // each row it touches.
    from = std::max(from, r.begin);
    to = std::min(to, r.end);
    if (from >= to) return;
    const qreal x0 = PAD_X + x_of(line, r.begin, from);
    const qreal x1 = PAD_X + x_of(line, r.begin, to);
    const QRectF box(x0, r.y, std::max<qreal>(1, x1 - x0), line_height_);
    p.fillRect(box, fill);
    p.save();
    // The whole row is drawn again in the new colour and clipped to the box. Drawing just the
    // substring could place its glyphs differently from the text underneath.
    p.setClipRect(box);
    p.setPen(ink);
    p.drawText(QPointF(PAD_X, r.y + ascent_), text);
    p.restore();
}

void TerminalView::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), Qt::black);
    p.setFont(font());
    const QColor fg(QString::fromUtf8(FOREGROUND_COLOR));
    const QColor match_fill(0x5A, 0x4A, 0x00), current_fill(0xFF, 0xA5, 0x00);
    // Clamped here because the stored ends may lie in lines that have since left the buffer.
    Pos a = clamp(std::min(anchor_, cursor_)), b = clamp(std::max(anchor_, cursor_));
    const uint64_t first = buffer_.first_number();
    const Pos current = current_ >= 0 ? matches_[static_cast<size_t>(current_)] : Pos{};
    for (const Row& r : rows()) {
        const std::string_view line = buffer_.line(r.line);
        const QString text = row_text(line, r.begin, r.end);
        p.setPen(fg);
        p.drawText(QPointF(PAD_X, r.y + ascent_), text);
        const uint64_t number = first + r.line;
        if (!needle_.empty()) {
            // Searches the shown lines directly instead of using matches_, so highlights cover new
            // output before the timer fires and also matches beyond the MAX_MATCHES limit.
            for (size_t at : terminal_text::find_all(line, needle_)) {
                const auto from = static_cast<uint32_t>(at);
                const auto to = static_cast<uint32_t>(at + needle_.size());
                const bool is_current = current_ >= 0 && current.line == number && current.byte == from;
                draw_span(p, r, line, from, to, is_current ? current_fill : match_fill,
                          is_current ? QColor(Qt::black) : fg, text);
            }
        }
        // Drawn after the matches, so the selection covers their highlight. Lines strictly between
        // the two ends are selected in full.
        if (a < b && a.line <= number && number <= b.line) {
            const uint32_t from = a.line == number ? a.byte : 0;
            uint32_t to = b.line == number ? b.byte : static_cast<uint32_t>(line.size());
            if (b.line != number && r.end == line.size() && r.begin == r.end) to = 0;
            draw_span(p, r, line, from, to, fg, Qt::black, text);
            // Applies to the last wrapped row of a line whose selection goes on below, and makes
            // selected empty lines visible too.
            if (b.line != number && r.end == line.size() && from <= line.size()) {
                // The line break itself is selected: a cell's width after the text.
                const qreal x = PAD_X + x_of(line, r.begin, r.end);
                p.fillRect(QRectF(x, r.y, ascii_advance_[static_cast<int>(' ')], line_height_), fg);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Positions and selection
// ---------------------------------------------------------------------------

TerminalView::Pos TerminalView::end_pos() const {
    // The position after the last byte of the newest line. It relies on the buffer holding at
    // least one line, even after clear(), as the subtraction would wrap around otherwise.
    const size_t last = buffer_.line_count() - 1;
    return Pos{buffer_.first_number() + last, static_cast<uint32_t>(buffer_.line(last).size())};
}

// Makes a stored position usable against the present buffer: dropped lines become the start, lines
// past the end become end_pos(), and the byte is limited to the line's length. Code that turns a
// Pos into a buffer index should clamp it first.
TerminalView::Pos TerminalView::clamp(Pos p) const {
    if (p.line < buffer_.first_number()) return Pos{buffer_.first_number(), 0};
    if (p.line >= buffer_.end_number()) return end_pos();
    const auto len = buffer_.line(static_cast<size_t>(p.line - buffer_.first_number())).size();
    p.byte = std::min<uint32_t>(p.byte, static_cast<uint32_t>(len));
    return p;
}

// Maps a viewport point to a text position. A point above the first row gives that row's start and
// one below the last row gives its end, whatever its x; otherwise the last row starting at or
// above the point is used.
TerminalView::Pos TerminalView::hit(const QPoint& pt) const {
    const auto& rs = rows();
    if (rs.empty()) return end_pos();
    const Row* r = &rs.front();
    if (pt.y() >= rs.front().y) {
        for (const Row& row : rs)
            if (pt.y() >= row.y) r = &row;
    } else {
        return Pos{buffer_.first_number() + r->line, r->begin};
    }
    if (pt.y() >= rs.back().y + line_height_ && r == &rs.back())
        return Pos{buffer_.first_number() + r->line, r->end};
    const std::string_view line = buffer_.line(r->line);
    return Pos{buffer_.first_number() + r->line, byte_at(line, r->begin, r->end, pt.x() - PAD_X)};
}

// Compares the clamped ends, so a selection whose lines have all been dropped counts as empty.
bool TerminalView::has_selected_text() const {
    return clamp(anchor_) != clamp(cursor_);
}

QString TerminalView::selected_text() const {
    // The anchor may lie after the cursor when the user selected backwards, so the ends are put in
    // order first.
    const Pos a = clamp(std::min(anchor_, cursor_)), b = clamp(std::max(anchor_, cursor_));
    if (!(a < b)) return {};
    const uint64_t first = buffer_.first_number();
    const std::string t = buffer_.text_between(static_cast<size_t>(a.line - first), a.byte,
                                               static_cast<size_t>(b.line - first), b.byte);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

void TerminalView::select_all() {
    anchor_ = Pos{buffer_.first_number(), 0};
    cursor_ = end_pos();
    viewport()->update();
}

void TerminalView::clear_selection() {
    anchor_ = cursor_ = clamp(cursor_);
    viewport()->update();
}

void TerminalView::copy() {
    const QString t = selected_text();
    // An empty selection leaves the clipboard's contents alone.
    if (!t.isEmpty()) QApplication::clipboard()->setText(t);
}

// Moves a position by one key for keyboard selection. Up, Down, Home and End work on buffer lines,
// not wrapped rows.
TerminalView::Pos TerminalView::step(Pos p, int key) const {
    p = clamp(p);
    const uint64_t first = buffer_.first_number();
    const std::string_view line = buffer_.line(static_cast<size_t>(p.line - first));
    switch (key) {
        case Qt::Key_Left:
            if (p.byte > 0) {
                --p.byte;
                // Continuation bytes are skipped so the step lands on a character's first byte:
                // from byte 2 of C3 A9 it goes to 1 and then 0.
                while (p.byte > 0 && (static_cast<unsigned char>(line[p.byte]) & 0xC0) == 0x80)
                    --p.byte;
            } else if (p.line > first) {
                --p.line;
                p.byte = static_cast<uint32_t>(buffer_.line(static_cast<size_t>(p.line - first)).size());
            }
            break;
        case Qt::Key_Right:
            if (p.byte < line.size()) {
                size_t len = 1;
                next_char(line, p.byte, &len);
                p.byte += static_cast<uint32_t>(len);
            } else if (p.line + 1 < buffer_.end_number()) {
                ++p.line;
                p.byte = 0;
            }
            break;
        case Qt::Key_Up:
            // The byte offset is kept when changing lines; the clamp at the end shortens it if the
            // new line is shorter.
            if (p.line > first) --p.line;
            break;
        case Qt::Key_Down:
            if (p.line + 1 < buffer_.end_number()) ++p.line;
            break;
        case Qt::Key_Home:
            p.byte = 0;
            break;
        case Qt::Key_End:
            p.byte = static_cast<uint32_t>(line.size());
            break;
        default:
            break;
    }
    return clamp(p);
}

void TerminalView::ensure_visible(uint64_t number) {
    if (number < buffer_.first_number()) return;
    const size_t index = static_cast<size_t>(number - buffer_.first_number());
    const auto& rs = rows();
    const int bottom = viewport()->height() - PAD_Y;
    for (const Row& r : rs)
        if (r.line == index && r.y >= 0 && r.y + line_height_ <= bottom) return;
    const int page = std::max(1, viewport()->height() / line_height_);
    set_top(index > static_cast<size_t>(page / 2) ? index - static_cast<size_t>(page / 2) : 0);
}

// ---------------------------------------------------------------------------
// Find
// ---------------------------------------------------------------------------

void TerminalView::set_find_text(const QString& text) {
    // Stored as UTF-8 because the search runs on the buffer's bytes, so match offsets and
    // needle_.size() are byte counts.
    needle_ = text.toStdString();
    // Cleared first so that recompute_matches() does not carry over the position of a match for
    // the old text.
    current_ = -1;
    recompute_matches();
    if (!matches_.empty()) {
        // The newest match first: long output is read from its end.
        current_ = static_cast<int>(matches_.size()) - 1;
        ensure_visible(matches_.back().line);
        emit matches_changed();
    }
    viewport()->update();
}

// Rebuilds the match list and tries to keep the current match in place. It runs from the timer
// after new output, and directly when the search text changes or a step needs fresh results.
void TerminalView::recompute_matches() {
    match_timer_.stop();
    // A flag beside a plain Pos: an optional here made g++ -O3 warn of a
    // maybe-uninitialized Pos.
    const bool had_current = current_ >= 0;
    // Copied before the list is cleared, as current_ is just an index into it.
    const Pos was = had_current ? matches_[static_cast<size_t>(current_)] : Pos{};
    matches_.clear();
    if (!needle_.empty()) {
        // The newest MAX_MATCHES only: output full of one letter (a peer's
        // choice) would otherwise make this list hold gigabytes.
        const uint64_t first = buffer_.first_number();
        for (size_t i = buffer_.line_count(); i > 0 && matches_.size() < MAX_MATCHES; --i) {
            const std::vector<size_t> at = terminal_text::find_all(buffer_.line(i - 1), needle_);
            for (auto it = at.rbegin(); it != at.rend() && matches_.size() < MAX_MATCHES; ++it)
                matches_.push_back(Pos{first + i - 1, static_cast<uint32_t>(*it)});
        }
        // Collected newest first; lower_bound() below and the next and previous steps need
        // ascending order.
        std::reverse(matches_.begin(), matches_.end());
    }
    current_ = -1;
    if (had_current && !matches_.empty()) {
        // Finds the same match again, or the next later one if it has gone, or the last one when
        // nothing follows.
        auto it = std::lower_bound(matches_.begin(), matches_.end(), was);
        if (it == matches_.end()) --it;
        current_ = static_cast<int>(it - matches_.begin());
    } else if (!matches_.empty()) {
        current_ = static_cast<int>(matches_.size()) - 1;
    }
    emit matches_changed();
    viewport()->update();
}

void TerminalView::find_next() {
    // A pending timer means output has arrived since the last search, so the list is brought up to
    // date before stepping.
    if (match_timer_.isActive()) recompute_matches();
    if (matches_.empty()) return;
    // Wraps from the last match to the first; a current_ of -1 becomes 0.
    current_ = (current_ + 1) % match_count();
    ensure_visible(matches_[static_cast<size_t>(current_)].line);
    emit matches_changed();
    viewport()->update();
}

void TerminalView::find_previous() {
    if (match_timer_.isActive()) recompute_matches();
    if (matches_.empty()) return;
    current_ = current_ <= 0 ? match_count() - 1 : current_ - 1;
    ensure_visible(matches_[static_cast<size_t>(current_)].line);
    emit matches_changed();
    viewport()->update();
}

// ---------------------------------------------------------------------------
// The shown rows as text, for screen readers (TerminalViewAccessible)
// ---------------------------------------------------------------------------

QString TerminalView::visible_text() const {
    // Joins the shown rows with a newline after each but the last, including rows that are parts
    // of one wrapped line. The two methods below count offsets in this string, so the three must
    // change together.
    QString out;
    const auto& rs = rows();
    for (size_t k = 0; k < rs.size(); ++k) {
        if (k) out += QLatin1Char('\n');
        const std::string_view line = buffer_.line(rs[k].line);
        out += QString::fromUtf8(line.data() + rs[k].begin,
                                 static_cast<qsizetype>(rs[k].end - rs[k].begin));
    }
    return out;
}

// Walks the rows, counting UTF-16 units plus one for each newline. With rows "ab" and "cde",
// offset 4 is past the first row, the second starts at 3, and the result is the place of "d".
QRect TerminalView::visible_char_rect(int offset) const {
    int at = 0;
    for (const Row& r : rows()) {
        const std::string_view line = buffer_.line(r.line);
        const QString row = QString::fromUtf8(line.data() + r.begin,
                                              static_cast<qsizetype>(r.end - r.begin));
        // Equality is accepted so that the offset at a row's end gives the place just after its
        // last character.
        if (offset <= at + row.size()) {
            // The text before the offset is turned back into UTF-8 to get the byte count that
            // x_of() expects.
            const QByteArray head = row.left(offset - at).toUtf8();
            const qreal x0 = PAD_X + x_of(line, r.begin, r.begin + static_cast<uint32_t>(head.size()));
            const QPoint tl = viewport()->mapTo(this, QPoint(static_cast<int>(x0), r.y));
            return QRect(tl, QSize(std::max(1, static_cast<int>(ascii_advance_[static_cast<int>('M')])),
                                   line_height_));
        }
        at += static_cast<int>(row.size()) + 1;
    }
    return {};
}

// The reverse mapping, from a point in the view's own coordinates to an offset in visible_text().
// It returns -1 when the point's height meets no row.
int TerminalView::visible_offset_at(const QPoint& view_point) const {
    const QPoint pt = viewport()->mapFrom(this, view_point);
    int at = 0;
    for (const Row& r : rows()) {
        const std::string_view line = buffer_.line(r.line);
        if (pt.y() >= r.y && pt.y() < r.y + line_height_) {
            const uint32_t b = byte_at(line, r.begin, r.end, pt.x() - PAD_X);
            return at + static_cast<int>(
                            QString::fromUtf8(line.data() + r.begin, b - r.begin).size());
        }
        at += static_cast<int>(
                  QString::fromUtf8(line.data() + r.begin, static_cast<qsizetype>(r.end - r.begin))
                      .size()) +
              1;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

bool TerminalView::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        // Copy keys belong to the view while it has the focus.
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->matches(QKeySequence::Copy) || k->matches(QKeySequence::SelectAll) ||
            (k->key() == Qt::Key_C &&
             k->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier))) {
            // Accepting the override makes Qt deliver the key to keyPressEvent() instead of
            // triggering a shortcut that uses the same keys.
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TerminalView::keyPressEvent(QKeyEvent* e) {
    // Keys on the numeric pad carry an extra modifier that would make the exact comparisons below
    // fail.
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    // Tested before the standard copy key, so this combination copies and does not interrupt, even
    // with nothing selected.
    if (e->key() == Qt::Key_C && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        copy();
        return;
    }
    if (e->matches(QKeySequence::Copy)) {
        // Where the copy key is Ctrl+C it still interrupts unless text is selected.
        const bool ctrl_c = e->key() == Qt::Key_C && mods == Qt::ControlModifier;
        if (ctrl_c && !has_selected_text() && on_interrupt) {
            on_interrupt();
            return;
        }
        copy();
        return;
    }
    if (e->matches(QKeySequence::SelectAll)) {
        select_all();
        return;
    }
    // Without a selection, Escape goes on to the base class.
    if (e->key() == Qt::Key_Escape && has_selected_text()) {
        clear_selection();
        return;
    }
    if (mods & Qt::ShiftModifier) {
        const int key = e->key();
        if (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up ||
            key == Qt::Key_Down || key == Qt::Key_Home || key == Qt::Key_End) {
            // The first Shift key starts the selection at the end of the output; later ones move
            // cursor_ while anchor_ stays.
            if (!has_selected_text()) anchor_ = cursor_ = end_pos();
            if ((mods & Qt::ControlModifier) && key == Qt::Key_Home)
                cursor_ = Pos{buffer_.first_number(), 0};
            else if ((mods & Qt::ControlModifier) && key == Qt::Key_End)
                cursor_ = end_pos();
            else
                cursor_ = step(cursor_, key);
            ensure_visible(cursor_.line);
            viewport()->update();
            return;
        }
    }
    if (mods == Qt::ControlModifier && e->key() == Qt::Key_Home) {
        set_top(0);
        return;
    }
    if (mods == Qt::ControlModifier && e->key() == Qt::Key_End) {
        scroll_to_bottom();
        return;
    }
    QAbstractScrollArea::keyPressEvent(e);
}

void TerminalView::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(e);
    const Pos p = hit(e->position().toPoint());
    // A plain press starts a new selection; with Shift the old anchor stays and the selection is
    // extended to the point.
    if (!(e->modifiers() & Qt::ShiftModifier)) anchor_ = p;
    cursor_ = p;
    selecting_ = true;
    viewport()->update();
}

void TerminalView::mouseMoveEvent(QMouseEvent* e) {
    if (!selecting_ || !(e->buttons() & Qt::LeftButton)) return;
    const QPoint pt = e->position().toPoint();
    // Dragging past an edge scrolls a line at a time.
    if (pt.y() < 0 && top_line() > 0) set_top(top_line() - 1);
    // When the bottom is reached set_top() turns following on, which ends this scrolling.
    if (pt.y() > viewport()->height() && !follow_) set_top(top_line() + 1);
    // Taken after any scroll, so the point is matched against the rows now shown.
    cursor_ = hit(pt);
    viewport()->update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(e);
    selecting_ = false;
    QClipboard* clip = QApplication::clipboard();
    // On platforms with a separate mouse selection, such as X11, finishing a selection also offers
    // it for middle-click paste.
    if (has_selected_text() && clip->supportsSelection())
        clip->setText(selected_text(), QClipboard::Selection);
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    // A word: the run of non-blank bytes around the point.
    Pos p = clamp(hit(e->position().toPoint()));
    const std::string_view line = buffer_.line(static_cast<size_t>(p.line - buffer_.first_number()));
    // Comparing single bytes is enough: in UTF-8 the parts of a longer character are 0x80 or
    // above, so they cannot equal a space or tab and a character is not split.
    const auto blank = [&](size_t i) { return line[i] == ' ' || line[i] == '\t'; };
    size_t a = p.byte, b = p.byte;
    while (a > 0 && !blank(a - 1)) --a;
    while (b < line.size() && !blank(b)) ++b;
    anchor_ = Pos{p.line, static_cast<uint32_t>(a)};
    cursor_ = Pos{p.line, static_cast<uint32_t>(b)};
    // Moving the mouse with the button still held must not replace the word selection with a drag.
    selecting_ = false;
    viewport()->update();
}

void TerminalView::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    // A new width changes the wrapping and a new height the number of rows, so layout and scroll
    // range are worked out again.
    refresh();
}

void TerminalView::showEvent(QShowEvent* e) {
    QAbstractScrollArea::showEvent(e);
    // Catches up on text appended while hidden, when schedule_refresh() only marked the rows as
    // dirty.
    refresh();
}

void TerminalView::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        // The metrics come first because the refresh lays out rows with them.
        update_metrics();
        schedule_refresh();
    }
}
