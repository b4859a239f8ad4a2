#pragma once
// A line terminal on a serial port: local echo, UTF-8 both ways, CR LF after
// each line; when the port fails the read loop ends quietly and the session
// stays on screen until the user disconnects it.
#include <memory>

#include "protocols/serial/serial_client.h"
#include "sessions/line_terminal_session.h"

class SerialSession : public LineTerminalSession {
  public:
    static constexpr int READ_TIMEOUT_MS = 1000;

    SerialSession(QWidget* master, ConnectionDetails details, DisconnectCallback on_disconnect,
                  ViewToggleCallback on_view_toggle, int session_id,
                  RecycleBinManager* recycle_bin_manager, SettingsManager* settings_manager,
                  MainAppWindow* main_app);

    ConnectResult connect() override;
    // The read loop; runs on its worker thread.
    void read_serial_output() { _read_loop_threaded(); }

    std::shared_ptr<serial::SerialClient> ser;

  protected:
    std::shared_ptr<LineTransport> transport() const override { return link_; }
    void _run_reader() override { read_serial_output(); }

  private:
    std::shared_ptr<LineTransport> link_;
};
