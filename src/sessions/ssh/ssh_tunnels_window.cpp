#include "sessions/ssh/ssh_tunnels_window.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <optional>

#include "common/palette.h"
#include "common/ui_helpers.h"

namespace {

const QString LOCAL = QStringLiteral("Local");
const QString REMOTE = QStringLiteral("Remote");
const QString DYNAMIC = QStringLiteral("Dynamic");

QString kind_text(TunnelKind k) {
    switch (k) {
        case TunnelKind::local:
            return LOCAL;
        case TunnelKind::remote:
            return REMOTE;
        case TunnelKind::dynamic:
            return DYNAMIC;
    }
    return LOCAL;
}

QString bytes_text(std::uint64_t n) {
    if (n < 1024) return QStringLiteral("%1 B").arg(n);
    if (n < 1024ull * 1024)
        return QStringLiteral("%1 KiB").arg(static_cast<double>(n) / 1024, 0, 'f', 1);
    if (n < 1024ull * 1024 * 1024)
        return QStringLiteral("%1 MiB").arg(static_cast<double>(n) / (1024.0 * 1024), 0, 'f', 1);
    return QStringLiteral("%1 GiB").arg(static_cast<double>(n) / (1024.0 * 1024 * 1024), 0, 'f', 2);
}

std::optional<int> port_of(const QString& text, int lowest) {
    const std::string s = text.trimmed().toStdString();
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lowest || v > 65535)
        return std::nullopt;
    return v;
}

}  // namespace

SshTunnelsWindow::SshTunnelsWindow(QWidget* parent, const QString& session_label, Actions actions)
    : QWidget(parent, Qt::Window), actions_(std::move(actions)) {
    setWindowTitle(QStringLiteral("Tunnels - %1").arg(session_label));
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(app_font(FONT_SIZE));
    setStyleSheet(
        QStringLiteral("QWidget { background: %1; color: %2; }"
                       "QLineEdit, QComboBox, QTreeWidget { background: %3; border: none; }"
                       "QPushButton { background: %3; border: none; padding: 4px 10px; }"
                       "QPushButton:disabled { color: %4; }")
            .arg(BACKGROUND_COLOR, FOREGROUND_COLOR, BUTTON_COLOR, SECONDARY_COLOR) +
        app_font_rule(FONT_SIZE));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(6);

    list = new QTreeWidget(this);
    list->setColumnCount(column_count);
    list->setHeaderLabels({QStringLiteral("Kind"), QStringLiteral("Bind"), QStringLiteral("Target"),
                           QStringLiteral("State"), QStringLiteral("Connections"),
                           QStringLiteral("Sent"), QStringLiteral("Received")});
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list->header()->setStretchLastSection(true);
    set_accessible_name(list, QStringLiteral("Forwards"));
    layout->addWidget(list, 1);

    auto* row_buttons = new QHBoxLayout();
    stop_button = new QPushButton(QStringLiteral("Stop"), this);
    remove_button = new QPushButton(QStringLiteral("Remove"), this);
    row_buttons->addWidget(stop_button);
    row_buttons->addWidget(remove_button);
    row_buttons->addStretch(1);
    layout->addLayout(row_buttons);

    auto* add_row = new QHBoxLayout();
    add_row->setSpacing(5);
    kind_combo = new QComboBox(this);
    kind_combo->addItems({LOCAL, REMOTE, DYNAMIC});
    bind_address_entry = new QLineEdit(QStringLiteral("127.0.0.1"), this);
    bind_port_entry = new QLineEdit(this);
    target_host_entry = new QLineEdit(this);
    target_port_entry = new QLineEdit(this);
    const int char_width = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    bind_address_entry->setFixedWidth(char_width * 16);
    bind_port_entry->setFixedWidth(char_width * 7);
    target_host_entry->setMinimumWidth(char_width * 16);
    target_port_entry->setFixedWidth(char_width * 7);
    set_accessible_name(kind_combo, QStringLiteral("Kind"));
    set_accessible_name(bind_address_entry, QStringLiteral("Bind address"));
    set_accessible_name(bind_port_entry, QStringLiteral("Bind port"));
    set_accessible_name(target_host_entry, QStringLiteral("Target host"));
    set_accessible_name(target_port_entry, QStringLiteral("Target port"));
    bind_port_entry->setPlaceholderText(QStringLiteral("port"));
    target_host_entry->setPlaceholderText(QStringLiteral("target host"));
    target_port_entry->setPlaceholderText(QStringLiteral("port"));
    add_button = new QPushButton(QStringLiteral("Add"), this);
    add_row->addWidget(kind_combo);
    add_row->addWidget(bind_address_entry);
    add_row->addWidget(new QLabel(QStringLiteral(":"), this));
    add_row->addWidget(bind_port_entry);
    add_row->addWidget(new QLabel(QStringLiteral("\u2192"), this));
    add_row->addWidget(target_host_entry, 1);
    add_row->addWidget(target_port_entry);
    add_row->addWidget(add_button);
    layout->addLayout(add_row);

    warning_label = new QLabel(this);
    warning_label->setWordWrap(true);
    warning_label->setStyleSheet(QStringLiteral("color: %1;").arg(CPU_WARN_COLOR));
    layout->addWidget(warning_label);

    QObject::connect(add_button, &QPushButton::clicked, this, [this] { add_from_row(); });
    QObject::connect(stop_button, &QPushButton::clicked, this, [this] { toggle_selected(); });
    QObject::connect(remove_button, &QPushButton::clicked, this, [this] { remove_selected(); });
    QObject::connect(kind_combo, &QComboBox::currentIndexChanged, this,
                     [this] { update_add_row(); });
    QObject::connect(bind_address_entry, &QLineEdit::textChanged, this,
                     [this] { update_add_row(); });
    QObject::connect(list, &QTreeWidget::itemSelectionChanged, this, [this] { update_buttons(); });
    for (auto* e : {bind_address_entry, bind_port_entry, target_host_entry, target_port_entry})
        QObject::connect(e, &QLineEdit::returnPressed, this, [this] { add_from_row(); });

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_->start();
    update_add_row();
    refresh();
    resize(char_width * 90, 300);
}

