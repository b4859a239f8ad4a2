#pragma once
// The layout of a session's top bar. In one row when everything fits:
// the leading widgets (Disconnect, identity) and the tools from the left,
// the end widget (Maximize) at the right with the figures just before it.
// When the row is too narrow the figures move to rows of their own below,
// then the tools too; only then is the identity label narrowed below its
// full text (it elides, see ElidingLabel). Nothing overlaps at any width.
#include <QLayout>
#include <QList>
#include <vector>

class TopBarLayout : public QLayout {
  public:
    // Where a widget goes; within a slot, widgets keep the order of adding.
    enum Slot { lead, tool, figure, end };

    explicit TopBarLayout(QWidget* bar);
    ~TopBarLayout() override;

    void add_widget(QWidget* widget, Slot slot);
    // How many rows the bar takes at its current width.
    int row_count() const;

    void addItem(QLayoutItem* item) override;  // as lead
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    void setGeometry(const QRect& rect) override;

  private:
    struct Entry {
        QLayoutItem* item;
        Slot slot;
    };
    struct Placed {
        QLayoutItem* item;
        QRect rect;
    };
    // Where every visible item goes in rect, and in how many rows; the
    // height that takes.
    int plan(const QRect& rect, std::vector<Placed>* out, int* row_count) const;
    std::vector<QLayoutItem*> in_slot(Slot slot) const;

    QList<Entry> entries_;
    int rows_ = 1;
};
