#pragma once
#include <QDialog>
#include <QString>
#include <memory>

class DiagnosticsHost;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// "Server Health": every connected SSH session checked at once (answer time,
// CPU, memory, disk, running services), one node per session and a row per
// result as it comes in. Modal over the main window; deletes itself when closed.
class HealthCheckWindow : public QDialog {
    Q_OBJECT

  public:
    // Starts the first check at once.
    HealthCheckWindow(QWidget* master, std::shared_ptr<DiagnosticsHost> host);
    ~HealthCheckWindow() override;

    // "Refresh All": clears the tree and checks every connected SSH session
    // again; rows of an earlier round that arrive later are dropped.
    void refresh_data();
    // Adds one child row under a session's node.
    void update_tree(QTreeWidgetItem* parent, const QString& check_name, const QString& status,
                     const QString& details, const QString& tag);

    QTreeWidget* tree() const { return tree_; }
    QLabel* status_label() const { return status_label_; }
    QPushButton* refresh_button() const { return refresh_button_; }

  private:
    struct Round;
    std::shared_ptr<DiagnosticsHost> host_;
    QTreeWidget* tree_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    // The running round; replaced by each refresh, so its workers' rows stop.
    std::shared_ptr<Round> round_;
};
