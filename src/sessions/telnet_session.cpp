#include "sessions/telnet_session.h"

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
};

}  // namespace

ConnectResult TelnetSession::connect() {
    return connect_with([this] {
        auto client = std::make_shared<telnet::TelnetClient>();
        client->open(detail_text(details(), "host"),
                     static_cast<int>(detail_int(details(), "port").value_or(23)),
                     CONNECT_TIMEOUT_S);
        // Nothing is sent: the host's greeting arrives through the read loop.
        tn = client;
        return std::make_shared<TelnetTransport>(client);
    });
}
