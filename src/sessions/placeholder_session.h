#pragma once
#include "sessions/base_session.h"

// The kind made for a protocol that has no session kind: it never connects,
// shows the placeholder view and can be closed.
class PlaceholderSession : public BaseSession {
  public:
    using BaseSession::BaseSession;

    // "Protocol '{protocol}' is not implemented.", every time.
    ConnectResult connect() override;
    void build_ui() override;
    void on_closing() override;
    // The placeholder view, whatever the error.
    void show_connect_failure(const QString& error) override;

    // The protocol as the record holds it, or "Unsupported".
    std::string protocol_text() const;
    std::string not_implemented_message() const;
};
