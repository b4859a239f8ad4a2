#include "windows/error_log_window.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "common/availability.h"
#include "common/message_box.h"
#include "common/palette.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "protocols/ssh/ssh_connection.h"
#include "windows/diagnostic_window_style.h"
#include "windows/server_checks.h"

namespace {

constexpr int kTimestampColumn = 1;
constexpr int kTimestampWidth = 160;

// The cell shows a stamp to the whole second ("2027-01-02T10:16:53"); the
// fraction of a second, and any text that is not such a stamp, stays in the
// tooltip, which always holds the stamp as stored.
QString timestamp_cell(const QString& stored) {
    static const QRegularExpression to_seconds(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"));
    const QRegularExpressionMatch m = to_seconds.match(stored);
    return m.hasMatch() ? m.captured(0) : stored;
}

// Turns a log field into display text. A missing or null field gives an empty string, a string
// comes without quotes, and other values are written as JSON, so the number 3 becomes "3". Invalid
// UTF-8 inside such a value is replaced instead of throwing.
std::string field_text(const ErrorLogEntry& e, const char* key) {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

ErrorLogWindow::ErrorLogWindow(QWidget* master, ErrorLogManager* log_manager,
                               std::shared_ptr<DiagnosticsHost> host)
    : QDialog(master), log_manager_(log_manager), host_(std::move(host)) {
    diagnostic_style::prepare(this, QStringLiteral("Disconnection Error Log"), 1000, 600);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(10, 10, 10, 10);
    top->setSpacing(0);
    auto* export_button =
        diagnostic_style::button(QStringLiteral("Export to PDF"), SECONDARY_COLOR, "white", this);
    connect(export_button, &QPushButton::clicked, this, [this] { export_to_pdf(); });
    top->addWidget(export_button);
    top->addStretch(1);
    auto* delete_button = diagnostic_style::button(QStringLiteral("Delete Selected"),
                                                   TEMP_WARN_COLOR, "white", this);
    connect(delete_button, &QPushButton::clicked, this, [this] { delete_selected(); });
    top->addSpacing(10);
    top->addWidget(delete_button);
    top->addSpacing(10);
    auto* clear_button =
        diagnostic_style::button(QStringLiteral("Clear All Logs"), TEMP_WARN_COLOR, "white", this);
    connect(clear_button, &QPushButton::clicked, this, [this] { delete_all(); });
    top->addWidget(clear_button);
    layout->addLayout(top);

    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(5);
    tree_->setHeaderLabels({QStringLiteral("Session"), QStringLiteral("Timestamp"),
                            QStringLiteral("Reason"), QStringLiteral("Attempts"),
                            QStringLiteral("Final Status")});
    tree_->setRootIsDecorated(false);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree_->setUniformRowHeights(true);
    tree_->setFont(app_font(FONT_SIZE));
    tree_->setStyleSheet(diagnostic_style::tree_sheet(22));
    QHeaderView* header = tree_->header();
    header->setStretchLastSection(true);
    // A stamp to the second must fit: a font wider than the usual one widens
    // the column rather than cut the seconds.
    const int stamp_width =
        QFontMetrics(app_font(FONT_SIZE)).horizontalAdvance(QStringLiteral("0000-00-00T00:00:00")) +
        2 * (tree_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree_) + 1) + 2;
    const int widths[] = {200, std::max(kTimestampWidth, stamp_width), 250, 80};
    for (int c = 0; c < 4; ++c) tree_->setColumnWidth(c, widths[c]);
    tree_->headerItem()->setTextAlignment(3, Qt::AlignCenter);
    set_accessible_name(tree_, QStringLiteral("Disconnection Error Log"));
    setup_context_menu(tree_, false);
    diagnostic_style::add_tree_and_show(this, layout, tree_);
    populate_logs();
}

ErrorLogWindow::~ErrorLogWindow() = default;

// Works because diagnostic_style::button uses the caption as the object name. Changing a caption
// therefore changes the key to look it up by; an unknown text gives nullptr.
QPushButton* ErrorLogWindow::button(const QString& text) const {
    return findChild<QPushButton*>(text);
}

void ErrorLogWindow::populate_logs() {
    tree_->clear();
    if (!log_manager_) return;
    for (const ErrorLogEntry& e : log_manager_->get_logs()) {
        auto* row = new QTreeWidgetItem(tree_);
        row->setText(0, qs(field_text(e, "session_label")));
        const QString stamp = qs(field_text(e, "timestamp"));
        row->setText(kTimestampColumn, timestamp_cell(stamp));
        row->setToolTip(kTimestampColumn, stamp);
        row->setText(2, qs(field_text(e, "reason")));
        row->setText(3, qs(field_text(e, "reconnect_attempts")));
        row->setText(4, qs(field_text(e, "final_status")));
        row->setTextAlignment(3, Qt::AlignCenter);
        // Ids may repeat: each entry still gets its own row, keyed by its id.
        row->setData(0, Qt::UserRole, qs(field_text(e, "id")));
    }
}

// Gives each selected id once, in the order of the tree's selection list: rows with ids 7, 7 and 9
// give 7 and 9. Entries that have no id share the empty string.
std::vector<std::string> ErrorLogWindow::selected_ids() const {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (QTreeWidgetItem* row : tree_->selectedItems()) {
        const std::string id = row->data(0, Qt::UserRole).toString().toStdString();
        if (seen.insert(id).second) ids.push_back(id);
    }
    return ids;
}

void ErrorLogWindow::delete_selected() {
    // Counts rows, not distinct ids, so two selected rows sharing an id are announced as 2 logs
    // although a single id is passed on for deletion.
    const int count = static_cast<int>(tree_->selectedItems().size());
    if (count == 0) {
        dialogs::warning(this, QStringLiteral("No Selection"),
                         QStringLiteral("Please select logs to delete."));
        return;
    }
    if (!dialogs::ask_yes_no(
            this, QStringLiteral("Confirm Delete"),
            QStringLiteral("Are you sure you want to delete %1 log(s)?").arg(count)))
        return;
    if (log_manager_) log_manager_->delete_logs(selected_ids());
    populate_logs();
}

void ErrorLogWindow::delete_all() {
    if (!dialogs::ask_yes_no(this, QStringLiteral("Confirm Clear All"),
                             QStringLiteral("Are you sure you want to delete all error logs?"),
                             QMessageBox::Warning))
        return;
    if (log_manager_) {
        std::vector<std::string> ids;
        for (const ErrorLogEntry& e : log_manager_->get_logs()) ids.push_back(field_text(e, "id"));
        log_manager_->delete_logs(ids);
    }
    populate_logs();
}

void ErrorLogWindow::export_to_pdf() {
    if (!PDF_AVAILABLE) {
        dialogs::error(this, QStringLiteral("Missing Library"),
                       QStringLiteral("The PDF library is not installed, so no report can be "
                                      "written."));
        return;
    }
    const std::vector<std::string> ids = selected_ids();
    if (ids.empty()) {
        dialogs::warning(this, QStringLiteral("No Selection"),
                         QStringLiteral("Please select one or more logs to export."));
        return;
    }
    const QString target = dialogs::choose_save_file(
        this, QStringLiteral("Save Error Log As..."),
        {QStringLiteral("PDF Documents (*.pdf)"), QStringLiteral("All Files (*.*)")},
        QStringLiteral("pdf"));
    if (target.isEmpty()) return;
    const std::string filepath = target.toStdString();

    // In the log's order (newest first), not in the order they were clicked.
    const std::set<std::string> chosen(ids.begin(), ids.end());
    std::vector<ErrorLogEntry> logs;
    if (log_manager_)
        for (const ErrorLogEntry& e : log_manager_->get_logs())
            if (chosen.count(field_text(e, "id"))) logs.push_back(e);

    std::vector<ConnectedServer> servers;
    // The overlay stays until the outcome has been shown, or the window has gone.
    std::shared_ptr<BusyToken> busy;
    if (host_) {
        busy = std::make_shared<BusyToken>(
            host_->begin_busy(QStringLiteral("Generating PDF Report...")));
        servers = host_->connected_ssh_servers();
    }
    run_guarded(
        QPointer<ErrorLogWindow>(this),
        [filepath, logs = std::move(logs),
         servers = std::move(servers)]() -> std::optional<std::string> {
            try {
                _generate_pdf_threaded(filepath, logs, servers);
                return std::nullopt;
            } catch (const std::exception& e) {
                return std::string(e.what());
            } catch (...) {
                return std::string("unknown error");
            }
        },
        [filepath, busy](ErrorLogWindow& self, const std::optional<std::string>& error) {
            if (!error)
                dialogs::info(&self, QStringLiteral("Success"),
                              QStringLiteral("PDF report saved successfully to:\n") + qs(filepath));
            else
                dialogs::error(&self, QStringLiteral("Error"),
                               QStringLiteral("Failed to generate PDF: ") + qs(*error));
            if (busy) busy->end();
        });
}

std::vector<CheckRow> ErrorLogWindow::_get_live_health_data(const ConnectedServer& session) {
    return server_checks::live_snapshot(session.connection.get());
}

void ErrorLogWindow::_generate_pdf_threaded(const std::string& filepath,
                                            const std::vector<ErrorLogEntry>& logs,
                                            const std::vector<ConnectedServer>& servers) {
    std::vector<ReportEntry> entries;
    entries.reserve(logs.size());
    // Each entry's server: the first connected SSH session with its label.
    std::map<size_t, std::vector<size_t>> by_server;
    for (const ErrorLogEntry& e : logs) {
        ReportEntry r;
        r.session_label = field_text(e, "session_label");
        r.timestamp = field_text(e, "timestamp");
        r.reason = field_text(e, "reason");
        r.reconnect_attempts = field_text(e, "reconnect_attempts");
        r.final_status = field_text(e, "final_status");
        for (size_t s = 0; s < servers.size(); ++s)
            if (servers[s].label == r.session_label && servers[s].connection &&
                servers[s].connection->is_connected()) {
                by_server[s].push_back(entries.size());
                break;
            }
        entries.push_back(std::move(r));
    }

    // A fresh snapshot per entry. Servers are asked side by side; one server's
    // entries one after the other, so no server gets more than one extra
    // channel from the report.
    std::vector<std::future<std::vector<std::vector<CheckRow>>>> pending;
    std::vector<const std::vector<size_t>*> order;
    for (const auto& [s, indices] : by_server) {
        auto task = std::make_shared<std::packaged_task<std::vector<std::vector<CheckRow>>()>>(
            [server = servers[s], count = indices.size()] {
                std::vector<std::vector<CheckRow>> out;
                for (size_t i = 0; i < count; ++i) out.push_back(_get_live_health_data(server));
                return out;
            });
        pending.push_back(task->get_future());
        order.push_back(&indices);
        run_unowned([task] { (*task)(); }, server_checks::check_pool());
    }
    for (size_t k = 0; k < pending.size(); ++k) {
        std::vector<std::vector<CheckRow>> snapshots = pending[k].get();
        const std::vector<size_t>& indices = *order[k];
        for (size_t i = 0; i < indices.size(); ++i)
            entries[indices[i]].snapshot = std::move(snapshots[i]);
    }

    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    write_error_log_report(filepath, entries, now);
}
