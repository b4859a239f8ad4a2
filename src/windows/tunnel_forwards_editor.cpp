/*
 * Edits a list of port forwards: forwards_ holds them, and the tree widget is a picture of it that
 * show_list draws again after each change. A new forward is read from the shared row and appended;
 * a removed one is found by its position in the list. The row's entry widgets belong to the row,
 * and this class only copies their pointers.
 */
#include "windows/tunnel_forwards_editor.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/tunnel_forward_row.h"
#include "common/ui_helpers.h"

TunnelForwardsEditor::TunnelForwardsEditor(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);

    list = new QTreeWidget(this);
    list->setColumnCount(3);
    list->setHeaderLabels(
        {QStringLiteral("Kind"), QStringLiteral("Bind"), QStringLiteral("Target")});
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list->setFixedHeight(fontMetrics().height() * 4);
    set_accessible_name(list, QStringLiteral("Forwards"));
    column->addWidget(list);

    // Two lines, so the editor fits the connection dialog's width.
    row = new TunnelForwardRow(this, TunnelForwardRow::Lines::two);
    remove_button = new QPushButton(QStringLiteral("Remove"), row);
    set_accessible_name(remove_button, QStringLiteral("Remove forward"));
    remove_button->setAutoDefault(false);
    row->add_trailing(remove_button);
    column->addWidget(row);
    kind_combo = row->kind_combo;
    bind_address_entry = row->bind_address_entry;
    bind_port_entry = row->bind_port_entry;
    target_host_entry = row->target_host_entry;
    target_port_entry = row->target_port_entry;
    add_button = row->add_button;
    warning_label = row->warning_label;

    QObject::connect(add_button, &QPushButton::clicked, this, [this] { add_from_row(); });
    QObject::connect(remove_button, &QPushButton::clicked, this, [this] { remove_selected(); });
    show_list();
}

void TunnelForwardsEditor::set_forwards(const std::vector<StoredTunnel>& forwards) {
    forwards_ = forwards;
    show_list();
}

// Items are added in the order of forwards_, so item n stands for forwards_[n]. remove_selected
// relies on that, and sorting the widget would break it.
void TunnelForwardsEditor::show_list() {
    list->clear();
    for (const StoredTunnel& t : forwards_) {
        auto* item = new QTreeWidgetItem(list);
        item->setText(0, TunnelForwardRow::shown_kind(t.kind));
        item->setText(1, TunnelForwardRow::bind_text(t.bind_address, t.bind_port));
        item->setText(2, TunnelForwardRow::target_text(t));
    }
    remove_button->setEnabled(!forwards_.empty());
}

bool TunnelForwardsEditor::add_from_row() {
    auto t = row->read();
    if (!t) return false;
    // Checked after read, so the limit is reported only for a forward that could be read, and what
    // was typed stays in the row.
    if (forwards_.size() >= MAX_STORED_TUNNELS) {
        row->show_problem(QStringLiteral("At most %1 forwards.").arg(MAX_STORED_TUNNELS));
        return false;
    }
    forwards_.push_back(std::move(*t));
    row->clear_taken();
    show_list();
    return true;
}

void TunnelForwardsEditor::remove_selected() {
    const auto selected = list->selectedItems();
    if (selected.isEmpty()) return;
    const int index = list->indexOfTopLevelItem(selected.front());
    // indexOfTopLevelItem gives -1 for an item it does not find; the check keeps erase inside the
    // vector.
    if (index < 0 || index >= static_cast<int>(forwards_.size())) return;
    forwards_.erase(forwards_.begin() + index);
    show_list();
}
