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

ConnectResult TelnetSession::connect() {
    return connect_with([this] {
        auto client = std::make_shared<telnet::TelnetClient>();
        client->open(detail_text(details, "host"),
                     static_cast<int>(detail_int(details, "port").value_or(23)), CONNECT_TIMEOUT_S);
        // Nothing is sent: the host's greeting arrives through the read loop.
        tn = client;
        return std::make_shared<TelnetTransport>(client);
    });
}
