// Any bytes from a server with the user's resizes between them, through the
// full terminal's emulator and its scrollback. The input: the first screen's
// size, the read size and the scrollback's length (4 bytes, as in
// fuzz_terminal_emulator), then pieces of [n] [n bytes fed] [cols] [rows]:
// each piece's bytes are fed in reads, then the screen takes the size.
// No crash, and at any time what fuzz::check_terminal asks. On every resize
// the screen keeps its content: rows pushed off the top went to the
// scrollback in order with their cells, and the others stay, cut to the new
// width; the cursor stays on its line and in its column; the scrollback
// holds its rows in order. For ASCII input the screens and the scrollbacks
// are the same whether the bytes came in big reads or one line at a time.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_emulator.h"
#include "fuzz_support.h"
#include "fuzz_terminal_checks.h"

namespace {

// Sizes from one byte each: mostly small ones, where faults hide (and runs
// are quick); the top 4 values up to 500 x 200.
int cols_of(uint8_t b) {
    return b < 252 ? TerminalEmulator::MIN_COLS + b / 3 : 100 + (b - 252) * 400 / 3;
}
int rows_of(uint8_t b) {
    return b < 252 ? TerminalEmulator::MIN_ROWS + b / 8 : 40 + (b - 252) * 160 / 3;
}

struct Piece {
    std::string_view bytes;
    int cols, rows;
};

bool same_cell(const TerminalRow& a, size_t i, const TerminalRow& b, size_t j) {
    const TerminalCell &x = a.cells[i], &y = b.cells[j];
    if (x.ch != y.ch || x.width != y.width || !x.same_look(y)) return false;
    if ((x.more == 0) != (y.more == 0)) return false;
    if (x.more) {
        for (size_t k = x.more - 1u, l = y.more - 1u;; ++k, ++l) {
            if (k >= a.more.size() || l >= b.more.size()) return k >= a.more.size() && l >= b.more.size();
            if (a.more[k] != b.more[l]) return false;
            if (a.more[k] == 0) break;
        }
    }
    return true;
}

// The row as it was, cut to the width it now has: the same cells up to the
// new width (a wide character cut in two is left out of the comparison).
bool kept(const TerminalRow& before, const TerminalRow& after, int cols) {
    const size_t n = std::min(before.cells.size(), static_cast<size_t>(cols));
    if (after.cells.size() < n) return false;
    for (size_t c = 0; c < n; ++c) {
        if (before.cells[c].width == 2 && c + 1 >= n) break;
        if (!same_cell(before, c, after, c)) return false;
    }
    return true;
}

// A row pushed to the scrollback is the screen's row as the scrollback
// keeps rows (blanks at the end dropped, packed).
bool kept_pushed(const TerminalRow& before, const TerminalRow& pushed) {
    return TerminalScrollback::pack(pushed) == TerminalScrollback::pack(before);
}

// The scrollback holds its rows in order, each as wide as a screen was at
// most, and gives the same text row by row as all at once.
void check_scrollback(const TerminalScrollback& sb) {
    const auto rows = sb.rows(sb.first_number(), sb.end_number());
    if (rows.size() != sb.size() || sb.end_number() - sb.first_number() != sb.size())
        fuzz::fail("the scrollback's rows differ from its size");
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].cells.size() > 500) fuzz::fail("a scrolled-off row wider than any screen");
        if (i) text.push_back('\n');
        text += rows[i].text();
    }
    if (text != sb.text(sb.first_number(), sb.end_number())) fuzz::fail("the scrollback's text differs from its rows");
}

