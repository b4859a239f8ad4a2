/*
 * Draws list rows through an off-screen pixmap and reuses that pixmap while nothing visible about
 * the row has changed. paint() asks key_of() for a string of the row's look and searches the cache
 * with it; a hit is copied to the screen, a miss is rendered by the base delegate, shown and then
 * stored. Position is not part of the key, so a row that scrolls or moves still hits. Anything new
 * that affects drawing must enter the key, or stale pixmaps will be shown.
 */
#include "common/cached_row_delegate.h"

#include <QPainter>
#include <QTextStream>
#include <QWidget>

CachedRowDelegate::CachedRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {
    cache_.setMaxCost(16 * 1024 * 1024);  // bytes: a few thousand rows
}

QString CachedRowDelegate::key_of(const QStyleOptionViewItem& option, const QModelIndex& index,
                                  qreal ratio) const {
    // initStyleOption() fills in the text, icon, font and brushes from the model, so it works on a
    // copy and the caller's option stays as it was.
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    // Everything the base delegate and the style read to draw the row.
    QString key;
    QTextStream out(&key);
    // The palette is copied per row (the row's own colour goes into it), so
    // its colours count, not its identity.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        for (QPalette::ColorRole role :
             {QPalette::Text, QPalette::HighlightedText, QPalette::Highlight, QPalette::Base,
              QPalette::AlternateBase, QPalette::Window, QPalette::WindowText})
            out << Qt::hex << o.palette.color(group, role).rgba() << ',';
    out << Qt::dec;
    // The separator keeps neighbouring fields apart: without it, the values 1 and 23 would give
    // the same key as 12 and 3.
    out << o.text << '\x1f' << o.font.key() << '\x1f' << o.backgroundBrush.color().rgba() << '\x1f'
        << int(o.backgroundBrush.style()) << '\x1f' << o.icon.cacheKey() << '\x1f' << int(o.state)
        << '\x1f' << int(o.features) << '\x1f' << int(o.displayAlignment) << '\x1f'
        << int(o.decorationAlignment) << '\x1f' << o.decorationSize.width() << 'x'
        << o.decorationSize.height() << '\x1f' << int(o.checkState) << '\x1f'
        << int(o.viewItemPosition) << '\x1f' << o.rect.width() << 'x' << o.rect.height() << '\x1f'
        << ratio << '\x1f' << int(o.textElideMode) << '\x1f' << int(o.direction);
    out.flush();
    return key;
}

void CachedRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    // A pixmap of zero size cannot be painted on, so an empty row ends here.
    if (option.rect.isEmpty()) return;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QString key = key_of(option, index, ratio);
    if (const QPixmap* row = cache_.object(key)) {
        painter->drawPixmap(option.rect.topLeft(), *row);
        return;
    }
    // The pixmap is sized in device pixels: a 200x20 row at ratio 2 gets 400x40 pixels, and its
    // cost below is 400 * 40 * 4 = 64000 bytes.
    auto* row = new QPixmap(option.rect.size() * ratio);
    row->setDevicePixelRatio(ratio);
    row->fill(Qt::transparent);
    {
        // The inner block ends this painter before the pixmap is used as a source. The option's
        // rectangle is moved to the origin because the pixmap holds just this row, wherever it
        // sits in the list.
        QPainter p(row);
        p.setRenderHints(painter->renderHints());
        QStyleOptionViewItem at_origin = option;
        at_origin.rect = QRect(QPoint(0, 0), option.rect.size());
        QStyledItemDelegate::paint(&p, at_origin, index);
    }
    ++drawn_;
    // Must come before insert(), which may delete the pixmap at once; row is not to be touched
    // after that call.
    painter->drawPixmap(option.rect.topLeft(), *row);
    const int cost = static_cast<int>(row->width() * row->height() * 4);
    cache_.insert(key, row, cost);  // takes it, or deletes it when too large
}
