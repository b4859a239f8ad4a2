/*
 * Builds the parts of a file view: a pane with a header row, and a three-column list in a padded
 * holder. The pane comes first, because the list looks for a box layout on its parent and joins it
 * below the header. Widgets are owned through their Qt parents, so callers only use the returned
 * pointers.
 */
#include "sessions/file_list_tree.h"

#include <QBoxLayout>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>

#include "common/palette.h"
#include "common/ui_helpers.h"

// The frame is not added to any layout of parent; the caller places it.
FilePane make_file_pane(QWidget* parent, const QString& text) {
    FilePane p;
    p.frame = new QFrame(parent);
    p.frame->setObjectName(QStringLiteral("file_pane"));
    // Selecting by object name keeps this rule from reaching the widgets inside the frame.
    p.frame->setStyleSheet(
        QStringLiteral("QFrame#file_pane{background:%1;}").arg(BACKGROUND_COLOR));
    auto* box = new QVBoxLayout(p.frame);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    auto* header = new QWidget(p.frame);
    p.header = new QHBoxLayout(header);
    p.header->setContentsMargins(5, 2, 5, 2);
    p.title = new QLabel(text, header);
    p.title->setObjectName(QStringLiteral("pane_title"));
    // Shows the title literally, even if it contains characters that look like markup.
    p.title->setTextFormat(Qt::PlainText);
    p.title->setFont(app_font(FONT_SIZE, true));
    p.title->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:%2;}").arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    p.header->addWidget(p.title);
    p.header->addStretch(1);
    box->addWidget(header);
    return p;
}

QTreeWidget* make_file_list_tree(QWidget* parent, bool extended_selection) {
    auto* holder = new QWidget(parent);
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(5, 5, 5, 5);
    auto* tree = new QTreeWidget(holder);
    tree->setColumnCount(3);
    tree->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Type")});
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    // Lets Qt measure one row for all of them, which holds because the style sheet fixes the item
    // height.
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionMode(extended_selection ? QAbstractItemView::ExtendedSelection
                                              : QAbstractItemView::SingleSelection);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tree->setFont(app_font(9));
    auto* head = tree->header();
    // Otherwise the last column would absorb spare width in place of its fixed 100 pixels. With a
    // viewport of 500, Name gets 500 - 80 - 100 = 320.
    head->setStretchLastSection(false);
    head->setSectionResizeMode(0, QHeaderView::Stretch);
    head->setSectionResizeMode(1, QHeaderView::Fixed);
    head->setSectionResizeMode(2, QHeaderView::Fixed);
    head->resizeSection(1, 80);
    head->resizeSection(2, 100);
    head->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Overrides the left default for Size alone, so its heading can line up with right-aligned
    // numbers.
    tree->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    head->setFont(app_font(9, true));
    tree->setStyleSheet(
        QStringLiteral("QTreeWidget{background:%1;color:%2;border:none;}"
                       "QTreeWidget::item{height:22px;}"
                       "QHeaderView::section{background:%3;color:%4;border:none;padding:2px;}"
                       "QHeaderView::section:hover{border:1px groove %2;}"
                       "QHeaderView::section:pressed{border:1px inset %2;}")
            .arg(BACKGROUND_COLOR, SECONDARY_COLOR, BUTTON_COLOR, FOREGROUND_COLOR));
    box->addWidget(tree);
    // Without a box layout on parent, the holder stays a plain child and the caller must position
    // it.
    if (auto* pbox = qobject_cast<QBoxLayout*>(parent ? parent->layout() : nullptr))
        pbox->addWidget(holder, 1);
    return tree;
}
