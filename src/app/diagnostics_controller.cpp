#include "app/diagnostics_controller.h"

#include "app/loading_overlay.h"
#include "app/session_registry.h"
#include "app/window_diagnostics_host.h"
#include "app/window_stores.h"
#include "sessions/ssh/ssh_session.h"
#include "windows/command_guide_window.h"
#include "windows/devices_window.h"
#include "windows/error_log_window.h"
#include "windows/health_check_window.h"

DiagnosticsController::DiagnosticsController(const SessionRegistry& registry,
                                             const WindowStores& stores, LoadingOverlay& overlay,
                                             QWidget* window)
    : QObject(window), registry_(registry), stores_(stores), overlay_(overlay), window_(window) {}

std::shared_ptr<DiagnosticsHost> DiagnosticsController::host() {
    return std::make_shared<WindowDiagnosticsHost>(this);
}

void DiagnosticsController::open_command_guide_window() {
    new CommandGuideWindow(window_);
}

void DiagnosticsController::open_health_check_window() {
    new HealthCheckWindow(window_, host());
}

void DiagnosticsController::open_error_log_window() {
    new ErrorLogWindow(window_, stores_.error_log_manager.get(), host());
}

void DiagnosticsController::open_devices_window(int session_id) {
    new DevicesWindow(window_, host(), session_id);
}

std::vector<ConnectedServer> DiagnosticsController::connected_ssh_servers() const {
    std::vector<ConnectedServer> out;
    for (const auto& s : registry_.snapshot()) {
        auto* ssh = dynamic_cast<SSHSession*>(s.get());
        if (!ssh || !ssh->is_connected()) continue;
        auto conn = ssh->connection();
        if (!conn) continue;
        out.push_back({ssh->session_id(), ssh->label_or(""), std::move(conn)});
    }
    return out;
}

std::shared_ptr<SshConnection> DiagnosticsController::ssh_connection(int session_id) const {
    auto* ssh = dynamic_cast<SSHSession*>(registry_.session(session_id).get());
    if (!ssh || !ssh->is_connected()) return nullptr;
    return ssh->connection();
}

BusyToken DiagnosticsController::begin_busy(const QString& text) {
    return overlay_.begin_busy(text);
}
