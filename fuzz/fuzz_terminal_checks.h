#pragma once
// What holds for a full terminal's screen at any moment, whatever it was fed:
// shared by the emulator's fuzz targets.
#include <cstddef>

#include "core/terminal_emulator.h"
#include "core/terminal_scrollback.h"
#include "fuzz_support.h"

namespace fuzz {

// Right after a snapshot: the screen keeps its size, the frame shows what
// it holds (when `fresh`: reading the screen again costs) and the cursor
// stays on it; the title holds printable characters only, within its bound;
// the scrollback keeps its length.
inline void check_terminal(const TerminalEmulator& t, const TerminalSnapshot& s, size_t max_lines,
                           bool fresh = true) {
    if (s.cols != t.cols() || s.rows != t.rows() || static_cast<int>(s.lines.size()) != s.rows)
        fail("snapshot size differs from the screen");
    for (const auto& l : s.lines)
        if (!l || static_cast<int>(l->cells.size()) != s.cols) fail("row of the wrong width");
    // What the frame shows is what the screen holds (no damage lost).
    for (int r = 0; fresh && r < s.rows; ++r)
        if (s.lines[static_cast<size_t>(r)]->text() != t.row_text(r)) fail("a frame shows a row that changed");
    if (s.cursor_row < 0 || s.cursor_row >= s.rows || s.cursor_col < 0 || s.cursor_col >= s.cols)
        fail("cursor off the screen");
    size_t chars = 0;
    for (size_t i = 0; i < s.title.size(); ++i) {
        const auto b = static_cast<unsigned char>(s.title[i]);
        if (b < 0x20 || b == 0x7F) fail("control character in the title");
        if ((b & 0xC0) != 0x80) ++chars;
    }
    if (chars > TerminalEmulator::TITLE_MAX_CHARS) fail("title beyond its bound");
    if (t.scrollback()->size() > max_lines) fail("scrollback beyond its length");
}

// Fed the same ASCII input in big reads and line by line, two terminals end
// with the same screen, cursor and scrollback.
inline void check_same(const TerminalSnapshot& a, const TerminalSnapshot& b,
                       const TerminalScrollback& sb_a, const TerminalScrollback& sb_b) {
    for (int r = 0; r < a.rows; ++r)
        if (TerminalScrollback::pack(*a.lines[static_cast<size_t>(r)]) !=
            TerminalScrollback::pack(*b.lines[static_cast<size_t>(r)]))
            fail("the screen differs between big reads and lines");
    if (a.cursor_row != b.cursor_row || a.cursor_col != b.cursor_col) fail("the cursor differs");
    if (sb_a.size() != sb_b.size() || sb_a.end_number() != sb_b.end_number())
        fail("the scrollback's length differs");
    const auto ra = sb_a.rows(0, sb_a.end_number()), rb = sb_b.rows(0, sb_b.end_number());
    for (size_t i = 0; i < ra.size(); ++i)
        if (TerminalScrollback::pack(ra[i]) != TerminalScrollback::pack(rb[i]))
            fail("the scrollback differs between big reads and lines");
}

}  // namespace fuzz
