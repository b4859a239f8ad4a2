#include "sessions/file_list_tree.h"

#include <QBoxLayout>
#include <QHeaderView>
#include <QTreeWidget>

#include "common/palette.h"
#include "common/ui_helpers.h"

QTreeWidget* make_file_list_tree(QWidget* parent, bool extended_selection) {
    auto* holder = new QWidget(parent);
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(5, 5, 5, 5);
    auto* tree = new QTreeWidget(holder);
    tree->setColumnCount(3);
    tree->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Type")});
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionMode(extended_selection ? QAbstractItemView::ExtendedSelection
                                              : QAbstractItemView::SingleSelection);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tree->setFont(app_font(9));
    auto* head = tree->header();
    head->setStretchLastSection(false);
    head->setSectionResizeMode(0, QHeaderView::Stretch);
    head->setSectionResizeMode(1, QHeaderView::Fixed);
    head->setSectionResizeMode(2, QHeaderView::Fixed);
    head->resizeSection(1, 80);
    head->resizeSection(2, 100);
    head->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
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
    if (auto* pbox = qobject_cast<QBoxLayout*>(parent ? parent->layout() : nullptr))
        pbox->addWidget(holder, 1);
    return tree;
}
