#pragma once
// The client's side of a SOCKS5 handshake (RFC 1928), parsed strictly: only
// the method "no authentication" and the command CONNECT, to a name, an IPv4
// or an IPv6 address. Bytes may come in any pieces; nothing is kept beyond
// the largest greeting plus the largest request.
#include <cstdint>
#include <string>
#include <string_view>

class Socks5Handshake {
  public:
    enum class Step {
        more,     // waiting for more bytes from the client
        connect,  // a CONNECT request is complete: host(), port()
        refuse,   // send output() and close
    };
    // Reply codes of RFC 1928, section 6.
    enum Reply : std::uint8_t {
        succeeded = 0x00,
        general_failure = 0x01,
        not_allowed = 0x02,
        network_unreachable = 0x03,
        host_unreachable = 0x04,
        connection_refused = 0x05,
        command_not_supported = 0x07,
        address_type_not_supported = 0x08,
    };
    static constexpr size_t MAX_GREETING = 2 + 255;
    static constexpr size_t MAX_REQUEST = 4 + 1 + 255 + 2;

    // Takes the next bytes from the client. After connect or refuse, further
    // bytes are not parsed (they are the client's data, see leftover()).
    Step feed(std::string_view bytes);
    Step step() const { return step_; }

    // Bytes to send to the client now (the method choice, a refusal); taking
    // them empties the queue.
    std::string take_output();

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // Bytes the client sent after its request, before our answer.
    std::string take_leftover();

    // The answer to a CONNECT: code, bound address 0.0.0.0:0.
    static std::string reply(Reply code);

  private:
    Step refuse(std::string answer);
    Step parse();
    enum class Phase { greeting, request, done } phase_ = Phase::greeting;
    Step step_ = Step::more;
    std::string in_;
    std::string out_;
    std::string host_;
    std::uint16_t port_ = 0;
};
