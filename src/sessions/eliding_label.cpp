#include "sessions/eliding_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(text, parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

bool ElidingLabel::is_elided() const {
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

QString ElidingLabel::shown_text() const {
    if (!is_elided()) return text();
    return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

QSize ElidingLabel::minimumSizeHint() const {
    // Room for "…" alone.
    QSize s = QLabel::minimumSizeHint();
    const QFontMetrics fm = fontMetrics();
    const int full = fm.horizontalAdvance(text());
    const int least = fm.horizontalAdvance(QString(QChar(0x2026)));
    if (least < full) s.setWidth(s.width() - full + least);
    return s;
}

void ElidingLabel::paintEvent(QPaintEvent* event) {
    sync_full_text();
    if (!is_elided()) return QLabel::paintEvent(event);
    QPainter p(this);
    drawFrame(&p);
    const QRect r = contentsRect();
    style()->drawItemText(&p, r, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    sync_full_text();
}

bool ElidingLabel::event(QEvent* event) {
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
        setToolTip(QString());
        setAccessibleName(QString());
        names_set_ = false;
    }
}
