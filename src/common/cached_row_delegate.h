#pragma once
// An item delegate that keeps each row as it was last drawn. Lists whose
// entries start with colour emoji (the session list) pay for shaping the text
// and decoding the emoji's bitmap at every paint; with hundreds of sessions
// changing state that is most of the window's paint time. A row is drawn by
// the base delegate once per look (text, colours, font, icon, state, size)
// and blitted after that.
#include <QCache>
#include <QPixmap>
#include <QStyledItemDelegate>

class CachedRowDelegate : public QStyledItemDelegate {
  public:
    explicit CachedRowDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // Rows drawn afresh so far (the rest came from the cache).
    int rows_drawn() const { return drawn_; }

  private:
    QString key_of(const QStyleOptionViewItem& option, const QModelIndex& index, qreal ratio) const;
    mutable QCache<QString, QPixmap> cache_;
    mutable int drawn_ = 0;
};
