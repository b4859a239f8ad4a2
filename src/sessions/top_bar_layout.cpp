/*
 * Arranges the widgets of a bar in one row while their hinted widths fit, and otherwise moves the
 * figures, then the tools as well, to rows beneath. plan() makes every such decision: the size
 * queries run it for the height alone, and setGeometry() runs it again to place the items and
 * record the row count. Both therefore agree for the same width. Empty items, such as hidden
 * widgets, are dropped by in_slot() before anything is measured.
 */
#include "sessions/top_bar_layout.h"

#include <QWidget>
#include <algorithm>

#include "sessions/eliding_label.h"

namespace {

constexpr int GAP = 6;      // between widgets of a row
constexpr int ROW_GAP = 2;  // between rows

struct RowItem {
    QLayoutItem* item;
    int width;
    bool right;  // part of the group that ends at the right edge
};
using Row = std::vector<RowItem>;

int hint_width(QLayoutItem* item) {
    return item->sizeHint().width();
}

// A label that wraps is as tall as its lines at the width it gets.
int height_at(QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? std::max(item->sizeHint().height(), item->heightForWidth(width))
                                     : item->sizeHint().height();
}

// Widths plus the gaps between them: 40, 50 and 60 give 150 + 2 * 6 = 162. No items give 0, not
// minus one gap.
int span(const std::vector<QLayoutItem*>& items) {
    int w = 0;
    for (QLayoutItem* item : items) w += hint_width(item);
    return items.empty() ? 0 : w + GAP * (static_cast<int>(items.size()) - 1);
}

std::vector<QLayoutItem*> joined(std::initializer_list<const std::vector<QLayoutItem*>*> parts) {
    std::vector<QLayoutItem*> out;
    for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Items in rows of at most width, in order; figures (right) keep to the
// right edge of their row.
void flow(const std::vector<std::pair<QLayoutItem*, bool>>& items, int width,
          std::vector<Row>& rows) {
    Row row;
    int used = 0;
    for (const auto& [item, right] : items) {
        // An item wider than the bar is cut to the bar's width and so has a row to itself.
        const int w = std::min(hint_width(item), width);
        // With a width of 200, items of 90, 90 and 50 fill 186 with the first two; the third would
        // reach 242 and starts a new row.
        if (!row.empty() && used + GAP + w > width) {
            rows.push_back(std::move(row));
            // A moved-from vector has no guaranteed content, so it is emptied before reuse.
            row.clear();
            used = 0;
        }
        used += (row.empty() ? 0 : GAP) + w;
        row.push_back({item, w, right});
    }
    if (!row.empty()) rows.push_back(std::move(row));
}

}  // namespace

TopBarLayout::TopBarLayout(QWidget* bar) : QLayout(bar) {
    setSpacing(GAP);
}

TopBarLayout::~TopBarLayout() {
    // The layout owns its items. Deleting a QWidgetItem leaves the widget itself to its parent.
    for (const Entry& e : entries_) delete e.item;
}

void TopBarLayout::add_widget(QWidget* widget, Slot slot) {
    // Gives the widget the bar as its parent; the layout item alone would not.
    addChildWidget(widget);
    entries_.append({new QWidgetItem(widget), slot});
    invalidate();
}

void TopBarLayout::addItem(QLayoutItem* item) {
    // Items that come through QLayout's generic interface carry no slot and join the leading
    // group.
    entries_.append({item, lead});
    invalidate();
}

QLayoutItem* TopBarLayout::itemAt(int index) const {
    return index >= 0 && index < entries_.size() ? entries_[index].item : nullptr;
}

QLayoutItem* TopBarLayout::takeAt(int index) {
    if (index < 0 || index >= entries_.size()) return nullptr;
    // The entry leaves the list, so the destructor won't delete the item: the caller owns it now.
    QLayoutItem* item = entries_.takeAt(index).item;
    invalidate();
    return item;
}

int TopBarLayout::count() const {
    return static_cast<int>(entries_.size());
}

int TopBarLayout::row_count() const {
    return rows_;
}

std::vector<QLayoutItem*> TopBarLayout::in_slot(Slot slot) const {
    std::vector<QLayoutItem*> out;
    for (const Entry& e : entries_)
        if (e.slot == slot && !e.item->isEmpty()) out.push_back(e.item);
    return out;
}

// Returns the height needed with margins; of rect, the height plays no part. Both out and
// row_count may be null when only the height is wanted.
int TopBarLayout::plan(const QRect& rect, std::vector<Placed>* out, int* row_count) const {
    const QMargins m = contentsMargins();
    const QRect r = rect.marginsRemoved(m);
    const int width = std::max(0, r.width());
    const auto leads = in_slot(lead), tools = in_slot(tool), figures = in_slot(figure),
               ends = in_slot(end);

    std::vector<Row> rows;
    Row first;
    auto add_to = [](Row& row, const std::vector<QLayoutItem*>& items, bool right) {
        for (QLayoutItem* item : items) row.push_back({item, hint_width(item), right});
    };
    std::vector<std::pair<QLayoutItem*, bool>> below;
    // With one item each of 200 (lead), 150 (tool), 100 (figure) and 30 (end), all four need 498.
    // A width of 500 takes one row; 400 still holds the 392 without the figure, which moves below;
    // 300 keeps lead and end (236) and puts tool and figure in a second row.
    if (span(joined({&leads, &tools, &figures, &ends})) <= width) {
        add_to(first, leads, false);
        add_to(first, tools, false);
        add_to(first, figures, true);
        add_to(first, ends, true);
    } else if (span(joined({&leads, &tools, &ends})) <= width) {
        add_to(first, leads, false);
        add_to(first, tools, false);
        add_to(first, ends, true);
        for (QLayoutItem* f : figures) below.emplace_back(f, true);
    } else {
        add_to(first, leads, false);
        add_to(first, ends, true);
        for (QLayoutItem* t : tools) below.emplace_back(t, false);
        for (QLayoutItem* f : figures) below.emplace_back(f, true);
        // The leading widgets that can narrow (the identity label) give up
        // what the row lacks, down to their minimum.
        int lacking = span(joined({&leads, &ends})) - width;
        // Leads stand first in the row, so the loop can stop at the first right-hand item; the
        // ends keep their hinted width.
        for (RowItem& it : first) {
            if (lacking <= 0 || it.right) break;
            // If 50 is lacking, a label of 120 with a minimum of 80 gives 40 and the next lead is
            // asked for 10. Once all are at their minimum, the row stays too wide.
            const int give = std::min(lacking, it.width - it.item->minimumSize().width());
            if (give > 0) {
                it.width -= give;
                lacking -= give;
            }
        }
    }
    rows.push_back(std::move(first));
    flow(below, width, rows);

    int y = r.top();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        int height = 0;
        int left_width = 0;  // with the gap after the last one
        int right_width = 0;
        for (const RowItem& it : row) {
            // Measured at the final width, so narrowing has to come before this: a wrapping label
            // may have grown taller.
            height = std::max(height, height_at(it.item, it.width));
            (it.right ? right_width : left_width) += it.width + GAP;
        }
        if (right_width > 0) right_width -= GAP;
        // The right group ends at the right edge, never over the left one.
        int x = r.left();
        // In a width of 300, a left item of 100 counts 106 and right items of 40 and 30 count 76,
        // so the right group starts at 224. At 150 it would start at 74, inside the left item, and
        // is held at 106 instead.
        int rx = std::max(r.left() + left_width, r.left() + width - right_width);
        for (const RowItem& it : row) {
            // An item with a lower maximum height is centred: 20 in a row of 30 starts 5 down.
            const int h = std::min(height, it.item->maximumSize().height());
            const QRect cell((it.right ? rx : x), y + (height - h) / 2, it.width, h);
            (it.right ? rx : x) += it.width + GAP;
            if (out) out->push_back({it.item, cell});
        }
        y += height + (i + 1 < rows.size() ? ROW_GAP : 0);
    }
    if (row_count) *row_count = static_cast<int>(rows.size());
    // y began below the top margin, so the difference already includes it; only the bottom one is
    // added.
    return y - rect.top() + m.bottom();
}

