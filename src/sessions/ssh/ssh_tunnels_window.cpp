/*
 * Shows one session's port forwards as a flat table and passes the user's add, stop, start, remove
 * and save requests to the callbacks in actions_. A one-second timer calls refresh(), which copies
 * the states into shown_ and brings the rows into line with them. Rows and states are matched by
 * the id kept in the first column, and the button handlers look ids up the same way. Changes are
 * not written into the table directly: a handler calls its callback, then schedules an early
 * refresh that reads the result back.
 */
#include "sessions/ssh/ssh_tunnels_window.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "common/palette.h"
#include "common/tunnel_forward_row.h"
#include "common/ui_helpers.h"
#include "sessions/ssh/ssh_tunnels_part.h"

namespace {

// Formats a byte count with 1024-based units, one decimal for KiB and MiB and two for GiB. For
// example 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1610612736 gives "1.50 GiB".
QString bytes_text(std::uint64_t n) {
    if (n < 1024) return QStringLiteral("%1 B").arg(n);
    if (n < 1024ull * 1024)
        return QStringLiteral("%1 KiB").arg(static_cast<double>(n) / 1024, 0, 'f', 1);
    if (n < 1024ull * 1024 * 1024)
        return QStringLiteral("%1 MiB").arg(static_cast<double>(n) / (1024.0 * 1024), 0, 'f', 1);
    return QStringLiteral("%1 GiB").arg(static_cast<double>(n) / (1024.0 * 1024 * 1024), 0, 'f', 2);
}

}  // namespace

SshTunnelsWindow::SshTunnelsWindow(QWidget* parent, const QString& session_label, Actions actions)
    : QWidget(parent, Qt::Window), actions_(std::move(actions)) {
    setWindowTitle(QStringLiteral("Tunnels - %1").arg(session_label));
    // Closing destroys the window together with its child timer, so a raw pointer kept elsewhere
    // dangles after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(app_font(FONT_SIZE));
    // The font rule is appended after arg() has run, so the text of that rule is not searched for
    // % placeholders.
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
    // The handlers read just the first selected item, which relies on single selection.
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list->header()->setStretchLastSection(true);
    set_accessible_name(list, QStringLiteral("Forwards"));
    layout->addWidget(list, 1);

    auto* row_buttons = new QHBoxLayout();
    stop_button = new QPushButton(QStringLiteral("Stop"), this);
    remove_button = new QPushButton(QStringLiteral("Remove"), this);
    save_button = new QPushButton(QStringLiteral("Save to connection"), this);
    save_button->setToolTip(
        QStringLiteral("Writes the forwards listed here into the saved connection"));
    row_buttons->addWidget(stop_button);
    row_buttons->addWidget(remove_button);
    row_buttons->addStretch(1);
    row_buttons->addWidget(save_button);
    layout->addLayout(row_buttons);

    row = new TunnelForwardRow(this, TunnelForwardRow::Lines::one);
    layout->addWidget(row);
    // These are shortcuts to widgets that belong to the add row; they stay valid as long as the
    // row does.
    kind_combo = row->kind_combo;
    bind_address_entry = row->bind_address_entry;
    bind_port_entry = row->bind_port_entry;
    target_host_entry = row->target_host_entry;
    target_port_entry = row->target_port_entry;
    add_button = row->add_button;
    warning_label = row->warning_label;

    QObject::connect(add_button, &QPushButton::clicked, this, [this] { add_from_row(); });
    QObject::connect(stop_button, &QPushButton::clicked, this, [this] { toggle_selected(); });
    QObject::connect(remove_button, &QPushButton::clicked, this, [this] { remove_selected(); });
    // Calling an empty std::function throws, so a callback is tested before use here and in the
    // other handlers. A caller may therefore leave some of them unset.
    QObject::connect(save_button, &QPushButton::clicked, this, [this] {
        if (actions_.save_to_connection) actions_.save_to_connection();
    });
    QObject::connect(list, &QTreeWidget::itemSelectionChanged, this, [this] { update_buttons(); });
    // Return in a field of the row adds the forward (this window has no other default).
    for (auto* e : {bind_address_entry, bind_port_entry, target_host_entry, target_port_entry})
        QObject::connect(e, &QLineEdit::returnPressed, this, [this] { add_from_row(); });

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_->start();
    // Fills the table at once instead of leaving it blank until the first timeout.
    refresh();
    resize(fontMetrics().horizontalAdvance(QLatin1Char('0')) * 90, 300);
}

// Returns 0 for a null item, and also for an item without stored data, because an invalid QVariant
// converts to 0. update_buttons() uses the same 0 for "nothing selected", so a real forward must
// not carry id 0.
int SshTunnelsWindow::id_of(const QTreeWidgetItem* item) {
    return item ? item->data(kind_column, Qt::UserRole).toInt() : 0;
}

