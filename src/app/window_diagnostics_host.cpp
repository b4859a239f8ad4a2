/*
 * Hands each request of a diagnostic window on to the controller, testing the guarded pointer at
 * every call, so that after the controller's destruction callers get an empty list, a null
 * connection or an inert token.
 */
#include "app/window_diagnostics_host.h"

#include "app/diagnostics_controller.h"

WindowDiagnosticsHost::WindowDiagnosticsHost(DiagnosticsController* controller)
    : controller_(controller) {}

std::vector<ConnectedServer> WindowDiagnosticsHost::connected_ssh_servers() const {
    return controller_ ? controller_->connected_ssh_servers() : std::vector<ConnectedServer>{};
}

std::shared_ptr<SshConnection> WindowDiagnosticsHost::ssh_connection(int session_id) const {
    return controller_ ? controller_->ssh_connection(session_id) : nullptr;
}

BusyToken WindowDiagnosticsHost::begin_busy(const QString& text) {
    return controller_ ? controller_->begin_busy(text) : BusyToken{};
}
