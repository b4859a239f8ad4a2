// The protocol table of the registry: upper-cased protocol to session kind;
// a protocol without a kind gets the placeholder.
#include "app/main_app_window.h"
#include "sessions/ftp_session.h"
#include "sessions/placeholder_session.h"
#include "sessions/serial_session.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/telnet_session.h"
#include "storage/settings_manager.h"

namespace {

template <class Kind>
std::shared_ptr<BaseSession> make(QWidget* frame, const ConnectionDetails& details,
                                  std::function<void()> disconnect_callback,
                                  std::function<void(int)> view_toggle_callback, int session_id,
                                  MainAppWindow* app) {
    RecycleBinManager* bin = app ? app->recycle_bin_manager : nullptr;
    SettingsManager* settings = app ? app->settings_manager.get() : nullptr;
    return std::make_shared<Kind>(frame, details, std::move(disconnect_callback),
                                  std::move(view_toggle_callback), session_id, bin, settings, app);
}

}  // namespace

std::shared_ptr<BaseSession> MainAppWindow::make_session_of_kind(
    const std::string& kind, QWidget* frame, const ConnectionDetails& details,
    std::function<void()> disconnect_callback, std::function<void(int)> view_toggle_callback,
    int session_id, MainAppWindow* app) {
    auto args = [&](auto tag) {
        using Kind = typename decltype(tag)::type;
        return make<Kind>(frame, details, std::move(disconnect_callback),
                          std::move(view_toggle_callback), session_id, app);
    };
    if (kind == "SSH") return args(std::type_identity<SSHSession>{});
    if (kind == "TELNET") return args(std::type_identity<TelnetSession>{});
    if (kind == "FTP/FTPS") return args(std::type_identity<FTPSession>{});
    if (kind == "SERIAL (COM)") return args(std::type_identity<SerialSession>{});
    return args(std::type_identity<PlaceholderSession>{});
}
