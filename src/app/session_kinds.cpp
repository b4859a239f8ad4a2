// The protocol table of the registry: upper-cased protocol to session kind;
// a protocol without a kind gets the placeholder.
#include "app/main_app_window.h"
#include "app/window_session_host.h"
#include "core/connect_via.h"
#include "sessions/ftp_session.h"
#include "sessions/placeholder_session.h"
#include "sessions/serial_session.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/telnet_session.h"
#include "storage/credentials_manager.h"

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

namespace {

bool names_saved_hop(const ConnectionDetails& details) {
    auto via = connect_via::read(details);
    return via && via->kind == connect_via::Via::Kind::saved;
}

}  // namespace

// The saved connections a record's "Connect via" chain names, read from the
// store here on the UI thread; the session connects from them on its workers.
std::map<std::string, ConnectionDetails> MainAppWindow::saved_hops_of(
    const ConnectionDetails& details) const {
    std::map<std::string, ConnectionDetails> found;
    if (!stores_.cred_manager || !names_saved_hop(details)) return found;
    const SavedConnections saved = stores_.cred_manager->load_credentials();
    auto find = [&](const std::string& label) -> std::optional<ConnectionDetails> {
        for (const auto& [group, entries] : saved)
            for (const ConnectionDetails& e : entries)
                if (detail_text(e, "label") == label) {
                    found[label] = e;
                    return e;
                }
        return std::nullopt;
    };
    std::string error;  // the session shows it when it connects
    connect_via::hops(details, find, &error);
    return found;
}

SessionContext MainAppWindow::session_context(int session_id, QWidget* frame,
                                              const ConnectionDetails& details) const {
    SessionContext c;
    c.frame = frame;
    c.details = details;
    c.session_id = session_id;
    c.host = session_host_;
    c.services.settings = stores_.settings_manager.get();
    c.services.recycle_bin = stores_.recycle_bin_manager.get();
    c.services.command_history = stores_.command_history_manager.get();
    c.services.login_history = stores_.login_history_manager.get();
    c.services.error_log = stores_.error_log_manager.get();
    c.services.sound = stores_.sound_manager.get();
    c.services.credentials = stores_.cred_manager.get();
    c.saved_hops = saved_hops_of(details);
    return c;
}
