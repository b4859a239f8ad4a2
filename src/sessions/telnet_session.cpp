#include "sessions/telnet_session.h"

namespace {

class TelnetTransport : public LineTransport {
  public:
    explicit TelnetTransport(std::shared_ptr<telnet::TelnetClient> c) : c_(std::move(c)) {}
    Chunk read_waiting() override {
        telnet::ReadResult r = c_->read_very_eager();
        return {std::move(r.data), r.end_of_stream};
    }
    void write(std::string_view bytes) override { c_->write(bytes); }
    bool is_open() const override { return c_->is_open(); }
    void close() override { c_->close(); }

  private:
    std::shared_ptr<telnet::TelnetClient> c_;
};

}  // namespace

TelnetSession::TelnetSession(QWidget* master_frame, ConnectionDetails record,
                             DisconnectCallback on_disconnect, ViewToggleCallback on_view_toggle,
                             int id, RecycleBinManager* recycle_bin, SettingsManager* settings,
                             MainAppWindow* app)
    : LineTerminalSession(TELNET_TRAITS, master_frame, std::move(record), std::move(on_disconnect),
                          std::move(on_view_toggle), id, recycle_bin, settings, app) {}

ConnectResult TelnetSession::connect() {
    try {
        auto client = std::make_shared<telnet::TelnetClient>();
        client->open(detail_text(details, "host"),
                     static_cast<int>(detail_int(details, "port").value_or(23)), CONNECT_TIMEOUT_S);
        // Nothing is sent: the host's greeting arrives through the read loop.
        tn = client;
        link_ = std::make_shared<TelnetTransport>(client);
        is_connected = true;
        return ConnectResult::success();
    } catch (const std::exception& e) {
        is_connected = false;
        return ConnectResult::failure(e.what());
    }
}
