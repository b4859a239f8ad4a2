// The full terminal's screen model against known byte sequences: what the
// screen holds afterwards (text, cursor, colours, attributes, wide
// characters, the alternate screen), what goes back to the program (answers,
// keys in both cursor-key modes, pastes, mouse reports), and the scrolled-off
// lines it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/terminal_emulator.h"
#include "support/shown_bytes.h"

namespace {

// Feeds terminal byte sequences to a TerminalEmulator and checks its three ways out: the snapshot
// of the screen, the bytes handed to the output callback, and the rows pushed to a
// TerminalScrollback. Table cases build their own emulator, so modes and cursor positions do not
// leak from one case to the next. The scrollback is given to the constructor and shared with the
// test, and the callback is attached before the input whose answer is checked. Later tests compare
// a fast path for floods with feeding line by line, and end with the packed form in which
// scrollback rows are compared.
constexpr uint8_t DEFAULTS = TerminalCell::DEFAULT_FG | TerminalCell::DEFAULT_BG;

// Turns a snapshot into one string per row. Blanks after the last drawn cell are not part of the
// text, so "ab" stands for a whole row of 10 columns, while leading blanks left by an erase do
// appear.
std::vector<std::string> screen_of(const TerminalSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& l : s.lines) out.push_back(l->text());
    return out;
}

// Expected and actual bytes both pass through this helper before they are compared, so control
// bytes take the same form on both sides.
std::string shown(const std::string& bytes) { return testsupport::shown_bytes(bytes); }

// One cell to look at after the feed, with row and column counted from 0. A wide character has
// width 2 in its first cell and 0 in the cell it covers. The colours matter just when attrs lacks
// the matching default bit, so cells in default colours leave them out.
struct CellCheck {
    int row, col;
    char32_t ch;
    uint8_t width;
    uint8_t attrs;
    uint32_t fg = 0, bg = 0;
};

struct ScreenCase {
    const char* name;
    std::string bytes;
    // Compared as a whole vector, so rows that stay empty must be listed too.
    std::vector<std::string> screen;  // every row, top to bottom
    int cursor_row, cursor_col;
    std::vector<CellCheck> cells = {};
};

