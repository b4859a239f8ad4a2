#include "sessions/placeholder_session.h"

#include "common/ui_helpers.h"

std::string PlaceholderSession::protocol_text() const {
    return detail_text(details(), "protocol", "Unsupported");
}

std::string PlaceholderSession::not_implemented_message() const {
    return "Protocol '" + protocol_text() + "' is not implemented.";
}

ConnectResult PlaceholderSession::connect() {
    set_connected(false);
    return ConnectResult::failure(not_implemented_message());
}

// Never reached through the registry (connect never succeeds); shows the
// placeholder view should anything call it.
void PlaceholderSession::build_ui() {
    _create_placeholder_ui(qs(not_implemented_message()));
}

void PlaceholderSession::on_closing() {
    report_closed();
}

void PlaceholderSession::show_connect_failure(const QString&) {
    _create_placeholder_ui(qs(not_implemented_message()));
}
