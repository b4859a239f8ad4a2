#pragma once
// A line terminal on a Telnet connection: no local echo, ASCII both ways, a
// line feed after each line; the host closing the connection closes the
// session.
#include <memory>

#include "protocols/telnet/telnet_client.h"
#include "sessions/line_terminal_session.h"

class TelnetSession : public LineTerminalSession {
  public:
    explicit TelnetSession(SessionContext c) : LineTerminalSession(TELNET_TRAITS, std::move(c)) {}
    ConnectResult connect() override;

    std::shared_ptr<telnet::TelnetClient> tn;
};