// The order of the tests is the priority: an error hides the stopped flag, and stopped hides
// listening. A forward with none of these is reported as waiting.
QString SshTunnelsWindow::state_text(const TunnelState& s) {
    if (!s.error.empty()) return QString::fromStdString(s.error);
    if (s.stopped) return QStringLiteral("stopped");
    if (s.listening) return QStringLiteral("listening");
    return QStringLiteral("waiting for the link");
}

// Works in two passes: rows whose id has gone are deleted, then the remaining states update their
// row or get a new one. shown_ is replaced first because deleting a selected row can fire
// itemSelectionChanged, and update_buttons() then reads shown_.
void SshTunnelsWindow::refresh() {
    if (!actions_.states) return;
    shown_ = actions_.states();
    // Rows follow the forwards by id, so the selection stays on its forward.
    for (int i = list->topLevelItemCount() - 1; i >= 0; --i) {
        // The loop runs from the last row to the first so that removing one does not shift the
        // indexes still to be visited. takeTopLevelItem() hands ownership to the caller, hence the
        // delete.
        const int id = id_of(list->topLevelItem(i));
        if (std::none_of(shown_.begin(), shown_.end(), [id](auto& s) { return s.id == id; }))
            delete list->takeTopLevelItem(i);
    }
    for (size_t i = 0; i < shown_.size(); ++i) {
        const TunnelState& s = shown_[i];
        QTreeWidgetItem* item = nullptr;
        for (int r = 0; r < list->topLevelItemCount() && !item; ++r)
            if (id_of(list->topLevelItem(r)) == s.id) item = list->topLevelItem(r);
        if (!item) {
            // Constructing the item with the tree as parent appends it and gives the tree
            // ownership. New forwards therefore land at the bottom, while existing rows keep their
            // place.
            item = new QTreeWidgetItem(list);
            item->setData(kind_column, Qt::UserRole, s.id);
        }
        // A nonzero bound port wins over the planned one. With a planned port of 8080 and
        // bound_port 0 the row shows 8080; if bound_port becomes 40001 it shows 40001.
        const int port = s.bound_port ? s.bound_port : s.plan.bind_port;
        // The plan is converted to the stored form because the text helpers of the add row work on
        // that form.
        const StoredTunnel shown = SshTunnelsPart::stored_of(s.plan);
        item->setText(kind_column, TunnelForwardRow::shown_kind(shown.kind));
        item->setText(bind_column, TunnelForwardRow::bind_text(shown.bind_address, port));
        item->setText(target_column, TunnelForwardRow::target_text(shown));
        item->setText(state_column, state_text(s));
        // The whole sentence, as the status line has it.
        item->setToolTip(state_column, QString::fromStdString(tunnel_error_text(s)));
        // Set on each pass, so the warning colour goes away once the error is cleared.
        item->setForeground(state_column,
                           color(s.error.empty() ? FOREGROUND_COLOR : CPU_WARN_COLOR));
        item->setText(connections_column, QString::number(s.open_connections));
        item->setText(sent_column, bytes_text(s.bytes_to_server));
        item->setText(received_column, bytes_text(s.bytes_from_server));
    }
    // Needed even if the selection did not change, since the selected forward may have been
    // stopped or started since the last pass.
    update_buttons();
}

// Enables the row buttons when the selected id is found in shown_, and labels the first one by
// that forward's stopped flag. The test of any comes before it->stopped because it may be the end
// iterator.
void SshTunnelsWindow::update_buttons() {
    const auto selected = list->selectedItems();
    const int id = selected.isEmpty() ? 0 : id_of(selected.front());
    auto it = std::find_if(shown_.begin(), shown_.end(), [id](auto& s) { return s.id == id; });
    const bool any = it != shown_.end();
    stop_button->setEnabled(any);
    remove_button->setEnabled(any);
    stop_button->setText(any && it->stopped ? QStringLiteral("Start") : QStringLiteral("Stop"));
}

void SshTunnelsWindow::add_from_row() {
    const auto forward = row->read();
    // An empty result from the row adds nothing and leaves the fields as they are, so the user can
    // correct them.
    if (!forward) return;
    if (actions_.add) actions_.add(*forward);
    row->clear_taken();
    // The new row comes with the next refresh; a short wait shows it sooner.
    QTimer::singleShot(100, this, [this] { refresh(); });
}

// Decides between start and stop from shown_, the same snapshot that gave the button its label, so
// the action agrees with what the user saw. A forward missing from the snapshot is left alone.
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
    // Passing this as the context object drops the pending call if the window is destroyed within
    // the 100 ms.
    QTimer::singleShot(100, this, [this] { refresh(); });
}

void SshTunnelsWindow::remove_selected() {
    const auto selected = list->selectedItems();
    if (selected.isEmpty()) return;
    if (actions_.remove) actions_.remove(id_of(selected.front()));
    QTimer::singleShot(100, this, [this] { refresh(); });
}
