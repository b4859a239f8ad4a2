#include "sessions/serial_session.h"

#include "common/availability.h"

namespace {

class SerialTransport : public LineTransport {
  public:
    explicit SerialTransport(std::shared_ptr<serial::SerialClient> p) : p_(std::move(p)) {}
    // Exactly the bytes that are waiting; a port that has gone throws.
    Chunk read_waiting() override {
        Chunk c;
        if (size_t n = p_->in_waiting()) c.bytes = p_->read(n);
        return c;
    }
    void write(std::string_view bytes) override { p_->write(bytes); }
    bool is_open() const override { return p_->is_open(); }
    void close() override { p_->close(); }

  private:
    std::shared_ptr<serial::SerialClient> p_;
};

}  // namespace

ConnectResult SerialSession::connect() {
    if (!SERIAL_AVAILABLE) {
        is_connected = false;
        return ConnectResult::failure(
            "The serial-port library (Qt Serial Port) is not installed; serial sessions cannot "
            "be opened.");
    }
    return connect_with([this] {
        auto port = std::make_shared<serial::SerialClient>();
        port->open(detail_text(details, "port_path"),
                   static_cast<int>(detail_int(details, "baud").value_or(9600)), READ_TIMEOUT_MS);
        ser = port;
        return std::make_shared<SerialTransport>(port);
    });
}
