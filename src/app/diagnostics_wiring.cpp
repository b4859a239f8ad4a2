// The main window's openers of the diagnostic windows: the shortcut guide,
// server health, the error log and one session's devices.
#include "app/main_app_window.h"
#include "app/window_diagnostics_host.h"
#include "windows/command_guide_window.h"
#include "windows/devices_window.h"
#include "windows/error_log_window.h"
#include "windows/health_check_window.h"

std::shared_ptr<DiagnosticsHost> MainAppWindow::diagnostics_host() const {
    return std::make_shared<WindowDiagnosticsHost>(const_cast<MainAppWindow*>(this));
}

void MainAppWindow::open_command_guide_window() {
    new CommandGuideWindow(this);
}

void MainAppWindow::open_health_check_window() {
    new HealthCheckWindow(this, diagnostics_host());
}

void MainAppWindow::open_error_log_window() {
    new ErrorLogWindow(this, stores_.error_log_manager.get(), diagnostics_host());
}

void MainAppWindow::open_devices_window(int session_id) {
    new DevicesWindow(this, diagnostics_host(), session_id);
}
