#include "windows/tunnel_forwards_editor.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <charconv>
#include <optional>

#include "common/palette.h"
#include "common/ui_helpers.h"

namespace {

// The kinds as shown and as stored.
const std::pair<const char*, const char*> KINDS[] = {
    {"Local", "local"}, {"Remote", "remote"}, {"Dynamic", "dynamic"}};

QString shown_kind(const std::string& kind) {
    for (const auto& [shown, stored] : KINDS)
        if (kind == stored) return QString::fromUtf8(shown);
    return QString::fromStdString(kind);
}

std::optional<int> port_of(const QString& text, int lowest) {
    const std::string s = text.trimmed().toStdString();
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lowest || v > 65535)
        return std::nullopt;
    return v;
}

const QString ANY_ADDRESS_WARNING = QStringLiteral(
    "\u26A0\uFE0F 0.0.0.0 lets every machine that reaches this one use the forward.");

}  // namespace

TunnelForwardsEditor::TunnelForwardsEditor(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    const int char_width = fontMetrics().horizontalAdvance(QLatin1Char('0'));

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

    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    kind_combo = new QComboBox(this);
    for (const auto& [shown, stored] : KINDS) kind_combo->addItem(QString::fromUtf8(shown));
    bind_address_entry = new QLineEdit(QStringLiteral("127.0.0.1"), this);
    bind_port_entry = new QLineEdit(this);
    target_host_entry = new QLineEdit(this);
    target_port_entry = new QLineEdit(this);
    bind_address_entry->setFixedWidth(char_width * 13);
    bind_port_entry->setFixedWidth(char_width * 6 + 6);
    target_host_entry->setMinimumWidth(char_width * 10);
    target_port_entry->setFixedWidth(char_width * 6 + 6);
    bind_port_entry->setPlaceholderText(QStringLiteral("port"));
    target_host_entry->setPlaceholderText(QStringLiteral("target host"));
    target_port_entry->setPlaceholderText(QStringLiteral("port"));
    set_accessible_name(kind_combo, QStringLiteral("Forward kind"));
    set_accessible_name(bind_address_entry, QStringLiteral("Bind address"));
    set_accessible_name(bind_port_entry, QStringLiteral("Bind port"));
    set_accessible_name(target_host_entry, QStringLiteral("Target host"));
    set_accessible_name(target_port_entry, QStringLiteral("Target port"));
    add_button = new QPushButton(QStringLiteral("Add"), this);
    remove_button = new QPushButton(QStringLiteral("Remove"), this);
    set_accessible_name(add_button, QStringLiteral("Add forward"));
    set_accessible_name(remove_button, QStringLiteral("Remove forward"));
    for (auto* b : {add_button, remove_button}) b->setAutoDefault(false);
    // Two rows, so the editor fits the connection dialog's width.
    row->addWidget(kind_combo);
    row->addWidget(bind_address_entry);
    row->addWidget(bind_port_entry);
    row->addStretch(1);
    column->addLayout(row);
    auto* target_row = new QHBoxLayout();
    target_row->setSpacing(4);
    target_row->addWidget(target_host_entry, 1);
    target_row->addWidget(target_port_entry);
    target_row->addWidget(add_button);
    target_row->addWidget(remove_button);
    column->addLayout(target_row);

    warning_label = new QLabel(this);
    warning_label->setWordWrap(true);
    warning_label->setStyleSheet(QStringLiteral("color: %1;").arg(CPU_WARN_COLOR));
    column->addWidget(warning_label);

    QObject::connect(add_button, &QPushButton::clicked, this, [this] { add_from_row(); });
    QObject::connect(remove_button, &QPushButton::clicked, this, [this] { remove_selected(); });
    QObject::connect(kind_combo, &QComboBox::currentIndexChanged, this, [this] { update_row(); });
    QObject::connect(bind_address_entry, &QLineEdit::textChanged, this, [this] { update_row(); });
    update_row();
    show_list();
}

void TunnelForwardsEditor::set_forwards(const std::vector<StoredTunnel>& forwards) {
    forwards_ = forwards;
    show_list();
}

void TunnelForwardsEditor::show_list() {
    list->clear();
    for (const StoredTunnel& t : forwards_) {
        auto* item = new QTreeWidgetItem(list);
        item->setText(0, shown_kind(t.kind));
        item->setText(
            1,
            QStringLiteral("%1:%2").arg(QString::fromStdString(t.bind_address)).arg(t.bind_port));
        item->setText(2, t.kind == "dynamic" ? QStringLiteral("SOCKS5")
                                             : QStringLiteral("%1:%2")
                                                   .arg(QString::fromStdString(t.target_host))
                                                   .arg(t.target_port));
    }
    remove_button->setEnabled(!forwards_.empty());
}

void TunnelForwardsEditor::update_row() {
    const bool dynamic = kind_combo->currentIndex() == 2;
    target_host_entry->setVisible(!dynamic);
    target_port_entry->setVisible(!dynamic);
    warning_label->setText(bind_address_entry->text().trimmed() == QStringLiteral("0.0.0.0")
                               ? ANY_ADDRESS_WARNING
                               : QString());
}

bool TunnelForwardsEditor::add_from_row() {
    StoredTunnel t;
    t.kind = KINDS[std::max(0, kind_combo->currentIndex())].second;
    t.bind_address = bind_address_entry->text().trimmed().toStdString();
    if (t.bind_address.empty()) t.bind_address = "127.0.0.1";
    const auto bind_port = port_of(bind_port_entry->text(), 0);
    if (!bind_port) {
        warning_label->setText(QStringLiteral("Bind port must be a number from 0 to 65535."));
        return false;
    }
    t.bind_port = *bind_port;
    if (t.kind != "dynamic") {
        t.target_host = target_host_entry->text().trimmed().toStdString();
        const auto target_port = port_of(target_port_entry->text(), 1);
        if (t.target_host.empty() || !target_port) {
            warning_label->setText(
                QStringLiteral("Target host and a target port from 1 to 65535 are required."));
            return false;
        }
        t.target_port = *target_port;
    }
    if (forwards_.size() >= MAX_STORED_TUNNELS) {
        warning_label->setText(QStringLiteral("At most %1 forwards.").arg(MAX_STORED_TUNNELS));
        return false;
    }
    forwards_.push_back(std::move(t));
    bind_port_entry->clear();
    target_host_entry->clear();
    target_port_entry->clear();
    update_row();
    show_list();
    return true;
}

void TunnelForwardsEditor::remove_selected() {
    const auto selected = list->selectedItems();
    if (selected.isEmpty()) return;
    const int index = list->indexOfTopLevelItem(selected.front());
    if (index < 0 || index >= static_cast<int>(forwards_.size())) return;
    forwards_.erase(forwards_.begin() + index);
    show_list();
}