// Screens of 10 columns and 5 rows.
TEST(TerminalEmulator, ScreenHoldsWhatTheBytesDraw) {
    // Positions in the sequences count from 1, the expected cursor from 0: ESC [3;4H before "X"
    // puts it in row 2, column 3. After a character in the last column the cursor stays at column
    // 9 until the next one wraps. A wide character needs two free cells, so after nine digits it
    // leaves column 9 empty and goes to the next row.
    const std::vector<ScreenCase> cases = {
        {"text and line breaks", "ab\r\ncd", {"ab", "cd", "", "", ""}, 1, 2},
        {"a long line wraps", "0123456789AB", {"0123456789", "AB", "", "", ""}, 1, 2},
        {"absolute moves", "\x1b[3;4HX\x1b[1;1HY\x1b[2CZ", {"Y  Z", "", "   X", "", ""}, 0, 4},
        {"relative moves", "abc\x1b[2DX\x1b[B\x1b[AY", {"aXY", "", "", "", ""}, 0, 3},
        {"moves stop at the edges", "\x1b[99;99HE\x1b[99A\x1b[99DF", {"F", "", "", "", "         E"}, 0, 1},
        {"tab stops every eight", "a\tb", {"a       b", "", "", "", ""}, 0, 9},
        {"backspace overwrites", "ab\bX", {"aX", "", "", "", ""}, 0, 2},
        {"erase to end of line", "abcdef\x1b[1;3H\x1b[K", {"ab", "", "", "", ""}, 0, 2},
        {"erase to start of line", "abcdef\x1b[1;3H\x1b[1K", {"   def", "", "", "", ""}, 0, 2},
        {"erase below", "a\r\nb\r\nc\x1b[2;1H\x1b[J", {"a", "", "", "", ""}, 1, 0},
        {"erase above", "a\r\nb\r\nc\x1b[2;1H\x1b[1J", {"", "", "c", "", ""}, 1, 0},
        {"erase all", "a\r\nb\x1b[2J", {"", "", "", "", ""}, 1, 1},
        {"erase characters", "abcdef\x1b[1;2H\x1b[2X", {"a  def", "", "", "", ""}, 0, 1},
        {"insert characters", "abc\x1b[1;2H\x1b[2@", {"a  bc", "", "", "", ""}, 0, 1},
        {"delete characters", "abcdef\x1b[1;2H\x1b[2P", {"adef", "", "", "", ""}, 0, 1},
        {"insert line", "1\r\n2\r\n3\x1b[2;1H\x1b[L", {"1", "", "2", "3", ""}, 1, 0},
        {"delete line", "1\r\n2\r\n3\x1b[1;1H\x1b[M", {"2", "3", "", "", ""}, 0, 0},
        {"line feed scrolls inside the region only",
         "\x1b[1;1H1\x1b[2;1H2\x1b[3;1H3\x1b[4;1H4\x1b[5;1H5\x1b[2;4r\x1b[4;1H\n",
         {"1", "3", "4", "", "5"}, 3, 0},
        {"reverse index scrolls the region down",
         "\x1b[1;1H1\x1b[2;1H2\x1b[3;1H3\x1b[4;1H4\x1b[5;1H5\x1b[2;4r\x1b[2;1H\x1bM",
         {"1", "", "2", "3", "5"}, 1, 0},
        {"scroll up and down commands", "1\r\n2\r\n3\x1b[S", {"2", "3", "", "", ""}, 2, 1},
        {"attributes and their reset", "\x1b[1;3;4;7mA\x1b[0mB\x1b[9mC\x1b[21mD",
         {"ABCD", "", "", "", ""}, 0, 4,
         {{0, 0, U'A', 1, DEFAULTS | TerminalCell::BOLD | TerminalCell::ITALIC | TerminalCell::UNDERLINE |
                              TerminalCell::REVERSE},
          {0, 1, U'B', 1, DEFAULTS},
          {0, 2, U'C', 1, DEFAULTS | TerminalCell::STRIKE},
          {0, 3, U'D', 1, DEFAULTS | TerminalCell::STRIKE | TerminalCell::DOUBLE_UNDERLINE}}},
        {"sixteen colours", "\x1b[31;42mR\x1b[94;103mB\x1b[39;49mD", {"RBD", "", "", "", ""}, 0, 3,
         {{0, 0, U'R', 1, 0, 0xE00000, 0x00E000},
          {0, 1, U'B', 1, 0, 0x4040FF, 0xFFFF40},
          {0, 2, U'D', 1, DEFAULTS}}},
        {"256 colours", "\x1b[38;5;196;48;5;21mX\x1b[38;5;244mY", {"XY", "", "", "", ""}, 0, 2,
         {{0, 0, U'X', 1, 0, 0xFF0000, 0x0000FF},
          {0, 1, U'Y', 1, 0, 0x858585, 0x0000FF}}},
        {"true colour", "\x1b[38;2;1;2;3;48;2;4;5;6mX", {"X", "", "", "", ""}, 0, 1,
         {{0, 0, U'X', 1, 0, 0x010203, 0x040506}}},
        {"wide characters take two cells", "a\xe4\xb8\xad" "b\xf0\x9f\x98\x80", {"a\xe4\xb8\xad" "b\xf0\x9f\x98\x80", "", "", "", ""}, 0, 6,
         {{0, 0, U'a', 1, DEFAULTS},
          {0, 1, U'\u4e2d', 2, DEFAULTS},
          {0, 2, 0, 0, DEFAULTS},
          {0, 3, U'b', 1, DEFAULTS},
          {0, 4, U'\U0001F600', 2, DEFAULTS}}},
        {"a wide character that does not fit wraps", "012345678\xe4\xb8\xad",
         {"012345678", "\xe4\xb8\xad", "", "", ""}, 1, 2},
        {"combining marks stay in their cell", "e\xcc\x81x", {"e\xcc\x81x", "", "", "", ""}, 0, 2},
        {"alternate screen hides the main one", "main\x1b[?1049h\x1b[2J\x1b[Halt", {"alt", "", "", "", ""}, 0, 3},
        {"leaving it restores the main one and its cursor", "main\x1b[?1049h\x1b[2J\x1b[3;3Halt\x1b[?1049l",
         {"main", "", "", "", ""}, 0, 4},
        {"clipboard writes are ignored", "a\x1b]52;c;aGVsbG8=\x07" "b", {"ab", "", "", "", ""}, 0, 2},
        {"sequences of too many arguments keep their first sixteen",
         [] {
             // The first sequence has 21 arguments: twenty 4s and a final 1. The first sixteen
             // underline "U" and the 1 for bold comes too late. In the second, 40 semicolons put
             // the 7 in place 41, so "V" is not reversed, and the empty arguments before it count
             // as resets.
             std::string b = "\x1b[";
             for (int i = 0; i < 20; ++i) b += "4;";
             return b + "1mU\x1b[0m\x1b[" + std::string(40, ';') + "7mV";
         }(),
         {"UV", "", "", "", ""}, 0, 2,
         {{0, 0, U'U', 1, DEFAULTS | TerminalCell::UNDERLINE}, {0, 1, U'V', 1, DEFAULTS}}},
        {"... also after an APC, which libvterm 0.1.4 does not know as a string",
         "\x1b_x\x1b[" + std::string(40, ';') + "4mU", {"xU", "", "", "", ""}, 0, 2},
        {"... also after an escape cancelled by the repeat's", "\x1b\x1b[b[" + std::string(40, ':') + "4mU",
         {"[:::::::::", "::::::::::", "::::::::::", "::::::::::", ":4mU"}, 4, 4},
        {"... also right after a title", "\x1b]2;t\x1b[" + std::string(40, ':') + "4mW", {"W", "", "", "", ""}, 0, 1},
        {"... also after an escape's intermediate", "\x1b&[" + std::string(40, ':') + "4mZ", {"Z", "", "", "", ""}, 0, 1},
        {"a repeat draws the last character again", "ab\x1b[3bc\xe4\xb8\xad\x1b[1b",
         {"abbbbc\xe4\xb8\xad\xe4\xb8\xad", "", "", "", ""}, 0, 8},
        {"a repeat after a mark of no width ends", "\xcc\x81\x1b[3bz", {"z", "", "", "", ""}, 0, 1},
        {"... also after many intermediates", "\xcc\x81\x1b" + std::string(100, ',') + "\r[2;6bz",
         {"z", "", "", "", ""}, 0, 1},
        {"... also right after an escape left open", "\xcc\x81\x1b[\x1b[2;6bz", {"z", "", "", "", ""}, 0, 1},
        {"... also with controls inside it", "\xcc\x81\x1b\r[2\n;6bz", {"\xcc\x81", "z", "", "", ""}, 1, 1},
        {"a repeat before any character draws nothing", "\x1b[5b\x1b[2;4r\x1b[3bq", {"q", "", "", "", ""}, 0, 1},
        {"broken and unknown sequences draw nothing", "a\x1b[999999999999999999m\x1b[?9999hb\x1bP+q\x1b\\c",
         {"abc", "", "", "", ""}, 0, 3},
        {"a C1 control sent as UTF-8 draws nothing, also split between reads", "abc\xc2\x86xyz",
         {"abcxyz", "", "", "", ""}, 0, 6},
        {"... and leaves the cursor on the screen for an erase", "xy\r\xc2\x86\x1b[J", {"", "", "", "", ""}, 0, 0},
        // libvterm would join the two bytes of one around them.
        {"a character broken by a control, a sequence or a DEL is U+FFFD, its bytes one each",
         "x\xc2\r\x86\x1b[J" "y\xc2\x1b[1m\x86\x86" "\xc2\x7f\x9f" "z\xc2\xa9",
         {"\xef\xbf\xbdy\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\xc2\xa9", "", "", "", ""}, 0, 9},
        {"... also by an FF or another first byte", "x\xc2\xff\r\x98\x1b[J" "\xc2\r?\xda\r\x98\x1b[J",
         {"\xef\xbf\xbd", "", "", "", ""}, 0, 1},
        {"... also by a printable character (libvterm reads it with another decoder)", "\xc2\x02#\xad\r\x98\x1b[J",
         {"\xef\xbf\xbd", "", "", "", ""}, 0, 1},
        {"overlong forms, surrogates and the old five-byte forms are U+FFFD", "\xc0\x80\xed\xa0\x80\xf8\x88\x80\x80\x80",
         {[] {
              // Ten bytes give ten replacement characters: 2 from the overlong form, 3 from the
              // surrogate and 5 from the five-byte form. They fill the row exactly, so the cursor
              // is expected at column 9.
              std::string r;
              for (int i = 0; i < 10; ++i) r += "\xef\xbf\xbd";
              return r;
          }(),
          "", "", "", ""},
         0, 9},
        {"... at either end of the range", "\xc2\x80\xc2\x9f\x1b[K\xc2\xa0", {"\xc2\xa0", "", "", "", ""}, 0, 1},
        {"... also after a DCS that a BEL ended, as libvterm ends it", "xy\x1bP\x07\r\xc2\x86\x1b[J",
         {"", "", "", "", ""}, 0, 0},
        {"a title split by controls is still set, and the controls are carried out", "\x1b]2;ab\r\ncd\x07" "x",
         {"", "x", "", "", ""}, 1, 1},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalEmulator t(10, 5);
        // Fed in two pieces split mid-sequence, as reads split them.
        t.feed(std::string_view(c.bytes).substr(0, c.bytes.size() / 2));
        t.feed(std::string_view(c.bytes).substr(c.bytes.size() / 2));
        // Taken after both halves, so state left open at the split, such as half a sequence or
        // half a character, must have been carried over for the screen to match.
        const TerminalSnapshot s = t.snapshot();
        EXPECT_EQ(screen_of(s), c.screen);
        EXPECT_EQ(s.cursor_row, c.cursor_row);
        EXPECT_EQ(s.cursor_col, c.cursor_col);
        for (const CellCheck& k : c.cells) {
            SCOPED_TRACE("cell " + std::to_string(k.row) + "," + std::to_string(k.col));
            const TerminalCell& cell = s.lines[static_cast<size_t>(k.row)]->cells[static_cast<size_t>(k.col)];
            EXPECT_EQ(cell.ch, k.ch);
            EXPECT_EQ(cell.width, k.width);
            // The whole mask is compared, so an attribute that should have been reset fails the
            // check just as a missing one does.
            EXPECT_EQ(cell.attrs, k.attrs);
            // With the default bit set the cell takes its colour from the display's defaults and
            // fg says nothing about the look, so it is compared just for cells with a colour of
            // their own.
            if (!(k.attrs & TerminalCell::DEFAULT_FG)) {
                EXPECT_EQ(cell.fg, k.fg);
            }
            if (!(k.attrs & TerminalCell::DEFAULT_BG)) {
                EXPECT_EQ(cell.bg, k.bg);
            }
        }
    }
}

