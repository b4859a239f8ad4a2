// A SOCKS5 client's bytes, in the pieces the input chooses, against the
// handshake of a dynamic tunnel: it never keeps more than a greeting and a
// request, it answers only with the bytes of RFC 1928, and a CONNECT names a
// host without control bytes and a port other than 0.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocols/ssh/socks5_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Socks5Handshake h;
    std::string out;
    size_t fed = 0;
    // The first byte of every piece says how long the piece is.
    while (!in.empty() && h.step() == Socks5Handshake::Step::more) {
        const size_t n = std::min<size_t>(in.size() - 1, static_cast<unsigned char>(in[0]) + 1u);
        h.feed(in.substr(1, n));
        fed += n;
        in.remove_prefix(1 + n);
        out += h.take_output();
        if (out.size() > 2 + 10) std::abort();
    }
    if (h.step() == Socks5Handshake::Step::connect) {
        if (h.host().empty() || h.host().size() > 255 || h.port() == 0) std::abort();
        for (unsigned char c : h.host())
            if (c <= 0x20 || c == 0x7F) std::abort();
        if (h.take_leftover().size() > Socks5Handshake::MAX_GREETING + Socks5Handshake::MAX_REQUEST)
            std::abort();
        if (out != std::string("\x05\x00", 2)) std::abort();
    }
    if (h.step() == Socks5Handshake::Step::more &&
        fed > 2 * (Socks5Handshake::MAX_GREETING + Socks5Handshake::MAX_REQUEST))
        std::abort();  // waiting for more after a flood
    return 0;
}
