// What a full terminal's session log keeps of the stream: the main screen's
// bytes as they came, nothing drawn on the alternate screen, whatever way
// the peer splits, nests or breaks its sequences.
#include <gtest/gtest.h>

#include <string>

#include "core/alternate_screen_filter.h"
#include "core/session_log_text.h"

namespace {

// Runs terminal output through AlternateScreenFilter and checks which bytes survive. One helper
// returns those bytes as they are, the other passes them on to SessionLogText and joins the
// resulting lines, so the table can state plain text without the escape sequences the filter
// keeps. Each call builds a new filter, so no screen state carries over between cases. The last
// test holds its own filter because it also asks for the state.
std::string filtered(const std::string& in, size_t piece = 0) {
    AlternateScreenFilter f;
    std::string out;
    if (piece == 0) {
        f.feed(in, out);
    } else {
        // One filter sees all the pieces, so it must remember a sequence cut in two. Seven bytes
        // in pieces of 3 arrive as 3, 3 and 1, since substr stops at the end.
        for (size_t i = 0; i < in.size(); i += piece) f.feed(std::string_view(in).substr(i, piece), out);
    }
    return out;
}

// The lines the log then writes.
std::string logged(const std::string& in) {
    SessionLogText text;
    std::vector<SessionLogText::Line> lines;
    text.feed(filtered(in), 0, lines);
    text.finish(lines);
    std::string out;
    for (const auto& l : lines) out += l.text + "\n";
    return out;
}

TEST(AlternateScreenFilter, KeepsTheMainScreenAndDropsTheAlternateOne) {
    // In "among other modes", ?25;1049h hides the text, ?1l does not bring it back because it
    // names no screen mode, and ?1049;25l does. Literals such as "\x18" "49h" are split because a
    // hex escape would otherwise swallow the digits after it.
    const struct {
        const char* name;
        std::string in;
        std::string log;
    } cases[] = {
        {"plain text", "$ ls\r\na b\r\n", "$ ls\na b\n"},
        {"vim on 1049", "$ vim x\r\n\x1b[?1049h\x1b[H\x1b[2J~\r\n~ \"x\" 0L\x1b[?1049l$ next\r\n",
         "$ vim x\n$ next\n"},
        {"47 and 1047 too", "a\x1b[?47hHIDDEN\x1b[?47lb\x1b[?1047hHIDDEN\x1b[?1047lc\n", "abc\n"},
        {"among other modes", "a\x1b[?25;1049hHIDDEN\x1b[?1l\x1b[?1049;25lb\n", "ab\n"},
        {"ANSI mode 1049 is no switch", "a\x1b[1049hSHOWN\n", "aSHOWN\n"},
        {"other private modes", "a\x1b[?2004hb\x1b[?1hc\n", "abc\n"},
        {"a title is no switch", "a\x1b]2;[?1049h\x07SHOWN\n", "aSHOWN\n"},
        {"an escape ends a title", "a\x1b]2;t\x1b[?1049h\x07HIDDEN\x1b[?1049lb\n", "ab\n"},
        {"OSC ended by ST", "a\x1b]0;t\x1b\\\x1b[?1049hHIDDEN\x1b[?1049lb\n", "ab\n"},
        {"DCS then a switch", "a\x1bPq#1\x1b\\\x1b[?1049hHIDDEN\x1b[?1049lb\n", "ab\n"},
        {"cancelled switch", "a\x1b[?10\x18" "49hSHOWN\n", "a49hSHOWN\n"},
        {"escape restarts a switch", "a\x1b[?12\x1b[?1049hHIDDEN\x1b[?1049lb\n", "ab\n"},
        {"full reset leaves it", "a\x1b[?1049hHIDDEN\x1b" "cb\n", "ab\n"},
        {"huge numbers", "a\x1b[?99999999999999999999hb\x1b[?1049hHIDDEN\x1b[?1049lc\n", "abc\n"},
        {"charset designation", "a\x1b(Bb\x1b[?1049hHIDDEN\x1b[?1049lc\n", "abc\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(logged(c.in), c.log) << c.name;
}

TEST(AlternateScreenFilter, PiecesOfAnySizeGiveTheSameBytes) {
    const std::string in =
        "$ top\r\n\x1b[?1049h\x1b[H top - 10:00 \x1b]0;top\x07 Tasks\x1b[?1049l$ \x1b[31mred\x1b[0m\r\n";
    const std::string whole = filtered(in);
    // The switch to the alternate screen is kept, but the one back is dropped with everything
    // between them, the title included. Colour sequences on the main screen stay.
    EXPECT_EQ(whole, "$ top\r\n\x1b[?1049h$ \x1b[31mred\x1b[0m\r\n");
    for (size_t piece : {1, 2, 3, 7}) EXPECT_EQ(filtered(in, piece), whole) << piece;
}

TEST(AlternateScreenFilter, AStringWithoutEndStopsHidingNothing) {
    // An OSC that never ends is given up after its bound: a switch after it counts.
    std::string in = "a\x1b]2;" + std::string(AlternateScreenFilter::MAX_STRING_BYTES + 10, 'x');
    in += "\x1b[?1049hHIDDEN";
    AlternateScreenFilter f;
    std::string out;
    f.feed(in, out);
    // The input has no switch back, so the filter must end on the alternate screen.
    EXPECT_TRUE(f.on_alternate());
    EXPECT_EQ(out.find("HIDDEN"), std::string::npos);
}

}  // namespace
