/*
 * Takes a client's SOCKS5 handshake apart as the bytes arrive. feed appends them to in_, and parse
 * removes the greeting and then the request from its front, each only once it is complete. Answers
 * collect in out_ for the caller to send. A complete request queues no answer: the caller sends
 * reply() with the outcome and then passes on what take_leftover gives.
 */
#include "protocols/ssh/socks5_handshake.h"

#include <arpa/inet.h>

namespace {
constexpr unsigned char VERSION = 5;
constexpr unsigned char NO_AUTH = 0x00;
constexpr unsigned char NO_ACCEPTABLE = 0xFF;
constexpr unsigned char CONNECT = 0x01;
constexpr unsigned char ATYP_IPV4 = 0x01;
constexpr unsigned char ATYP_NAME = 0x03;
constexpr unsigned char ATYP_IPV6 = 0x04;

// Plain char may be signed: without the cast 0xFF would not equal NO_ACCEPTABLE's value, and a
// length above 127 would turn negative.
unsigned char at(const std::string& s, size_t i) {
    return static_cast<unsigned char>(s[i]);
}
}  // namespace

std::string Socks5Handshake::reply(Reply code) {
    // Built from a list of ten bytes because the zeros belong to the answer; a C string would end
    // at the first one.
    return std::string{
        static_cast<char>(VERSION), static_cast<char>(code), 0, ATYP_IPV4, 0, 0, 0, 0, 0, 0};
}

std::string Socks5Handshake::take_output() {
    std::string out;
    out.swap(out_);
    return out;
}

std::string Socks5Handshake::take_leftover() {
    std::string rest;
    // Before the end of the handshake in_ still holds unparsed protocol bytes, so the result is
    // empty. After a refusal it is empty too, as refuse clears in_.
    if (phase_ == Phase::done) rest.swap(in_);
    return rest;
}

Socks5Handshake::Step Socks5Handshake::refuse(std::string answer) {
    // Appends, so that a method choice still queued goes out before the refusal when greeting and
    // request came in one piece.
    out_ += answer;
    phase_ = Phase::done;
    in_.clear();
    return step_ = Step::refuse;
}

Socks5Handshake::Step Socks5Handshake::feed(std::string_view bytes) {
    if (phase_ == Phase::done) {
        if (step_ == Step::connect && in_.size() + bytes.size() <= MAX_REQUEST) in_ += bytes;
        return step_;
    }
    in_ += bytes;
    const Step step = parse();
    // A client that sends more than a greeting and a request before any
    // answer is not speaking SOCKS5.
    if (step == Step::more && in_.size() > MAX_GREETING + MAX_REQUEST)
        return refuse(phase_ == Phase::request ? reply(general_failure) : std::string());
    if (step == Step::connect && in_.size() > MAX_GREETING + MAX_REQUEST)
        in_.resize(MAX_GREETING + MAX_REQUEST);
    return step;
}

Socks5Handshake::Step Socks5Handshake::parse() {
    if (phase_ == Phase::greeting) {
        if (in_.size() < 2) return step_;
        // SOCKS4 or anything else: no SOCKS5 answer can be understood.
        if (at(in_, 0) != VERSION || at(in_, 1) == 0) return refuse("");
        const size_t n = at(in_, 1);
        // For the bytes 05 02 00 02, n is 2 and four bytes are needed; method 00 is among them, so
        // 05 00 is queued.
        if (in_.size() < 2 + n) return step_;
        bool no_auth = false;
        for (size_t i = 0; i < n; ++i) no_auth = no_auth || at(in_, 2 + i) == NO_AUTH;
        if (!no_auth)
            return refuse(
                std::string{static_cast<char>(VERSION), static_cast<char>(NO_ACCEPTABLE)});
        out_ += std::string{static_cast<char>(VERSION), static_cast<char>(NO_AUTH)};
        in_.erase(0, 2 + n);
        // Falls through to the request, which may already be in in_ and now starts at index 0.
        phase_ = Phase::request;
    }
    if (in_.size() < 4) return step_;
    if (at(in_, 0) != VERSION || at(in_, 2) != 0) return refuse(reply(general_failure));
    if (at(in_, 1) != CONNECT) return refuse(reply(command_not_supported));
    size_t addr_len = 0;
    // A name has a length byte before it, so its text starts at 5. The name "a.io" needs 5 + 4 + 2
    // = 11 bytes in all.
    size_t addr_at = 4;
    switch (at(in_, 3)) {
        case ATYP_IPV4:
            addr_len = 4;
            break;
        case ATYP_IPV6:
            addr_len = 16;
            break;
        case ATYP_NAME:
            if (in_.size() < 5) return step_;
            addr_len = at(in_, 4);
            addr_at = 5;
            if (addr_len == 0) return refuse(reply(host_unreachable));
            break;
        default:
            return refuse(reply(address_type_not_supported));
    }
    // Nothing of the request is consumed yet, so the next feed parses it again from its first
    // byte.
    if (in_.size() < addr_at + addr_len + 2) return step_;
    const std::string addr = in_.substr(addr_at, addr_len);
    if (at(in_, 3) == ATYP_NAME) {
        // A name goes to the server as text: no control bytes, no spaces.
        for (unsigned char c : addr)
            if (c <= 0x20 || c == 0x7F) return refuse(reply(host_unreachable));
        host_ = addr;
    } else {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(addr_len == 4 ? AF_INET : AF_INET6, addr.data(), text, sizeof text);
        host_ = text;
    }
    // High byte first: 0x01 0xBB gives 256 + 187 = 443. A refusal can still follow, so host_ and
    // port_ count only after connect.
    port_ = static_cast<std::uint16_t>(at(in_, addr_at + addr_len) << 8 |
                                       at(in_, addr_at + addr_len + 1));
    if (port_ == 0) return refuse(reply(connection_refused));
    in_.erase(0, addr_at + addr_len + 2);
    phase_ = Phase::done;
    return step_ = Step::connect;
}
