#pragma once
// What the diagnostic windows (health, devices, error log) are given of the
// main window: the SSH connections of its connected sessions and its loading
// overlay, nothing more.
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "common/busy_token.h"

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
    // UI thread. A share of the main window's loading overlay, shown until
    // the token ends (common/busy_token.h).
    virtual BusyToken begin_busy(const QString& text) = 0;
};
