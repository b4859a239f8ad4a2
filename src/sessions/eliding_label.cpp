/*
 * Fits a label's text to the room it has, by cutting it or spreading it over several lines.
 * lines_in does the measuring: it splits the text for a given width and reports whether anything
 * was cut. Painting, the height for a width, shown_text and is_elided go through it, so what is
 * drawn and what is reported come from the same calculation. The tooltip and accessible name are
 * brought up to date on resize, on font and style changes and at each paint.
 */
#include "sessions/eliding_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <algorithm>

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(text, parent), mode_(mode) {
    // lines_in measures and cuts the raw string, so QLabel must not read it as markup, nor wrap it
    // by rules of its own.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidingLabel::set_max_lines(int lines) {
    max_lines_ = std::max(1, lines);
    QSizePolicy p = sizePolicy();
    // Layouts ask for heightForWidth only when the size policy carries this flag, so it has to
    // follow max_lines_.
    p.setHeightForWidth(max_lines_ > 1);
    setSizePolicy(p);
    updateGeometry();
    update();
}

QStringList ElidingLabel::lines_in(int width, bool* elided) const {
    const QFontMetrics fm = fontMetrics();
    const QString all = text();
    *elided = false;
    if (fm.horizontalAdvance(all) <= width) return {all};
    if (max_lines_ <= 1) {
        *elided = true;
        return {fm.elidedText(all, mode_, width)};
    }
    QTextLayout layout(all, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList out;
    layout.beginLayout();
    int start = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(1, width));
        // True on the last line allowed. With max_lines_ at 2, the first pass has 0 + 1 and takes
        // a wrapped part; the second has 1 + 1 and takes all that is left.
        if (out.size() + 1 == max_lines_) {
            // The last line takes the rest, cut where mode says when too
            // long: in the middle, a status at the end stays in sight.
            const QString rest = all.mid(line.textStart());
            const QString shown = fm.elidedText(rest, mode_, width);
            *elided = shown != rest;
            out.append(shown);
            break;
        }
        const QString part = all.mid(line.textStart(), line.textLength());
        // A word longer than the line is no line of its own: cut it.
        if (fm.horizontalAdvance(part.trimmed()) > width) *elided = true;
        out.append(*elided ? fm.elidedText(part.trimmed(), Qt::ElideRight, width) : part.trimmed());
        start = line.textStart() + line.textLength();
        if (start >= all.size()) break;
    }
    layout.endLayout();
    return out;
}

bool ElidingLabel::is_elided() const {
    bool elided = false;
    lines_in(contentsRect().width(), &elided);
    return elided;
}

QString ElidingLabel::shown_text() const {
    bool elided = false;
    return lines_in(contentsRect().width(), &elided).join(QLatin1Char('\n'));
}

QSize ElidingLabel::minimumSizeHint() const {
    // Room for "…" alone.
    QSize s = QLabel::minimumSizeHint();
    const QFontMetrics fm = fontMetrics();
    const int full = fm.horizontalAdvance(text());
    const int least = fm.horizontalAdvance(QString(QChar(0x2026)));
    // Replaces the text's share of the hint with that of the ellipsis and keeps the rest, such as
    // margins. A hint of 210 with text of 200 and an ellipsis of 10 becomes 20.
    if (least < full) s.setWidth(s.width() - full + least);
    return s;
}

int ElidingLabel::heightForWidth(int width) const {
    const int one = sizeHint().height();
    if (max_lines_ <= 1) return one;
    const QRect inner = contentsRect();
    bool elided = false;
    // width is the whole widget's, while lines_in wants the room inside frame and margins. If the
    // label is now 250 wide with 240 inside, a width of 300 leaves 290 for text.
    const auto lines = lines_in(width - (this->width() - inner.width()), &elided);
    // Lines packed at the font's height, no leading between them: the
    // second line costs the bar as little height as it can.
    return std::max(one, static_cast<int>(lines.size()) * fontMetrics().height() +
                             (this->height() - inner.height()));
}

void ElidingLabel::paintEvent(QPaintEvent* event) {
    sync_full_text();
    const QString shown = shown_text();
    // Text that wraps without being cut differs too, by its '\n', and so is also drawn below.
    if (shown == text()) return QLabel::paintEvent(event);
    QPainter p(this);
    drawFrame(&p);
    const QRect r = contentsRect();
    const QStringList lines = shown.split(QLatin1Char('\n'));
    const int line_h = fontMetrics().height();
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    // Centres the block of lines: two lines of 14 in a height of 30 start 1 px down. When the
    // block is taller than the label, the 0 keeps the first line at the top.
    int y = r.top() + std::max(0, (r.height() - line_h * static_cast<int>(lines.size())) / 2);
    for (const QString& line : lines) {
        style()->drawItemText(&p, QRect(r.left(), y, r.width(), line_h),
                              (align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, palette(),
                              isEnabled(), line, foregroundRole());
        y += line_h;
    }
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    sync_full_text();
}

bool ElidingLabel::event(QEvent* event) {
    // QLabel handles the event first, so the text is then measured with the new font or style.
    const bool done = QLabel::event(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::Polish)
        sync_full_text();
    return done;
}

void ElidingLabel::sync_full_text() {
    if (is_elided()) {
        if (toolTip() != text()) setToolTip(text());
        if (accessibleName() != text()) setAccessibleName(text());
        names_set_ = true;
    } else if (names_set_) {
        // Cleared only if set here earlier, so a tooltip given from outside to a label whose text
        // fits is left alone.
        setToolTip(QString());
        setAccessibleName(QString());
        names_set_ = false;
    }
}