void resize_keeping(TerminalEmulator& t, int cols, int rows, size_t max_lines) {
    const TerminalSnapshot before = t.snapshot();
    const uint64_t end_before = t.scrollback()->end_number();
    t.resize(cols, rows);
    const TerminalSnapshot after = t.snapshot();
    fuzz::check_terminal(t, after, max_lines, false);  // all rows were read again
    const uint64_t pushed = t.scrollback()->end_number() - end_before;
    if (pushed > static_cast<uint64_t>(before.rows)) fuzz::fail("a resize pushed more rows than the screen had");
    if (before.alt_screen && pushed) fuzz::fail("a resize of the alternate screen pushed rows");
    const auto rows_pushed = t.scrollback()->rows(end_before, end_before + pushed);
    const uint64_t first_kept = end_before + pushed - rows_pushed.size();
    for (size_t i = 0; i < rows_pushed.size(); ++i)
        if (!kept_pushed(*before.lines[first_kept - end_before + i], rows_pushed[i]))
            fuzz::fail("a row pushed on a resize is not the screen's top row");
    for (int r = static_cast<int>(pushed); r < before.rows && r - static_cast<int>(pushed) < after.rows; ++r)
        if (!kept(*before.lines[static_cast<size_t>(r)], *after.lines[static_cast<size_t>(r - static_cast<int>(pushed))],
                  after.cols))
            fuzz::fail("a row changed on a resize");
    // The cursor stays on its line, and in its column where that still is.
    if (after.cursor_row != std::min(before.cursor_row - static_cast<int>(pushed), after.rows - 1) ||
        after.cursor_col != std::min(before.cursor_col, after.cols - 1))
        fuzz::fail("the cursor left its place on a resize");
}

void feed_reads(TerminalEmulator& t, std::string_view bytes, size_t cut) {
    for (size_t at = 0; at < bytes.size(); at += cut) t.feed(bytes.substr(at, cut));
}

void feed_lines(TerminalEmulator& t, std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const size_t nl = bytes.find('\n', at);
        const size_t to = nl == std::string_view::npos ? bytes.size() : nl + 1;
        t.feed(bytes.substr(at, to - at));
        at = to;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int cols = cols_of(data[0]);
    const int rows = rows_of(data[1]);
    const size_t cut = 1 + data[2] * 4;
    const size_t max_lines = 1 + data[3] % 64;
    std::vector<Piece> pieces;
    bool ascii = true;
    for (size_t at = 4; at < size;) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        const std::string_view bytes(reinterpret_cast<const char*>(data + at + 1), n);
        for (unsigned char c : bytes) ascii = ascii && c < 0x80;
        at += 1 + n;
        if (at + 2 > size) {
            pieces.push_back({bytes, 0, 0});
            break;
        }
        pieces.push_back({bytes, cols_of(data[at]), rows_of(data[at + 1])});
        at += 2;
    }

    auto sb_big = std::make_shared<TerminalScrollback>(max_lines);
    auto sb_lines = std::make_shared<TerminalScrollback>(max_lines);
    TerminalEmulator big(cols, rows, sb_big), by_line(cols, rows, sb_lines);
    size_t answered = 0, fed = 0;
    big.set_output([&](std::string_view b) { answered += b.size(); });
    // (by_line only where it is compared: for ASCII input.)
    for (const Piece& p : pieces) {
        feed_reads(big, p.bytes, cut);
        if (ascii) feed_lines(by_line, p.bytes);
        fed += p.bytes.size();
        // Both take their frames at the same points: libvterm 0.1.4 ends some
        // broken sequences otherwise when its damage is flushed in them.
        const bool small = big.cols() * big.rows() <= 4000;
        fuzz::check_terminal(big, big.snapshot(), max_lines, small);
        if (ascii) fuzz::check_terminal(by_line, by_line.snapshot(), max_lines, false);
        if (p.cols == 0) break;
        resize_keeping(big, p.cols, p.rows, max_lines);
        if (ascii) by_line.resize(p.cols, p.rows);
    }
    if (answered > 64 * fed + 4096) fuzz::fail("answers out of proportion to the input");
    const TerminalSnapshot a = big.snapshot();
    fuzz::check_terminal(big, a, max_lines);
    check_scrollback(*sb_big);
    if (!ascii) return 0;
    const TerminalSnapshot b = by_line.snapshot();
    fuzz::check_terminal(by_line, b, max_lines);
    fuzz::check_same(a, b, *sb_big, *sb_lines);
    return 0;
}
