#pragma once
#include <QDialog>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "storage/error_log_manager.h"
#include "windows/diagnostics_host.h"
#include "windows/error_log_report.h"

class DiagnosticsHost;
class QPushButton;
class QTreeWidget;

// "Disconnection Error Log": the entries of the error log, newest first;
// deletes chosen entries or all, and exports chosen ones to a PDF report with
// a live snapshot of each entry's server that is still connected over SSH.
// Modal over the main window; deletes itself when closed.
class ErrorLogWindow : public QDialog {
    Q_OBJECT

  public:
    ErrorLogWindow(QWidget* master, ErrorLogManager* log_manager,
                   std::shared_ptr<DiagnosticsHost> host);
    ~ErrorLogWindow() override;

    void populate_logs();
    void delete_selected();
    void delete_all();
    void export_to_pdf();

    // Worker side: the snapshots, then the file. servers: the connected SSH
    // sessions when the export began. Throws with the reason on failure.
    static void _generate_pdf_threaded(const std::string& filepath,
                                       const std::vector<ErrorLogEntry>& logs,
                                       const std::vector<ConnectedServer>& servers);
    static std::vector<CheckRow> _get_live_health_data(const ConnectedServer& session);

    QTreeWidget* tree() const { return tree_; }
    QPushButton* button(const QString& text) const;

  private:
    // The ids of the selected rows (a repeated id once).
    std::vector<std::string> selected_ids() const;

    ErrorLogManager* log_manager_;
    std::shared_ptr<DiagnosticsHost> host_;
    QTreeWidget* tree_ = nullptr;
};
