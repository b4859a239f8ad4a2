#pragma once
#include <QDialog>
#include <memory>

#include "windows/server_checks.h"

class DiagnosticsHost;
class QLabel;
class QPushButton;
class SshConnection;
class QTreeWidget;

// "Connected Devices Inspector": USB, PCI, drives, displays and audio
// devices of one SSH session's server, one heading per category and one row
// per line of its listing command. Modal over its owner; deletes itself when
// closed.
class DevicesWindow : public QDialog {
    Q_OBJECT

  public:
    // Starts the first fetch at once. host gives the session's connection at
    // each fetch.
    DevicesWindow(QWidget* master, std::shared_ptr<DiagnosticsHost> host, int session_id);
    ~DevicesWindow() override;

    // "Refresh": clears the tree and fetches again.
    void refresh_data();
    // Worker side: the five listings, one after the other.
    static DeviceListing _fetch_device_info_threaded(std::shared_ptr<SshConnection> connection);
    // UI thread: fills the tree once all five are in.
    void _update_ui_with_data(const DeviceListing& results);

    QTreeWidget* tree() const { return tree_; }
    QLabel* status_label() const { return status_label_; }
    QPushButton* refresh_button() const { return refresh_button_; }

  private:
    std::shared_ptr<DiagnosticsHost> host_;
    int session_id_;
    QTreeWidget* tree_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    // The newest fetch; an older one that ends later is not shown.
    std::shared_ptr<DevicesWindow*> fetch_;
};
