// Any bytes from a server, cut into reads anywhere, through the full
// terminal's emulator: no crash; what fuzz::check_terminal asks at any
// frame; answers stay in proportion to the input. And for ASCII input, what the screen and the scrollback hold is
// the same whether the bytes came in big reads (floods of plain lines take a
// short way past libvterm's scrolling) or one line at a time. (Beyond ASCII,
// libvterm itself joins a combining mark that starts a write at the right
// margin otherwise than one inside a write.) Resizes: fuzz_terminal_resize.
#include <string>
#include <string_view>

#include "core/terminal_emulator.h"
#include "fuzz_support.h"
#include "fuzz_terminal_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int cols = 1 + data[0] % 40;
    const int rows = 2 + data[1] % 12;
    const size_t cut = 1 + data[2] * 4;
    const size_t max_lines = 1 + data[3] % 64;
    const std::string input(reinterpret_cast<const char*>(data + 4), size - 4);

    auto sb_big = std::make_shared<TerminalScrollback>(max_lines);
    auto sb_lines = std::make_shared<TerminalScrollback>(max_lines);
    TerminalEmulator big(cols, rows, sb_big), by_line(cols, rows, sb_lines);
    size_t answered = 0;
    big.set_output([&](std::string_view b) { answered += b.size(); });
    {
        // Bounds hold at any frame. (Frames are taken apart from the
        // comparison below: libvterm 0.1.4 can end some broken sequences
        // otherwise when its damage is flushed in their middle.)
        TerminalEmulator framed(cols, rows, std::make_shared<TerminalScrollback>(max_lines));
        size_t pieces = 0;
        for (size_t at = 0; at < input.size(); at += cut) {
            framed.feed(std::string_view(input).substr(at, cut));
            if (++pieces % 16 == 0) fuzz::check_terminal(framed, framed.snapshot(), max_lines);
        }
    }
    for (size_t at = 0; at < input.size(); at += cut) big.feed(std::string_view(input).substr(at, cut));
    for (size_t at = 0; at < input.size();) {
        const size_t nl = input.find('\n', at);
        const size_t to = nl == std::string::npos ? input.size() : nl + 1;
        by_line.feed(std::string_view(input).substr(at, to - at));
        at = to;
    }
    if (answered > 64 * input.size() + 4096) fuzz::fail("answers out of proportion to the input");
    const TerminalSnapshot a = big.snapshot(), b = by_line.snapshot();
    fuzz::check_terminal(big, a, max_lines);
    fuzz::check_terminal(by_line, b, max_lines);
    bool ascii = true;
    for (unsigned char c : input) ascii = ascii && c < 0x80;
    if (!ascii) return 0;
    fuzz::check_same(a, b, *sb_big, *sb_lines);
    return 0;
}
