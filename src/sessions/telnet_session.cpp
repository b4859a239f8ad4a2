#include "sessions/telnet_session.h"

#include "core/terminal_emulator.h"

namespace {

constexpr int CONNECT_TIMEOUT_S = 5;

class TelnetTransport : public ClientTransport<telnet::TelnetClient> {
  public:
    using ClientTransport::ClientTransport;
    Chunk read_waiting() override {
        telnet::ReadResult r = client_->read_very_eager();
        return {std::move(r.data), r.end_of_stream, std::move(r.end_reason),
                client_->echo_withheld()};
    }
    void write_keys(std::string_view bytes) override {
        client_->write(telnet::TelnetClient::nvt_keys(bytes));
    }
    void set_window_size(int cols, int rows) override { client_->set_window_size(cols, rows); }
};

}  // namespace

ConnectResult TelnetSession::connect() {
    return connect_with([this] {
        auto client = std::make_shared<telnet::TelnetClient>();
        // A full terminal tells the host its type and size; a line terminal
        // refuses both, as it always has.
        if (detail_terminal_mode(details()) == TerminalMode::Full)
            client->set_terminal_type(TerminalEmulator::TERM);
        client->open(detail_text(details(), "host"),
                     static_cast<int>(detail_int(details(), "port").value_or(23)),
                     CONNECT_TIMEOUT_S);
        // Nothing is sent: the host's greeting arrives through the read loop.
        tn = client;
        return std::make_shared<TelnetTransport>(client);
    });
}
