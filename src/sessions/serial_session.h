#pragma once
// A line terminal on a serial port: local echo, UTF-8 both ways, CR LF after
// each line; when the port fails the read loop ends quietly and the session
// stays on screen until the user disconnects it.
#include <memory>

#include "protocols/serial/serial_client.h"
#include "sessions/line_terminal_session.h"

class SerialSession : public LineTerminalSession {
  public:
    explicit SerialSession(SessionContext c) : LineTerminalSession(SERIAL_TRAITS, std::move(c)) {}
    ConnectResult connect() override;

    std::shared_ptr<serial::SerialClient> ser;
};