TEST(TerminalEmulator, AlternateScreenAndModesShowInTheSnapshot) {
    TerminalEmulator t(10, 5);
    // Switches on four things in one feed: the alternate screen (1049), mouse reports with drags
    // (1002, seen as mouse_mode 2), a hidden cursor (25 reset) and a title.
    t.feed("\x1b[?1049h\x1b[?1002h\x1b[?25l\x1b]2;my title\x07");
    TerminalSnapshot s = t.snapshot();
    EXPECT_TRUE(s.alt_screen);
    EXPECT_EQ(s.mouse_mode, 2);
    EXPECT_FALSE(s.cursor_visible);
    EXPECT_EQ(s.title, "my title");
    // Undoes the three modes one by one, which shows that each follows its own switch and that
    // leaving the alternate screen is not what resets the others.
    t.feed("\x1b[?1049l\x1b[?1002l\x1b[?25h");
    s = t.snapshot();
    EXPECT_FALSE(s.alt_screen);
    EXPECT_EQ(s.mouse_mode, 0);
    EXPECT_TRUE(s.cursor_visible);
}

TEST(TerminalEmulator, TitlesAreCheckedAndBounded) {
    // In the third case the control byte, the DEL and the lone lead byte before "(" are dropped.
    // The "(" itself stays, and so does the complete two-byte character at the end.
    const struct {
        const char* name;
        std::string bytes;
        std::string title;
    } cases[] = {
        {"OSC 0", "\x1b]0;zero\x07", "zero"},
        {"OSC 2 ended by ST", "\x1b]2;two\x1b\\", "two"},
        {"controls and broken UTF-8 dropped", "\x1b]2;a\x01\x7f\xc3(b\xc3\xa9\x07", "a(b\xc3\xa9"},
        {"a clipboard write is no title", "\x1b]52;c;aGVsbG8=\x07", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalEmulator t(10, 5);
        t.feed(c.bytes);
        EXPECT_EQ(t.snapshot().title, c.title);
    }
    TerminalEmulator t(10, 5);
    t.feed("\x1b]2;" + std::string(100000, 'x') + "\x07");
    // The limit is in characters while size() counts bytes. The two agree here because the flood
    // is made of one-byte characters.
    EXPECT_LE(t.title().size(), TerminalEmulator::TITLE_MAX_CHARS);
    // A title cut into many reads arrives whole (libvterm 0.1.4 loses a string
    // split across writes).
    const std::string title(200, 't');
    const std::string bytes = "\x1b]2;" + title + "\x1b\\";
    // The 206 bytes go in as 30 pieces, and the last holds one "t" and the two bytes of the
    // terminator. The emulator still has the flood's title at this point, so a lost string would
    // show as the old title and not pass by chance.
    for (size_t at = 0; at < bytes.size(); at += 7) t.feed(bytes.substr(at, 7));
    EXPECT_EQ(t.title(), title);
}

TEST(TerminalEmulator, ScreensTooSmallForLibvtermAreEnlarged) {
    // A one-column libvterm screen crashes on a wide character; a one-row
    // one on a scroll.
    TerminalEmulator t(1, 1);
    // The size asked for is raised and not refused, so a caller must read cols() and rows() back
    // instead of relying on what it passed.
    EXPECT_EQ(t.cols(), TerminalEmulator::MIN_COLS);
    EXPECT_EQ(t.rows(), TerminalEmulator::MIN_ROWS);
    t.feed("\xe4\xb8\xad\xe4\xb8\xad\r\n\xe4\xb8\xad");
    // A resize has to apply the same minimum as the constructor, or the next feed would run on a
    // screen of one cell.
    t.resize(1, 1);
    // Runs what is risky on a tiny screen: wide characters, a scroll region of one row, line
    // feeds, reverse index, scrolling both ways, and inserting and deleting lines. The test asks
    // that it gets through and that the size holds, not what is drawn.
    t.feed("\xf0\x9f\x98\x80\xe4\xb8\xad\x1b[1;1r\n\n\x1bM\x1b[S\x1b[T\x1b[L\x1b[M");
    EXPECT_EQ(t.snapshot().cols, TerminalEmulator::MIN_COLS);
    EXPECT_EQ(t.snapshot().rows, TerminalEmulator::MIN_ROWS);
}

// What a frame shows after a change, when the frame before was taken.
TEST(TerminalEmulator, FramesShowEveryChange) {
    // In the first case the cursor goes to row 0, column 1, and the erase takes the cells up to
    // and including it, so "abc" becomes two blanks and "c". In the last the cursor is still
    // behind "d", so both rows are emptied.
    const struct {
        const char* name;
        std::string before, after;
        std::vector<std::string> screen;
    } cases[] = {
        // libvterm 0.1.4 reports no row for it.
        {"an erase above the cursor on the top row", "abc\r\nd", "\x1b[1;2H\x1b[1J", {"  c", "d", ""}},
        {"... with the cursor at its start", "C\r\nd", "\x08\x1b[H\x1b[1J", {"", "d", ""}},
        {"an erase above lower down", "abc\r\nd", "\x1b[1J", {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalEmulator t(10, 3);
        t.feed(c.before);
        // The result is dropped on purpose. Taking it makes the next snapshot the second one,
        // which may reuse rows it believes unchanged, and that is where a missed change would
        // show.
        t.snapshot();
        t.feed(c.after);
        EXPECT_EQ(screen_of(t.snapshot()), c.screen);
    }
}

TEST(TerminalEmulator, RowsThatDidNotChangeAreShared) {
    TerminalEmulator t(10, 5);
    t.feed("a\r\nb");
    const TerminalSnapshot one = t.snapshot();
    t.feed("c");
    const TerminalSnapshot two = t.snapshot();
    // Compares the row pointers, not the text. Row 0 was not touched between the frames, so both
    // must point to the same row, while row 1 got a "c" and needs a new one so that the older
    // snapshot keeps its "b".
    EXPECT_EQ(one.lines[0], two.lines[0]);
    EXPECT_NE(one.lines[1], two.lines[1]);
    EXPECT_EQ(two.lines[1]->text(), "bc");
}

// ---------------------------------------------------------------------------
// Resizes: whatever the program sent before, the screen keeps its lines (rows
// that no longer fit below the cursor are cut, those above it go to the
// scrollback), the cursor stays on its line, and what comes next is drawn on
// the new screen. Most cases once crashed (libvterm 0.1.4 or the emulator)
// or showed the wrong screen; the others pin what a resize keeps.
// ---------------------------------------------------------------------------

TEST(TerminalEmulator, ResizesKeepTheScreenWhateverCameBefore) {
    // In the first case the cursor is on the last of 5 rows and 2 rows remain, so "1" to "3" go to
    // the scrollback and "x" is drawn behind "5". In the second the cursor is on the top row, so
    // the rows below are cut and nothing reaches the scrollback.
    const struct {
        const char* name;
        int cols, rows;
        std::string before;
        int to_cols, to_rows;
        std::string after;
        std::vector<std::string> screen;
        int cursor_row, cursor_col;
        std::vector<std::string> scrollback = {};
        std::string title = "";
    } cases[] = {
        {"rows above the cursor go to the scrollback", 10, 5, "1\r\n2\r\n3\r\n4\r\n5", 12, 2, "x",
         {"4", "5x"}, 1, 2, {"1", "2", "3"}},
        {"rows below the cursor that do not fit are cut, its line stays", 10, 5, "top\x1b[5;1Hbottom\x1b[1;4H", 10,
         2, "x", {"topx", ""}, 0, 4},
        {"... also when the cursor stands in the middle", 10, 6, "1\r\n2\r\n3\r\n4\r\n5\r\n6\x1b[3;2H", 10, 2, "x",
         {"3x", "4"}, 0, 2, {"1", "2"}},
        {"a grown screen keeps its rows", 10, 2, "C\r\nd", 12, 70, "e",
         [] {
             // The cursor was behind "d" in row 1 and stays there, so the new "e" makes "de". The
             // 68 rows below are new and empty.
             std::vector<std::string> rows(70);
             rows[0] = "C";
             rows[1] = "de";
             return rows;
         }(),
         1, 2},
        {"a scroll region that no longer fits is the whole screen again", 10, 8, "\x1b[6;8r\x1b[8;1Ha", 10, 3,
         "\n\nb", {"a", "", " b"}, 2, 2, std::vector<std::string>(7, "")},
        {"... and so are left and right margins", 20, 5, "\x1b[?69h\x1b[15;20s\x1b[5;1Ha", 10, 5, "\n\nb",
         {"", "", "a", "", " b"}, 4, 2, {"", ""}},
        {"a cursor saved before the screen shrank comes back on it", 80, 24, "\x1b[24;80Hz\x1b" "7\x1b[H", 10, 3,
         "\x1b" "8\x1b[1J" "q", {"", "", "         q"}, 2, 9},
        {"... also on leaving the alternate screen", 80, 24, "\x1b[24;80Hz\x1b[?1049h", 10, 3, "\x1b[?1049l\x1b[1J",
         {"", "", ""}, 2, 9},
        {"a string open across the resize is read as libvterm reads it", 10, 3, "xy\x1b]2;", 12, 3,
         "\r\xc2\x86\x1b[J", {"", "", ""}, 0, 0},
        {"... and its title still arrives", 10, 3, "x\x1b]2;ti", 12, 3, "tle\x07y", {"xy", "", ""}, 0, 2, {}, "title"},
        {"a sequence with an intermediate open across the resize", 10, 3, "xy\x1b[6/", 12, 3,
         "\r\xc2\x86\x1b[J", {"\xef\xbf\xbd", "", ""}, 0, 1},
        {"an escape open across the resize", 10, 3, "xy\x1b", 12, 3, "[2J", {"", "", ""}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sb = std::make_shared<TerminalScrollback>(100);
        TerminalEmulator t(c.cols, c.rows, sb);
        t.feed(c.before);
        // Makes a frame of the old size exist before the resize, so the final snapshot also shows
        // whether rows from that frame are wrongly kept.
        t.snapshot();
        t.resize(c.to_cols, c.to_rows);
        // Fed after the resize, so it proves more than the picture: the cursor, margins and any
        // sequence left open in the first part must work on the new size.
        t.feed(c.after);
        const TerminalSnapshot s = t.snapshot();
        EXPECT_EQ(s.cols, c.to_cols);
        EXPECT_EQ(s.rows, c.to_rows);
        EXPECT_EQ(screen_of(s), c.screen);
        EXPECT_EQ(s.cursor_row, c.cursor_row);
        EXPECT_EQ(s.cursor_col, c.cursor_col);
        std::vector<std::string> kept;
        // The range runs from the oldest row kept up to, but not including, end_number, so it
        // covers all that is held.
        for (const TerminalRow& r : sb->rows(sb->first_number(), sb->end_number())) kept.push_back(r.text());
        // Empty rows count as well. In the scroll region case, going from 8 rows to 3 pushes out 5
        // empty ones and the two line feeds push out 2 more, which makes the 7 expected.
        EXPECT_EQ(kept, c.scrollback);
        EXPECT_EQ(s.title, c.title);
    }
}

// ---------------------------------------------------------------------------
// What goes back to the program
// ---------------------------------------------------------------------------

struct Sent {
    // Collects across calls, since one action may reach the callback in several parts.
    std::string bytes;
    // The callback keeps a pointer to this object, so it must stay where it is while the emulator
    // can still send. The bytes are copied out of the view during the call, so nothing depends on
    // how long the view lives.
    void attach(TerminalEmulator& t) {
        t.set_output([this](std::string_view b) { bytes.append(b); });
    }
};

TEST(TerminalEmulator, AnswersQueries) {
    // The cursor answer counts from 1: after "ab" and a line break it stands in row 1, column 0,
    // which is reported as 2;1. For the clipboard read the empty answer is the point, since a
    // reply would hand the clipboard to the program.
    const struct {
        const char* name;
        std::string query;
        std::string answer;
    } cases[] = {
        {"cursor position", "ab\r\n\x1b[6n", "\x1b[2;1R"},
        {"status", "\x1b[5n", "\x1b[0n"},
        {"primary device attributes", "\x1b[c", "\x1b[?1;2c"},
        {"clipboard read is not answered", "\x1b]52;c;?\x07", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalEmulator t(10, 5);
        Sent sent;
        sent.attach(t);
        t.feed(c.query);
        EXPECT_EQ(shown(sent.bytes), shown(c.answer));
    }
}

TEST(TerminalEmulator, KeysInBothCursorKeyModes) {
    // Either a named key or a character, and is_key tells which call it goes to. The number fn has
    // a meaning for function keys alone.
    struct Press {
        bool is_key;
        TerminalKey key;
        char32_t ch;
        int mods;
        int fn;
    };
    auto K = [](TerminalKey k, int mods = MOD_NONE, int fn = 0) { return Press{true, k, 0, mods, fn}; };
    // The key given here just fills the field. With is_key false the loop calls character() and
    // does not read it.
    auto C = [](char32_t c, int mods = MOD_NONE) { return Press{false, TerminalKey::enter, c, mods, 0}; };
    // Ctrl with a letter sends the letter's code less 0x60, so "c" (0x63) becomes 0x03, and Alt
    // puts an ESC in front. Unmodified arrows, home and end change with the mode, but Ctrl+Up has
    // the same form in both. The zero byte of Ctrl+Space is built with a length, because a plain
    // literal would end before it.
    const struct {
        const char* name;
        Press press;
        std::string normal;
        std::string application;  // after ESC [ ? 1 h
    } cases[] = {
        {"up", K(TerminalKey::up), "\x1b[A", "\x1bOA"},
        {"down", K(TerminalKey::down), "\x1b[B", "\x1bOB"},
        {"right", K(TerminalKey::right), "\x1b[C", "\x1bOC"},
        {"left", K(TerminalKey::left), "\x1b[D", "\x1bOD"},
        {"home", K(TerminalKey::home), "\x1b[H", "\x1bOH"},
        {"end", K(TerminalKey::end), "\x1b[F", "\x1bOF"},
        {"ctrl+up", K(TerminalKey::up, MOD_CTRL), "\x1b[1;5A", "\x1b[1;5A"},
        {"page up", K(TerminalKey::page_up), "\x1b[5~", "\x1b[5~"},
        {"delete", K(TerminalKey::del), "\x1b[3~", "\x1b[3~"},
        {"F1", K(TerminalKey::function, MOD_NONE, 1), "\x1bOP", "\x1bOP"},
        {"F4", K(TerminalKey::function, MOD_NONE, 4), "\x1bOS", "\x1bOS"},
        {"F5", K(TerminalKey::function, MOD_NONE, 5), "\x1b[15~", "\x1b[15~"},
        {"F12", K(TerminalKey::function, MOD_NONE, 12), "\x1b[24~", "\x1b[24~"},
        {"enter", K(TerminalKey::enter), "\r", "\r"},
        {"tab", K(TerminalKey::tab), "\t", "\t"},
        {"shift+tab", K(TerminalKey::tab, MOD_SHIFT), "\x1b[Z", "\x1b[Z"},
        {"escape", K(TerminalKey::escape), "\x1b", "\x1b"},
        {"backspace", K(TerminalKey::backspace), "\x7f", "\x7f"},
        {"ctrl+c", C(U'c', MOD_CTRL), "\x03", "\x03"},
        {"ctrl+z", C(U'z', MOD_CTRL), "\x1a", "\x1a"},
        {"ctrl+h", C(U'h', MOD_CTRL), "\x08", "\x08"},
        {"ctrl+u", C(U'u', MOD_CTRL), "\x15", "\x15"},
        {"ctrl+y", C(U'y', MOD_CTRL), "\x19", "\x19"},
        {"ctrl+[", C(U'[', MOD_CTRL), "\x1b", "\x1b"},
        {"ctrl+space", C(U' ', MOD_CTRL), std::string(1, '\0'), std::string(1, '\0')},
        {"alt+x", C(U'x', MOD_ALT), "\x1bx", "\x1bx"},
        {"alt+ctrl+c", C(U'c', MOD_ALT | MOD_CTRL), "\x1b\x03", "\x1b\x03"},
        {"a letter", C(U'q'), "q", "q"},
        {"a character beyond ASCII", C(U'\u00e9'), "\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool application : {false, true}) {
            TerminalEmulator t(10, 5);
            Sent sent;
            sent.attach(t);
            // The mode has to be set before the press, as the bytes are chosen when the key is
            // sent.
            if (application) t.feed("\x1b[?1h");
            if (c.press.is_key) t.key(c.press.key, c.press.mods, c.press.fn);
            else t.character(c.press.ch, c.press.mods);
            EXPECT_EQ(shown(sent.bytes), shown(application ? c.application : c.normal));
        }
    }
}

TEST(TerminalEmulator, PastesAreBracketedWhenAskedAndCannotEndEarly) {
    TerminalEmulator t(10, 5);
    Sent sent;
    sent.attach(t);
    // Line breaks go out as the CR that the enter key sends. CR LF must give one CR and not two,
    // or each pasted line would be followed by an empty one.
    t.paste("ls\nrm\r\nx");
    EXPECT_EQ(shown(sent.bytes), shown("ls\rrm\rx"));
    // Without this the second check would also see the bytes of the first paste.
    sent.bytes.clear();
    t.feed("\x1b[?2004h");
    t.paste("a\x1b[201~b");
    // The ESC inside the pasted text is removed, so its end marker arrives as the plain text
    // "[201~". The one real end marker is the one that paste adds after the text.
    EXPECT_EQ(shown(sent.bytes), shown("\x1b[200~a[201~b\x1b[201~"));
}

TEST(TerminalEmulator, MouseIsReportedOnlyInTheModesAsked) {
    // Reports give the column first and count from 1, so row 2, column 3 becomes 4;3. In SGR form
    // "M" is the press and "m" the release. The old form adds 32 to each value: button 0 is a
    // blank, column 4 is "$" and row 3 is "#", and a release is sent as button 3, again "#".
    const struct {
        const char* name;
        std::string modes;
        std::string report;  // press of the left button at row 2, column 3, then its release
    } cases[] = {
        {"no mode", "", ""},
        {"clicks, SGR encoding", "\x1b[?1000h\x1b[?1006h", "\x1b[<0;4;3M\x1b[<0;4;3m"},
        {"drags, SGR encoding", "\x1b[?1002h\x1b[?1006h", "\x1b[<0;4;3M\x1b[<0;4;3m"},
        {"clicks, old encoding", "\x1b[?1000h", "\x1b[M $#\x1b[M#$#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalEmulator t(10, 5);
        Sent sent;
        sent.attach(t);
        t.feed(c.modes);
        // The buttons carry no position, so the pointer has to be placed first. The move itself
        // must send nothing, even in the drag mode, because no button is down yet.
        t.mouse_move(2, 3);
        t.mouse_button(1, true);
        t.mouse_button(1, false);
        EXPECT_EQ(shown(sent.bytes), shown(c.report));
    }
}

// ---------------------------------------------------------------------------
// Scrolled-off lines
// ---------------------------------------------------------------------------

TEST(TerminalEmulator, LinesScrolledOffKeepTheirTextAndLook) {
    auto sb = std::make_shared<TerminalScrollback>(100);
    TerminalEmulator t(10, 3, sb);
    t.feed("\x1b[31mred\x1b[0m\r\n\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\r\nthree\r\nfour\r\nfive");
    // Five lines on three rows push two off the top. The last line has no line break after it, so
    // no third row follows.
    ASSERT_EQ(sb->size(), 2u);
    EXPECT_EQ(sb->text(sb->first_number(), sb->end_number()), "red\n\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81");
    const std::vector<TerminalRow> rows = sb->rows(0, 2);
    ASSERT_EQ(rows.size(), 2u);
    // The same red as in the table of sixteen colours, so a row keeps its look when it moves from
    // the screen to the scrollback.
    EXPECT_EQ(rows[0].cells[0].fg, 0xE00000u);
    EXPECT_FALSE(rows[0].cells[0].attrs & TerminalCell::DEFAULT_FG);
    EXPECT_EQ(rows[1].cells[0].width, 2);
    EXPECT_EQ(rows[1].cells[1].width, 0);
    // The first wide character covers cells 0 and 1, so the second one starts in cell 2.
    EXPECT_EQ(rows[1].cells[2].ch, U'\u6587');
    EXPECT_EQ(screen_of(t.snapshot()), (std::vector<std::string>{"three", "four", "five"}));
}

TEST(TerminalEmulator, AlternateScreenScrollsNothingOff) {
    auto sb = std::make_shared<TerminalScrollback>(100);
    TerminalEmulator t(10, 3, sb);
    t.feed("\x1b[?1049h");
    // On three rows the first two line feeds move the cursor and the other 18 scroll. On the main
    // screen those 18 would reach the scrollback; here none may.
    for (int i = 0; i < 20; ++i) t.feed("line\r\n");
    EXPECT_EQ(sb->size(), 0u);
}

TEST(TerminalEmulator, ScrollbackStaysWithinItsLength) {
    auto sb = std::make_shared<TerminalScrollback>(1000);
    TerminalEmulator t(20, 5, sb);
    std::string bytes;
    // Each line ends with a break, so at the end the cursor is on an empty row and the screen
    // shows 4996 to 4999 above it. That leaves 4995 as the newest row pushed off, and with 1000
    // kept the oldest is 3996.
    for (int i = 0; i < 5000; ++i) bytes += std::to_string(i) + "\r\n";
    t.feed(bytes);
    EXPECT_EQ(sb->size(), 1000u);
    // The newest scrolled-off line is the one just above the screen.
    const uint64_t end = sb->end_number();
    EXPECT_EQ(sb->text(end - 1, end), "4995");
    EXPECT_EQ(sb->text(sb->first_number(), sb->first_number() + 1), "3996");
}

// Floods of plain lines skip libvterm's scrolling; what the screen and the
// scrollback hold afterwards must be what line-by-line feeding gives, also
// where the skip must not happen (colours, regions, other screens, other
// character sets, long lines, a cursor elsewhere).
TEST(TerminalEmulator, FloodsOfPlainLinesEndAsLineByLineFeeding) {
    // Every line made here ends in CR LF, so each block of lines leaves the cursor at the start of
    // a row and blocks can be joined freely.
    auto lines = [](int n, auto make) {
        std::string out;
        for (int i = 0; i < n; ++i) out += make(i) + "\r\n";
        return out;
    };
    auto number = [](int i) { return std::to_string(i + 1); };
    auto mixed = [](int i) {
        static const char* const pieces[] = {"", "  lead", "trail   ", "exactly twenty chars", "x", "a b  c"};
        return std::string(pieces[i % 6]) + (i % 7 == 0 ? "" : std::to_string(i));
    };
    // Several cases change state half-way, such as a colour reset or a return from the alternate
    // screen, so a fast path that misjudges when it may start or must stop gives a different
    // result.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"numbers", lines(300, number)},
        {"mixed widths and blanks", lines(300, mixed)},
        {"a coloured pen, reset half-way", "\x1b[31;44m" + lines(100, number) + "\x1b[0m" + lines(100, number)},
        {"a screen full of colour first", "\x1b[42mgreen\r\n\x1b[7mrev\x1b[0m\r\n\xe4\xb8\xad\r\n" + lines(200, number)},
        {"a scroll region", "\x1b[2;4r\x1b[4;1H" + lines(200, number)},
        {"the alternate screen", "\x1b[?1049h" + lines(200, number) + "\x1b[?1049l" + lines(50, number)},
        {"line drawing characters", "\x1b(0" + lines(100, mixed) + "\x1b(B" + lines(100, mixed)},
        {"line drawing characters after lines of digits", "\x1b(0" + lines(50, number) + lines(50, mixed)},
        {"line drawing shifted in", "\x1b)0\x0e" + lines(50, number) + lines(50, mixed) + "\x0f" + lines(50, mixed)},
        {"lines wider than the screen", lines(200, [](int i) { return std::string(static_cast<size_t>(i % 30), 'w'); })},
        {"insert mode", "abc\x1b[4h" + lines(100, number)},
        {"no autowrap", "\x1b[?7l" + lines(100, [](int i) { return std::string(static_cast<size_t>(i % 25), 'n'); })},
        {"the cursor elsewhere", "\x1b[2;5Habc" + lines(100, number)},
        {"tabs", lines(100, [](int i) { return "a\tb" + std::to_string(i); })},
        {"lines inside an open sequence", "x\r\n\x1b[" + lines(100, number) + "m" + lines(100, number)},
        {"bare line feeds", std::string(300, 'x') + "\n\n" + lines(100, number)},
    };
    for (const auto& c : cases) {
        // Fed whole, in large pieces and in small ones. Pieces of 997 and 64 cut through lines and
        // sequences at places that have nothing to do with line ends.
        for (size_t piece : {c.bytes.size(), size_t{997}, size_t{64}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // Both lengths are far above what any case scrolls off, so no row is evicted and the
            // comparison can start at row 0.
            auto slow_sb = std::make_shared<TerminalScrollback>(10000);
            auto fast_sb = std::make_shared<TerminalScrollback>(10000);
            TerminalEmulator slow(20, 5, slow_sb), fast(20, 5, fast_sb);
            // One line at a time never takes the short way.
            size_t from = 0;
            while (from < c.bytes.size()) {
                const size_t end = c.bytes.find('\n', from);
                // Cuts just after each line feed. If none is left the rest goes as one piece, so
                // from reaches the end and the loop stops.
                const size_t to = end == std::string::npos ? c.bytes.size() : end + 1;
                slow.feed(std::string_view(c.bytes).substr(from, to - from));
                from = to;
            }
            for (size_t at = 0; at < c.bytes.size(); at += piece) fast.feed(std::string_view(c.bytes).substr(at, piece));
            // Confirms that the reference was made the ordinary way. If it took the short way too,
            // both sides could agree on the same mistake.
            EXPECT_EQ(slow.lines_passed(), 0u);
            if (piece > 64 && std::string_view(c.name) == "numbers") {
                // Equal results alone would also come from a fast path that is never taken, so the
                // plain case must show that it ran. Its 1392 bytes go in as one piece, or as
                // pieces of 997 and 395, where fewer lines can be passed over. With pieces of 64
                // just the result is checked.
                EXPECT_GT(fast.lines_passed(), piece == c.bytes.size() ? 250u : 100u);
            }
            const TerminalSnapshot a = slow.snapshot(), b = fast.snapshot();
            // The packed form holds characters, widths, colours and attributes, so one comparison
            // covers the whole look of a row. Default blanks at its end are dropped by packing and
            // so make no difference.
            for (int r = 0; r < 5; ++r)
                EXPECT_EQ(shown(TerminalScrollback::pack(*a.lines[static_cast<size_t>(r)])),
                          shown(TerminalScrollback::pack(*b.lines[static_cast<size_t>(r)])))
                    << "row " << r;
            EXPECT_EQ(a.cursor_row, b.cursor_row);
            EXPECT_EQ(a.cursor_col, b.cursor_col);
            // Must stop the test on a mismatch, because the loop below uses the same index for
            // both lists of rows.
            ASSERT_EQ(slow_sb->size(), fast_sb->size());
            const auto ra = slow_sb->rows(0, slow_sb->end_number()), rb = fast_sb->rows(0, fast_sb->end_number());
            for (size_t i = 0; i < ra.size(); ++i)
                ASSERT_EQ(shown(TerminalScrollback::pack(ra[i])), shown(TerminalScrollback::pack(rb[i]))) << "line " << i;
        }
    }
}

TEST(TerminalScrollback, PackedRowsComeBackAsTheyWere) {
    TerminalRow row;
    TerminalCell a;
    a.ch = U'x';
    // Mixes a colour of its own for the text with the default background, so the two default bits
    // have to be kept apart in the packed form.
    a.attrs = TerminalCell::BOLD | TerminalCell::DEFAULT_BG;
    a.fg = 0x123456;
    TerminalCell wide;
    wide.ch = U'\U0001F600';
    wide.width = 2;
    // The second cell of the wide character. It has no character of its own, but it must come
    // back, or the cells after it would move one column to the left.
    TerminalCell half;
    half.width = 0;
    TerminalCell blank_on_red;
    // Leaves out the bit for the default background, which makes the red count. A blank with a
    // colour is visible and must not be trimmed as an empty one.
    blank_on_red.attrs = TerminalCell::DEFAULT_FG;
    blank_on_red.bg = 0xFF0000;
    TerminalCell blank;
    row.cells = {a, wide, half, blank_on_red, blank, blank};
    const TerminalRow back = TerminalScrollback::unpack(TerminalScrollback::pack(row));
    // Of the six cells the last two are default blanks and go. The trim stops at the red blank,
    // which leaves four.
    ASSERT_EQ(back.cells.size(), 4u);  // trailing default blanks dropped
    EXPECT_EQ(back.cells[0].ch, U'x');
    EXPECT_EQ(back.cells[0].fg, 0x123456u);
    EXPECT_EQ(back.cells[0].attrs, a.attrs);
    EXPECT_EQ(back.cells[1].width, 2);
    EXPECT_EQ(back.cells[2].width, 0);
    EXPECT_EQ(back.cells[3].bg, 0xFF0000u);
    // Garbage unpacks to something, never past its end.
    for (const std::string& junk : {std::string("\x01\x02"), std::string("\x03"), std::string("\x02\x02\xff\xfe"),
                                   std::string("\xf0\x9f")})
        (void)TerminalScrollback::unpack(junk);
}

}  // namespace
