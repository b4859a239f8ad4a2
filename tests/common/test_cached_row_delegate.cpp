// The session list draws its rows from a cache: what it shows must be what the
// plain delegate draws, after every change a row can go through.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTreeWidget>
#include <functional>

#include "common/cached_row_delegate.h"

namespace {

// A view does not take ownership of its delegate, so one on the stack and one owned by the tree
// can take turns here.
QImage render(QTreeWidget& tree, QAbstractItemDelegate* delegate) {
    tree.setItemDelegate(delegate);
    return tree.viewport()->grab().toImage();
}

// Largest difference of any colour channel between two images of one size.
int largest_difference(const QImage& a, const QImage& b) {
    // One common format makes the channel values comparable whatever format each grab came in.
    // Alpha is left out of the comparison.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

// Each step changes the tree, then draws it with the plain delegate and with the cached one; any
// row the cache failed to renew shows up as a difference.
TEST(CachedRowDelegate, RowsLookAsThePlainDelegateDrawsThemThroughEveryChange) {
    QTreeWidget tree;
    tree.setHeaderHidden(true);
    tree.setRootIsDecorated(false);
    tree.setUniformRowHeights(true);
    tree.setStyleSheet("QTreeWidget{background:#202020;color:#e0e0e0;border:none;}");
    for (const char* text : {"\u23F3 Connecting...", "\u2605 ops@alpha:22",
                             "\U0001F30D ops@beta:22", "\u274C ops@gamma:22 [IDLE]"})
        tree.addTopLevelItem(new QTreeWidgetItem(QStringList{QString::fromUtf8(text)}));
    tree.resize(260, 140);
    tree.show();
    // The window has to be on screen before the first grab, so that sizes and style are settled.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));

    QStyledItemDelegate plain;
    auto* cached = new CachedRowDelegate(&tree);
    // The steps build on each other and are not undone. The last one returns to the first text at
    // a smaller width and with a larger font, so a picture kept from the first step under that
    // text alone would be wrong.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"as built", [] {}},
        {"text changed",
         [&] { tree.topLevelItem(0)->setText(0, QString::fromUtf8("\u2605 ops@delta:22")); }},
        {"colour changed", [&] { tree.topLevelItem(1)->setForeground(0, QColor("#ffaa00")); }},
        {"selected", [&] { tree.topLevelItem(2)->setSelected(true); }},
        {"selection moved",
         [&] {
             tree.clearSelection();
             tree.topLevelItem(3)->setSelected(true);
         }},
        {"narrower", [&] { tree.resize(120, 140); }},
        {"font changed",
         [&] {
             QFont f = tree.font();
             f.setPointSize(f.pointSize() + 3);
             tree.setFont(f);
         }},
        {"back to the first text",
         [&] { tree.topLevelItem(0)->setText(0, QString::fromUtf8("\u23F3 Connecting...")); }},
    };
    for (const auto& [name, change] : steps) {
        SCOPED_TRACE(name);
        change();
        QApplication::processEvents();
        const QImage expected = render(tree, &plain);
        const QImage shown = render(tree, cached);
        // The pixel comparison reads both images at the same coordinates, so unequal sizes must
        // stop the test first.
        ASSERT_EQ(expected.size(), shown.size());
        // Text drawn onto the cached row's clear pixels blends one step
        // apart; a stale row differs by far more.
        EXPECT_LE(largest_difference(expected, shown), 2);
    }
    tree.setItemDelegate(cached);
    // The last step has already drawn the rows as they now stand, so the cache is full when the
    // count is taken.
    const int before = cached->rows_drawn();
    // Each grab paints the viewport anew. Two of them that leave the count unchanged show that the
    // rows were copied and not drawn again.
    tree.viewport()->grab();
    tree.viewport()->grab();
    EXPECT_EQ(cached->rows_drawn(), before) << "unchanged rows come from the cache";
}

}  // namespace
