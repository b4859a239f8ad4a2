#include "sessions/serial_session.h"

#include "common/availability.h"

namespace {

constexpr int READ_TIMEOUT_MS = 1000;

class SerialTransport : public ClientTransport<serial::SerialClient> {
  public:
    using ClientTransport::ClientTransport;
    // Exactly the bytes that are waiting; a port that has gone throws.
    Chunk read_waiting() override {
        Chunk c;
        // With nothing waiting no read is made, so the call does not wait for the timeout.
        // end_of_stream stays false: a serial loop ends by a throw or the stop flag.
        if (size_t n = client_->in_waiting()) c.bytes = client_->read(n);
        return c;
    }
};

}  // namespace

ConnectResult SerialSession::connect() {
    if (!SERIAL_AVAILABLE) {
        set_connected(false);
        return ConnectResult::failure(
            "The serial-port library (Qt Serial Port) is not installed; serial sessions cannot "
            "be opened.");
    }
    return connect_with([this] {
        auto port = std::make_shared<serial::SerialClient>();
        port->open(detail_text(details(), "port_path"),
                   static_cast<int>(detail_int(details(), "baud").value_or(9600)), READ_TIMEOUT_MS);
        ser = port;
        return std::make_shared<SerialTransport>(port);
    });
}
