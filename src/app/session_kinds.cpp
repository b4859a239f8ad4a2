// The protocol table of the registry: upper-cased protocol to session kind.
// Each kind joins with one line once it builds; a protocol without a kind
// gets the placeholder.
#include "app/main_app_window.h"
#include "sessions/placeholder_session.h"
#include "sessions/ssh/ssh_session.h"
#include "storage/settings_manager.h"

std::shared_ptr<BaseSession> MainAppWindow::make_session_of_kind(
    const std::string& kind, QWidget* frame, const ConnectionDetails& details,
    std::function<void()> disconnect_callback, std::function<void(int)> view_toggle_callback,
    int session_id, MainAppWindow* app) {
    RecycleBinManager* bin = nullptr;     // the recycle bin is not built yet
    SettingsManager* settings = nullptr;  // set once the settings store exists
    if (kind == "SSH")
        return std::make_shared<SSHSession>(frame, details, std::move(disconnect_callback),
                                            std::move(view_toggle_callback), session_id, bin,
                                            settings, app);
    return std::make_shared<PlaceholderSession>(frame, details, std::move(disconnect_callback),
                                                std::move(view_toggle_callback), session_id, bin,
                                                settings, app);
}
