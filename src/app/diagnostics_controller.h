#pragma once
// The main window's side of the diagnostic windows: the openers of the
// shortcut guide, server health, the error log and one session's devices,
// and what those windows are given of the window (the connected SSH
// sessions' connections and a share of the loading overlay). UI thread only.
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "common/busy_token.h"
#include "windows/diagnostics_host.h"

class LoadingOverlay;
class SessionRegistry;
class SshConnection;
class QWidget;
struct WindowStores;

class DiagnosticsController : public QObject {
    Q_OBJECT
  public:
    // window: the owner of the diagnostic windows.
    DiagnosticsController(const SessionRegistry& registry, const WindowStores& stores,
                          LoadingOverlay& overlay, QWidget* window);

    void open_command_guide_window();
    void open_health_check_window();
    void open_error_log_window();
    // The devices window of one SSH session (its "Devices" button).
    void open_devices_window(int session_id);
    // What a diagnostic window sees; it sees nothing once this is gone.
    std::shared_ptr<DiagnosticsHost> host();

    // The SSH sessions that are connected now, in registry order.
    std::vector<ConnectedServer> connected_ssh_servers() const;
    // The current connection of one session; null when it is gone or not connected.
    std::shared_ptr<SshConnection> ssh_connection(int session_id) const;
    BusyToken begin_busy(const QString& text);

  private:
    const SessionRegistry& registry_;
    const WindowStores& stores_;
    LoadingOverlay& overlay_;
    QWidget* window_;
};
