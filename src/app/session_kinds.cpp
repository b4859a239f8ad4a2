// The protocol table of the registry: upper-cased protocol to session kind;
// a protocol without a kind gets the placeholder.
#include "app/main_app_window.h"
#include "app/window_session_host.h"
#include "sessions/ftp_session.h"
#include "sessions/placeholder_session.h"
#include "sessions/serial_session.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/telnet_session.h"

// The comparison is exact, so the caller must pass the kind in upper case: "ssh" would get the
// placeholder. The result is therefore never null. The context is moved in one branch alone, as
// each one returns.
std::shared_ptr<BaseSession> MainAppWindow::make_session_of_kind(const std::string& kind,
                                                                 SessionContext context) {
    if (kind == "SSH") return std::make_shared<SSHSession>(std::move(context));
    if (kind == "TELNET") return std::make_shared<TelnetSession>(std::move(context));
    if (kind == "FTP/FTPS") return std::make_shared<FTPSession>(std::move(context));
    if (kind == "SERIAL (COM)") return std::make_shared<SerialSession>(std::move(context));
    return std::make_shared<PlaceholderSession>(std::move(context));
}

// Bundles what a new session needs; it neither reserves the id nor registers anything.
SessionContext MainAppWindow::session_context(int session_id, QWidget* frame,
                                              const ConnectionDetails& details) const {
    SessionContext c;
    c.frame = frame;
    c.details = details;
    c.session_id = session_id;
    c.host = session_host_;
    // The services are plain pointers borrowed from stores_, which keeps ownership. They must not
    // be used after the stores are gone, and a store that was not created arrives as null.
    c.services.settings = stores_.settings_manager.get();
    c.services.recycle_bin = stores_.recycle_bin_manager.get();
    c.services.command_history = stores_.command_history_manager.get();
    c.services.login_history = stores_.login_history_manager.get();
    c.services.error_log = stores_.error_log_manager.get();
    c.services.sound = stores_.sound_manager.get();
    return c;
}