int TopBarLayout::heightForWidth(int width) const {
    return plan(QRect(0, 0, width, 0), nullptr, nullptr);
}

QSize TopBarLayout::sizeHint() const {
    const QMargins m = contentsMargins();
    const auto leads = in_slot(lead), tools = in_slot(tool), figures = in_slot(figure),
               ends = in_slot(end);
    // The width of everything in one row, so plan() takes its one-row branch for the height.
    const int w = span(joined({&leads, &tools, &figures, &ends})) + m.left() + m.right();
    return {w, heightForWidth(w)};
}

QSize TopBarLayout::minimumSize() const {
    // Narrower than this, a button or a figure would be cut.
    const QMargins m = contentsMargins();
    int w = 0;
    int leads = 0;
    for (QLayoutItem* item : in_slot(lead)) leads += item->minimumSize().width() + GAP;
    for (QLayoutItem* item : in_slot(end)) leads += hint_width(item) + GAP;
    // Each item added a gap, so one comes off again; without items this would be -6, hence the 0.
    w = std::max(0, leads - GAP);
    // Tools and figures can wrap to rows of their own, so the widest single one sets the limit,
    // not their sum.
    for (Slot s : {tool, figure})
        for (QLayoutItem* item : in_slot(s)) w = std::max(w, hint_width(item));
    w += m.left() + m.right();
    return {w, heightForWidth(w)};
}

void TopBarLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    std::vector<Placed> placed;
    plan(rect, &placed, &rows_);
    for (const Placed& p : placed) {
        p.item->setGeometry(p.rect);
        // Comes after setGeometry(), when the label has its new width.
        if (auto* label = dynamic_cast<ElidingLabel*>(p.item->widget())) label->sync_full_text();
    }
}
