#include "windows/health_check_window.h"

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
#include "windows/server_checks.h"

// A lifetime token more than a data holder. The window keeps the lasting strong reference, so a
// successful lock on the UI thread means that both the window and the tree nodes of that round
// still exist.
struct HealthCheckWindow::Round {
    HealthCheckWindow* window;
};

HealthCheckWindow::HealthCheckWindow(QWidget* master, std::shared_ptr<DiagnosticsHost> host)
    : QDialog(master), host_(std::move(host)) {
    diagnostic_style::prepare(this, QStringLiteral("Server Health"), 900, 600);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    const auto bar = diagnostic_style::top_bar(this, layout, QStringLiteral("Select a session to view its health status."), SECONDARY_COLOR,
                                               QStringLiteral("Refresh All"));
    status_label_ = bar.status;
    refresh_button_ = bar.refresh;
    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh_data(); });

    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(3);
    tree_->setHeaderLabels(
        {QStringLiteral("Check"), QStringLiteral("Status"), QStringLiteral("Details")});
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree_->setUniformRowHeights(true);
    tree_->setFont(app_font(FONT_SIZE));
    tree_->setStyleSheet(diagnostic_style::tree_sheet(22));
    QHeaderView* header = tree_->header();
    // Details takes whatever width the two fixed columns leave.
    header->setStretchLastSection(true);
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    tree_->setColumnWidth(0, 250);
    tree_->setColumnWidth(1, 100);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    tree_->headerItem()->setTextAlignment(1, Qt::AlignCenter);
    set_accessible_name(tree_, QStringLiteral("Server Health"));
    setup_context_menu(tree_, false);
    diagnostic_style::add_tree_and_show(this, layout, tree_);
    // Comes last because it writes to the tree and the status label created above.
    refresh_data();
}

HealthCheckWindow::~HealthCheckWindow() = default;

void HealthCheckWindow::refresh_data() {
    // A new round first: rows still coming from the old one find it gone.
    round_ = std::make_shared<Round>(Round{this});
    tree_->clear();
    status_label_->setText(QStringLiteral("Fetching health data for all active SSH sessions..."));
    const std::vector<ConnectedServer> servers =
        host_ ? host_->connected_ssh_servers() : std::vector<ConnectedServer>{};
    if (servers.empty()) {
        status_label_->setText(QStringLiteral("No active SSH sessions found."));
        return;
    }
    QFont bold = app_font(FONT_SIZE, true);
    for (const ConnectedServer& server : servers) {
        auto* node = new QTreeWidgetItem(tree_);
        node->setText(0, qs(server.label));
        node->setFont(0, bold);
        for (int c = 0; c < 3; ++c) node->setForeground(c, color(SECONDARY_COLOR));
        node->setData(0, Qt::UserRole, QStringLiteral("category"));
        node->setExpanded(true);
        run_guarded_with(
            std::weak_ptr<Round>(round_),
            [node, conn = server.connection](auto& post) {
                if (!conn) return;
                server_checks::run_health_checks(*conn, [&](const CheckRow& row) {
                    post([node, row](Round& r) {
                        r.window->update_tree(node, qs(row.check), qs(row.status), qs(row.details),
                                              qs(row.tag));
                    });
                });
            },
            server_checks::check_pool());
    }
}

void HealthCheckWindow::update_tree(QTreeWidgetItem* parent, const QString& check_name,
                                    const QString& status, const QString& details,
                                    const QString& tag) {
    // Refuses null and items outside this tree. The test reads the item itself, so it cannot
    // detect one already deleted; the caller's round check covers that.
    if (!parent || parent->treeWidget() != tree_) return;
    // A tag other than ok, warn or error falls back to the neutral colour of the session nodes.
    const char* colour = tag == QLatin1String("ok")      ? FOREGROUND_COLOR
                         : tag == QLatin1String("warn")  ? CPU_WARN_COLOR
                         : tag == QLatin1String("error") ? TEMP_WARN_COLOR
                                                         : SECONDARY_COLOR;
    auto* row = new QTreeWidgetItem(parent);
    row->setText(0, check_name);
    row->setText(1, status);
    row->setText(2, details);
    row->setTextAlignment(1, Qt::AlignCenter);
    row->setData(0, Qt::UserRole, tag);
    for (int c = 0; c < 3; ++c) row->setForeground(c, color(colour));
}