int SshTunnelsWindow::id_of(const QTreeWidgetItem* row) {
    return row ? row->data(kind_column, Qt::UserRole).toInt() : 0;
}

QString SshTunnelsWindow::state_text(const TunnelState& s) {
    if (!s.error.empty()) return QString::fromStdString(s.error);
    if (s.stopped) return QStringLiteral("stopped");
    if (s.listening) return QStringLiteral("listening");
    return QStringLiteral("waiting for the link");
}

void SshTunnelsWindow::refresh() {
    if (!actions_.states) return;
    shown_ = actions_.states();
    // Rows follow the forwards by id, so the selection stays on its forward.
    for (int i = list->topLevelItemCount() - 1; i >= 0; --i) {
        const int id = id_of(list->topLevelItem(i));
        if (std::none_of(shown_.begin(), shown_.end(), [id](auto& s) { return s.id == id; }))
            delete list->takeTopLevelItem(i);
    }
    for (size_t i = 0; i < shown_.size(); ++i) {
        const TunnelState& s = shown_[i];
        QTreeWidgetItem* row = nullptr;
        for (int r = 0; r < list->topLevelItemCount() && !row; ++r)
            if (id_of(list->topLevelItem(r)) == s.id) row = list->topLevelItem(r);
        if (!row) {
            row = new QTreeWidgetItem(list);
            row->setData(kind_column, Qt::UserRole, s.id);
        }
        const int port = s.bound_port ? s.bound_port : s.plan.bind_port;
        row->setText(kind_column, kind_text(s.plan.kind));
        row->setText(
            bind_column,
            QStringLiteral("%1:%2").arg(QString::fromStdString(s.plan.bind_address)).arg(port));
        row->setText(target_column, s.plan.kind == TunnelKind::dynamic
                                        ? QStringLiteral("SOCKS5")
                                        : QStringLiteral("%1:%2")
                                              .arg(QString::fromStdString(s.plan.target_host))
                                              .arg(s.plan.target_port));
        row->setText(state_column, state_text(s));
        row->setForeground(state_column,
                           color(s.error.empty() ? FOREGROUND_COLOR : CPU_WARN_COLOR));
        row->setText(connections_column, QString::number(s.open_connections));
        row->setText(sent_column, bytes_text(s.bytes_to_server));
        row->setText(received_column, bytes_text(s.bytes_from_server));
    }
    update_buttons();
}

