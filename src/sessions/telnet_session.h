#pragma once
// A line terminal on a Telnet connection: no local echo, ASCII both ways, a
// line feed after each line; the host closing the connection closes the
// session.
#include <memory>

#include "protocols/telnet/telnet_client.h"
#include "sessions/line_terminal_session.h"

class TelnetSession : public LineTerminalSession {
  public:
    static constexpr int CONNECT_TIMEOUT_S = 5;

    TelnetSession(QWidget* master, ConnectionDetails details, DisconnectCallback on_disconnect,
                  ViewToggleCallback on_view_toggle, int session_id,
                  RecycleBinManager* recycle_bin_manager, SettingsManager* settings_manager,
                  MainAppWindow* main_app);

    ConnectResult connect() override;
    // The read loop; runs on its worker thread.
    void read_shell_output() { _read_loop_threaded(); }

    std::shared_ptr<telnet::TelnetClient> tn;

  protected:
    std::shared_ptr<LineTransport> transport() const override { return link_; }
    void _run_reader() override { read_shell_output(); }

  private:
    std::shared_ptr<LineTransport> link_;
};
