// The terminal buffer, as tables: the carriage-return and prompt rules as
// appended chunks meet them, the bounded ring of lines. The rules on their own
// are in test_terminal_text.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/terminal_buffer.h"

namespace {

// Feeds chunks of bytes to a TerminalBuffer through append and compares what it then holds: the
// joined text, single lines, the number of the oldest line, the prompt that append returns, and
// the memory in use. Small rules run as tables with a new buffer for each case, so no state
// carries over between cases. Eviction and memory are checked with long runs, where the expected
// figures follow from the number of lines sent. The line still open at the end counts as a line,
// even when it is empty, and the expected counts include it.
std::vector<std::string> lines_of(const TerminalBuffer& b) {
    std::vector<std::string> out;
    for (size_t i = 0; i < b.line_count(); ++i) out.emplace_back(b.line(i));
    return out;
}

// ---------------------------------------------------------------------------
// Carriage returns
// ---------------------------------------------------------------------------

TEST(TerminalBuffer, CarriageReturnsFollowOneRule) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string text;
    };
    // A CR adds no break of its own; the LF does. In the split case the first chunk ends on the
    // CR, so the buffer must not settle its meaning before the next chunk arrives with the LF.
    const std::vector<Case> cases = {
        {"CR LF is one break", {"one\r\ntwo\r\n"}, "one\ntwo\n"},
        {"CR LF split across chunks", {"one\r", "\ntwo"}, "one\ntwo"},
        {"a lone CR is dropped", {"10%\r20%\r"}, "10%20%"},
        {"CR CR LF", {"a\r\r\nb"}, "a\nb"},
        {"LF alone", {"a\n\nb"}, "a\n\nb"},
    };
    for (const Case& c : cases) {
        TerminalBuffer b;
        // Each chunk is its own append call, because joining them first would hide mistakes in
        // what the buffer carries from one call to the next.
        for (const std::string& ch : c.chunks) b.append(ch);
        EXPECT_EQ(b.text(), c.text) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Prompt
// ---------------------------------------------------------------------------

TEST(TerminalBuffer, EachChunkReportsThePromptItShows) {
    struct Case {
        const char* name;
        std::string chunk;
        std::optional<std::string> prompt;
    };
    // A prompt needs "$ " or "# " to survive the trim of the last line. "$ " shrinks to "$" and
    // yields nothing, while "[$ box]$ " shrinks to "[$ box]$", which still has a dollar and blank
    // inside.
    const std::vector<Case> cases = {
        // The trim takes the blank after a trailing "$" first.
        {"bare dollar prompt", "ls\nfile\n$ ", std::nullopt},
        {"user prompt ending in dollar", "user@host:~$ ", std::nullopt},
        {"dollar blank inside", "out\n[$ box]$ ", "[$ box]$"},
        {"root prompt with a command", "root@h:/# ls", "root@h:/# ls"},
        {"only the last line counts", "a$ b\nplain", std::nullopt},
        {"carriage returns go before the rule", "x\r\n[$ box]$ \r", "[$ box]$"},
        {"trailing blank lines are trimmed", "[# a]# \n\n  \n", "[# a]#"},
        {"non-breaking space is trimmed too", "\xC2\xA0[$ x]$\xC2\xA0", "[$ x]$"},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        TerminalBuffer b;
        EXPECT_EQ(b.append(c.chunk), c.prompt) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The ring
// ---------------------------------------------------------------------------

TEST(TerminalBuffer, KeepsTheNewestLinesUpToItsLimit) {
    struct Case {
        const char* name;
        size_t max_lines;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        uint64_t first_number;
    };
    // first_number equals the count of lines evicted so far. "a\nb\nc\n" makes four lines, the
    // last one open and empty, so a limit of 3 drops "a" and the oldest line left is number 1.
    const std::vector<Case> cases = {
        {"empty buffer has one open line", 3, {}, {""}, 0},
        {"under the limit", 3, {"a\nb"}, {"a", "b"}, 0},
        {"the open line counts", 3, {"a\nb\nc\n"}, {"b", "c", ""}, 1},
        {"many lines in one chunk", 3, {"1\n2\n3\n4\n5\n6"}, {"4", "5", "6"}, 3},
        {"open line grows across chunks", 2, {"ab", "cd\nef", "gh"}, {"abcd", "efgh"}, 0},
        {"limit of one keeps the open line", 1, {"x\ny\nz"}, {"z"}, 2},
    };
    for (const Case& c : cases) {
        TerminalBuffer b(c.max_lines);
        for (const std::string& ch : c.chunks) b.append(ch);
        EXPECT_EQ(lines_of(b), c.lines) << c.name;
        EXPECT_EQ(b.first_number(), c.first_number) << c.name;
    }
}

TEST(TerminalBuffer, EvictionAcrossBlocksKeepsEveryLineIntact) {
    TerminalBuffer b(1000);
    for (int i = 0; i < 50000; ++i)
        b.append("line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x') +
                 "\n");
    ASSERT_EQ(b.line_count(), 1000u);
    EXPECT_EQ(b.first_number(), 49001u);
    // The bound k + 1 leaves out the open line, which has no text and is checked after the loop.
    for (size_t k = 0; k + 1 < b.line_count(); ++k) {
        const int i = 49001 + static_cast<int>(k);
        ASSERT_EQ(b.line(k), "line " + std::to_string(i) + " " +
                                 std::string(static_cast<size_t>(i % 97), 'x'))
            << k;
    }
    EXPECT_EQ(b.line(999), "");
    // Bounded: more output does not hold more memory.
    const size_t held = b.memory_bytes();
    // The second flood is as long as the first, so memory that grew with the output would about
    // double. The quarter allowed below covers blocks that happen to be filled differently.
    for (int i = 0; i < 50000; ++i) b.append("line " + std::string(static_cast<size_t>(i % 97), 'y') + "\n");
    EXPECT_LE(b.memory_bytes(), held + held / 4);
}

// A peer that sends only line feeds (yes ''), CR floods, one endless line or
// a mixture holds no more memory than the line limit allows, however much it
// sends: past the limit the figure stops growing, stays under a bound per kept
// line and never exceeds memory_limit.
TEST(TerminalBuffer, MemoryIsBoundedByTheLineLimitWhateverTheBytes) {
    std::string noise;  // printable text that does not compress
    // A fixed start value gives the same bytes on every run. The sum 33 + x % 94 stays within 33
    // to 126, so the noise holds no line feed, carriage return or blank that would break up the
    // endless line.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    while (noise.size() < (1u << 20)) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        noise += static_cast<char>(33 + x % 94);
    }
    std::string crlf, mixed;
    for (int i = 0; i < 2048; ++i) crlf += "\r\n";
    // Each round gives 0 to 6 line feeds, a CR CR LF and 0 to 4 bytes of noise. Every fiftieth
    // round adds a run of 20000 bytes, so very short and very long lines share the same blocks.
    for (size_t i = 0; i < 300; ++i)
        mixed += std::string(i % 7, '\n') + "\r\r\n" + noise.substr(i * 37, i % 5) +
                 (i % 50 == 0 ? noise.substr(i, 20000) : std::string());
    struct Case {
        const char* name;
        std::string chunk;  // appended over and over
        size_t line_bytes;  // the most a kept line may cost
    };
    const size_t long_line = 2 * TerminalBuffer::MAX_LINE_BYTES + 8;
    const std::vector<Case> cases = {
        {"only line feeds", std::string(4096, '\n'), 8},
        {"CR LF", crlf, 8},
        {"CR flood", std::string(4096, '\r'), 8},
        {"CR flood with a line feed now and then", std::string(4000, '\r') + "\n", 8},
        {"one endless line that does not compress", noise, long_line},
        {"a mixture", mixed, long_line},
    };
    for (const size_t max_lines : {size_t(1), size_t(300), TerminalBuffer::DEFAULT_MAX_LINES}) {
        for (const Case& c : cases) {
            const std::string what = std::string(c.name) + ", limit " + std::to_string(max_lines);
            TerminalBuffer b(max_lines);
            // Twice past the limit, counting the continuations of long lines.
            const size_t per_chunk = static_cast<size_t>(std::count(c.chunk.begin(), c.chunk.end(), '\n')) +
                                     c.chunk.size() / TerminalBuffer::MAX_LINE_BYTES;
            // One block of lines is added to the limit, since a limit smaller than a block would
            // otherwise be passed before a whole block has been filled.
            const size_t needed = 2 * (max_lines + TerminalBuffer::LINES_PER_BLOCK);
            size_t rounds = 1;
            // Rounds up, so 10 needed lines at 4 per chunk take 3 rounds. A chunk that makes no
            // lines, such as a short CR flood, keeps one round and avoids a division by zero.
            if (per_chunk) rounds = std::max<size_t>(1, (needed + per_chunk - 1) / per_chunk);
            for (size_t i = 0; i < rounds; ++i) b.append(c.chunk);
            const size_t steady = b.memory_bytes();
            // Then thirty times as much again (64 MiB at most).
            const size_t more = std::min<size_t>(30 * rounds, (64u << 20) / c.chunk.size());
            for (size_t i = 0; i < more; ++i) {
                b.append(c.chunk);
                // Checked after every append and not just at the end, so a peak that a later
                // eviction would hide still fails.
                ASSERT_LE(b.memory_bytes(), TerminalBuffer::memory_limit(max_lines)) << what;
            }
            EXPECT_LE(b.line_count(), max_lines) << what;
            // A fixed 256 KiB covers what does not depend on the lines. For a limit of 300 and 8
            // bytes a line the bound is 262144 + 2400 bytes.
            EXPECT_LE(b.memory_bytes(), 256 * 1024 + max_lines * c.line_bytes) << what;
            EXPECT_LE(b.memory_bytes(), steady + steady / 4 + TerminalBuffer::BLOCK_BYTES) << what;
        }
    }
}

TEST(TerminalBuffer, OneChunkLargerThanTheLimitKeepsItsNewestLines) {
    TerminalBuffer b(20000);
    ASSERT_EQ(b.line(0), "");  // read while empty, as a view does when shown
    for (int i = 0; i < 1600; ++i) {
        b.append("t" + std::to_string(i % 4) + ":" + std::to_string(i) + "\n");
        // Reading the newest lines between appends, as a view does.
        for (size_t k = b.line_count() > 30 ? b.line_count() - 30 : 0; k < b.line_count(); ++k)
            ASSERT_LE(b.line(k).size(), 16u);
    }
    // 1600 short lines, these 20050 and the open one make 21651. The limit of 20000 evicts 1651:
    // all 1600 short ones and rows 0 to 50, which leaves "row 51" in front.
    std::string many;
    for (int i = 0; i < 20050; ++i) many += "row " + std::to_string(i) + "\n";
    b.append(many);
    // The longest row here has 9 bytes, so a line over 16 would mean that two lines ran together
    // or that an offset was stale after the large append.
    for (size_t k = b.line_count() - 30; k < b.line_count(); ++k) ASSERT_LE(b.line(k).size(), 16u);
    ASSERT_EQ(b.line_count(), 20000u);
    EXPECT_EQ(b.line(0), "row 51");
    EXPECT_EQ(b.line(19998), "row 20049");
    const std::string all = b.text();
    EXPECT_EQ(all.substr(0, 7), "row 51\n");
    EXPECT_EQ(all.size(), many.size() - many.find("row 51\n"));
}

TEST(TerminalBuffer, AnEndlessLineGoesOnInContinuationsAndReadsAsOne) {
    TerminalBuffer b(10);
    // Two of three steps add one byte and the third adds the two bytes of a character, so the line
    // has four times MAX_LINE_BYTES and needs at least four pieces.
    std::string long_line;
    for (int i = 0; i < 3 * static_cast<int>(TerminalBuffer::MAX_LINE_BYTES); ++i)
        long_line += i % 3 == 2 ? std::string("\xC3\xA9") : std::string("a");
    // The pattern repeats every 4 bytes, so each piece of 1000 starts on a whole character and a
    // cut inside one could come from the buffer alone.
    for (size_t at = 0; at < long_line.size(); at += 1000) b.append(long_line.substr(at, 1000));
    b.append("\nnext");
    ASSERT_GT(b.line_count(), 3u);
    for (size_t i = 0; i + 1 < b.line_count(); ++i) {
        EXPECT_LE(b.line(i).size(), TerminalBuffer::MAX_LINE_BYTES);
        // Never cut inside a character.
        EXPECT_NE(static_cast<unsigned char>(b.line(i)[0]) & 0xC0, 0x80) << i;
        // The last line is "next" and the one before it ends the long line. With 6 lines, 0 to 3
        // go on in the following line and 4 does not.
        EXPECT_EQ(b.continues(i), i + 2 < b.line_count()) << i;
    }
    EXPECT_EQ(b.text(), long_line + "\nnext");
}

TEST(TerminalBuffer, ClearLeavesOneEmptyLineAndGoesOn) {
    TerminalBuffer b(5);
    b.append("a\nb\nc");
    b.clear();
    EXPECT_EQ(b.text(), "");
    EXPECT_EQ(b.line_count(), 1u);
    // "d" must go into the open line that clear left. A buffer that still held "c" as its open
    // line would give "cd".
    b.append("d\ne");
    EXPECT_EQ(lines_of(b), (std::vector<std::string>{"d", "e"}));
}

TEST(TerminalBuffer, TextBetweenTwoPositions) {
    TerminalBuffer b;
    b.append("alpha\nbravo\ncharlie");
    struct Case {
        size_t from, from_byte, to, to_byte;
        std::string text;
    };
    // The start byte is included and the end byte is not: bytes 1 to 3 of "alpha" give "lp". An
    // end byte of 99 stops at the end of its line, and a start line past the last one gives an
    // empty text.
    const std::vector<Case> cases = {
        {0, 1, 0, 3, "lp"},       {0, 3, 1, 2, "ha\nbr"}, {0, 0, 2, 99, "alpha\nbravo\ncharlie"},
        {1, 5, 2, 0, "\n"},       {2, 7, 2, 7, ""},       {5, 0, 9, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(b.text_between(c.from, c.from_byte, c.to, c.to_byte), c.text)
            << c.from << ":" << c.from_byte << "-" << c.to << ":" << c.to_byte;
}

}  // namespace