void SshTunnelsWindow::update_buttons() {
    const auto selected = list->selectedItems();
    const int id = selected.isEmpty() ? 0 : id_of(selected.front());
    auto it = std::find_if(shown_.begin(), shown_.end(), [id](auto& s) { return s.id == id; });
    const bool any = it != shown_.end();
    stop_button->setEnabled(any);
    remove_button->setEnabled(any);
    stop_button->setText(any && it->stopped ? QStringLiteral("Start") : QStringLiteral("Stop"));
}

void SshTunnelsWindow::update_add_row() {
    const bool dynamic = kind_combo->currentText() == DYNAMIC;
    target_host_entry->setVisible(!dynamic);
    target_port_entry->setVisible(!dynamic);
    warning_label->setText(bind_address_entry->text().trimmed() == QStringLiteral("0.0.0.0")
                               ? QStringLiteral("\u26A0\uFE0F 0.0.0.0 lets every machine that "
                                                "reaches this one use the forward.")
                               : QString());
}

void SshTunnelsWindow::add_from_row() {
    TunnelPlan plan;
    const QString kind = kind_combo->currentText();
    plan.kind = kind == REMOTE    ? TunnelKind::remote
                : kind == DYNAMIC ? TunnelKind::dynamic
                                  : TunnelKind::local;
    plan.bind_address = bind_address_entry->text().trimmed().toStdString();
    if (plan.bind_address.empty()) plan.bind_address = "127.0.0.1";
    const auto bind_port = port_of(bind_port_entry->text(), 0);
    if (!bind_port) {
        warning_label->setText(QStringLiteral("Bind port must be a number from 0 to 65535."));
        return;
    }
    plan.bind_port = *bind_port;
    if (plan.kind != TunnelKind::dynamic) {
        plan.target_host = target_host_entry->text().trimmed().toStdString();
        const auto target_port = port_of(target_port_entry->text(), 1);
        if (plan.target_host.empty() || !target_port) {
            warning_label->setText(
                QStringLiteral("Target host and a target port from 1 to 65535 are required."));
            return;
        }
        plan.target_port = *target_port;
    }
    if (actions_.add) actions_.add(plan);
    bind_port_entry->clear();
    update_add_row();
    // The new row comes with the next refresh; a short wait shows it sooner.
    QTimer::singleShot(100, this, [this] { refresh(); });
}

void SshTunnelsWindow::toggle_selected() {
    const auto selected = list->selectedItems();
    if (selected.isEmpty()) return;
    const int id = id_of(selected.front());
    auto it = std::find_if(shown_.begin(), shown_.end(), [id](auto& s) { return s.id == id; });
    if (it == shown_.end()) return;
    if (it->stopped) {
        if (actions_.start) actions_.start(id);
    } else if (actions_.stop) {
        actions_.stop(id);
    }
    QTimer::singleShot(100, this, [this] { refresh(); });
}

void SshTunnelsWindow::remove_selected() {
    const auto selected = list->selectedItems();
    if (selected.isEmpty()) return;
    if (actions_.remove) actions_.remove(id_of(selected.front()));
    QTimer::singleShot(100, this, [this] { refresh(); });
}
