#pragma once
// What a full terminal's screen holds, as plain records: no toolkit, no
// emulator types. The emulator fills them; the view paints them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TerminalCell {
    enum Attr : uint8_t {
        BOLD = 1,
        ITALIC = 2,
        UNDERLINE = 4,
        DOUBLE_UNDERLINE = 8,
        REVERSE = 16,
        STRIKE = 32,
        DEFAULT_FG = 64,  // the view's own foreground; fg is then 0
        DEFAULT_BG = 128,
    };
    char32_t ch = 0;  // 0: blank
    uint32_t fg = 0;  // 0xRRGGBB
    uint32_t bg = 0;
    uint16_t more = 0;  // combining marks: 1 + their offset in TerminalRow::more, 0-ended
    uint8_t width = 1;  // 2: a wide character, whose right half follows as a cell of width 0
    uint8_t attrs = DEFAULT_FG | DEFAULT_BG;

    bool same_look(const TerminalCell& o) const { return fg == o.fg && bg == o.bg && attrs == o.attrs; }
};

struct TerminalRow {
    std::vector<TerminalCell> cells;
    std::u32string more;  // combining marks of the cells that have some

    // The row as UTF-8, blanks as spaces, trailing blanks dropped.
    std::string text() const;
};

// One frame of a full terminal: its screen, where its cursor is and what the
// program asked of it. Rows that did not change are shared with the frame
// before, so a view repaints only rows whose pointer changed.
struct TerminalSnapshot {
    int cols = 0;
    int rows = 0;
    std::vector<std::shared_ptr<const TerminalRow>> lines;
    int cursor_row = 0;
    int cursor_col = 0;
    bool cursor_visible = true;
    bool alt_screen = false;
    bool reverse_screen = false;
    // 0 none, 1 clicks (1000), 2 drags (1002), 3 every move (1003).
    int mouse_mode = 0;
    // Numbers of the scrolled-off lines: the newest is scrollback_end - 1.
    uint64_t scrollback_end = 0;
    std::string title;  // UTF-8, checked
    uint64_t frame = 0;
};

namespace terminal_cells {
// UTF-8 of one code point (invalid ones as U+FFFD).
void append_utf8(std::string& out, char32_t c);
}  // namespace terminal_cells
