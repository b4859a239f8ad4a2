#pragma once
// A serial port over QSerialPort (QtCore only). The port object lives on one
// I/O thread of its own, which creates it, waits for data and does the
// writes, because QSerialPort must be used on the thread that made it. Other
// threads only touch a locked receive buffer and a queue of writes, so one
// thread may read while another writes and a third closes.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace serial {

class SerialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SerialClient {
  public:
    SerialClient();
    ~SerialClient();
    SerialClient(const SerialClient&) = delete;
    SerialClient& operator=(const SerialClient&) = delete;

    // Opens port_name (a full path such as /dev/ttyUSB0, or COM1) at baud with
    // the library's default line settings; throws SerialError naming the port
    // and the reason ("Could not open /dev/ttyUSB0: No such file or directory").
    // timeout_ms bounds each write.
    void open(const std::string& port_name, int baud, int timeout_ms = 1000);
    // Bytes received and not yet read. Throws SerialError once the port is
    // closed or has failed and nothing received is left.
    size_t in_waiting() const;
    // At most n received bytes, without waiting; throws like in_waiting.
    std::string read(size_t n);
    // Writes all bytes; throws SerialError when they cannot be written.
    void write(std::string_view data);
    bool is_open() const;
    // Closes the port and ends the I/O thread; harmless when repeated.
    void close();

    // Received bytes kept while nobody reads; beyond it the port itself buffers.
    static constexpr size_t RECEIVE_BUFFER_CAP = 1 << 20;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace serial
