/*
 * Shows the hardware listing of one session's server as a tree of headings and rows. Each refresh
 * looks up the session's connection on the UI thread, runs the listing commands on a worker and
 * brings the result back to the UI thread to fill the tree. The shared pointer in fetch_ marks the
 * newest request, and the worker side holds only a weak reference to it.
 */
#include "windows/devices_window.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "protocols/ssh/ssh_connection.h"
#include "windows/diagnostic_window_style.h"
#include "windows/diagnostics_host.h"

DevicesWindow::DevicesWindow(QWidget* master, std::shared_ptr<DiagnosticsHost> host,
                             int session_id)
    : QDialog(master), host_(std::move(host)), session_id_(session_id) {
    diagnostic_style::prepare(this, QStringLiteral("Connected Devices Inspector"), 900, 600);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    const auto bar = diagnostic_style::top_bar(this, layout, QStringLiteral("Fetching data..."), CPU_WARN_COLOR,
                                               QStringLiteral("Refresh"));
    status_label_ = bar.status;
    refresh_button_ = bar.refresh;
    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh_data(); });

    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(1);
    tree_->setHeaderHidden(true);
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree_->setFont(app_font(FONT_SIZE));
    tree_->setStyleSheet(diagnostic_style::tree_sheet(20));
    tree_->header()->setStretchLastSection(true);
    set_accessible_name(tree_, QStringLiteral("Connected Devices"));
    setup_context_menu(tree_, false);
    diagnostic_style::add_tree_and_show(this, layout, tree_);
    // Comes last because the refresh writes to the tree and the status label, which must both
    // exist by now.
    refresh_data();
}

DevicesWindow::~DevicesWindow() = default;

void DevicesWindow::refresh_data() {
    tree_->clear();
    status_label_->setText(QStringLiteral("Fetching data..."));
    // Replacing the pointer releases the previous one, so the weak reference held by an earlier
    // fetch expires and its late answer cannot overwrite this one.
    fetch_ = std::make_shared<DevicesWindow*>(this);
    // Looked up anew for each refresh, so a reconnected session is picked up. The worker's copy
    // keeps the connection object alive while the commands run.
    std::shared_ptr<SshConnection> conn = host_ ? host_->ssh_connection(session_id_) : nullptr;
    run_guarded(
        std::weak_ptr<DevicesWindow*>(fetch_),
        [conn] { return _fetch_device_info_threaded(conn); },
        [](DevicesWindow* window, DeviceListing results) {
            window->_update_ui_with_data(results);
        },
        server_checks::check_pool());
}

DeviceListing DevicesWindow::_fetch_device_info_threaded(std::shared_ptr<SshConnection> connection) {
    // The raw pointer stays valid for the whole call because the by-value parameter holds a
    // reference.
    return server_checks::list_devices(connection.get());
}

void DevicesWindow::_update_ui_with_data(const DeviceListing& results) {
    tree_->clear();
    for (const auto& [category, lines] : results) {
        auto* node = new QTreeWidgetItem(tree_);
        node->setText(0, qs(category));
        for (const std::string& line : lines) {
            auto* row = new QTreeWidgetItem(node);
            row->setText(0, qs(line));
        }
        node->setExpanded(true);
    }
    status_label_->setText(QStringLiteral("Data refreshed."));
}
