#pragma once
// What the diagnostic windows (health, devices, error log) are given of the
// main window: the SSH connections of its connected sessions and its loading
// overlay, nothing more.
#include <QString>
#include <memory>
#include <string>
#include <vector>

class SshConnection;

// One connected SSH session as the checks see it.
struct ConnectedServer {
    int session_id = 0;
    std::string label;
    std::shared_ptr<SshConnection> connection;
};

class DiagnosticsHost {
  public:
    virtual ~DiagnosticsHost() = default;
    // UI thread. The SSH sessions that are connected now, in registry order.
    virtual std::vector<ConnectedServer> connected_ssh_servers() const = 0;
    // UI thread. The current connection of one session; null when the session
    // is gone or not connected.
    virtual std::shared_ptr<SshConnection> ssh_connection(int session_id) const = 0;
    // UI thread. The main window's loading overlay.
    virtual void show_loading_overlay(const QString& message) = 0;
    virtual void hide_loading_overlay() = 0;
};
