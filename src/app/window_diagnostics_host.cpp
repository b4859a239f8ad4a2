/*
 * Looks up live SSH connections in the main window's registry at each call and passes overlay
 * requests on to the window. Its QPointer turns null once the window is destroyed, so each method
 * tests it first and then returns empty or does nothing.
 */
#include "app/window_diagnostics_host.h"

#include "app/main_app_window.h"
#include "sessions/ssh/ssh_session.h"

WindowDiagnosticsHost::WindowDiagnosticsHost(MainAppWindow* window) : window_(window) {}

std::vector<ConnectedServer> WindowDiagnosticsHost::connected_ssh_servers() const {
    std::vector<ConnectedServer> out;
    if (!window_) return out;
    for (const auto& s : window_->registry().snapshot()) {
        auto* ssh = dynamic_cast<SSHSession*>(s.get());
        if (!ssh || !ssh->is_connected) continue;
        auto conn = ssh->connection();
        // A session marked connected may still have no connection object; the list holds only
        // entries with a usable pointer.
        if (!conn) continue;
        out.push_back({ssh->session_id, ssh->label_or(""), std::move(conn)});
    }
    return out;
}

std::shared_ptr<SshConnection> WindowDiagnosticsHost::ssh_connection(int session_id) const {
    if (!window_) return nullptr;
    auto* ssh = dynamic_cast<SSHSession*>(window_->registry().session(session_id).get());
    if (!ssh || !ssh->is_connected) return nullptr;
    return ssh->connection();
}

void WindowDiagnosticsHost::show_loading_overlay(const QString& message) {
    if (window_) window_->show_loading_overlay(message);
}

void WindowDiagnosticsHost::hide_loading_overlay() {
    if (window_) window_->hide_loading_overlay();
}
