// The text rules of every line terminal, as tables: a peer's bytes to shown
// text, the carriage-return rule, the prompt a chunk shows, finding text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/terminal_text.h"

using terminal_text::apply_carriage_returns;
using terminal_text::decode;
using terminal_text::detect_prompt;
using terminal_text::find_all;

namespace {

// Expected output holds input bytes alone: a dropped sequence leaves no replacement character, so
// "a", C0 80 and "b" come out as "ab".
TEST(TerminalTextDecode, KeepsWholeValidCharactersAndDropsEverythingElse) {
    struct Case {
        const char* name;
        TextCoding coding;
        // With an explicit length a std::string can hold NUL; built from a bare literal it would
        // end at the first one.
        std::string in, out;
    };
    // Some literals are split because a hex escape takes in every hex digit after it, so \x80
    // directly before b would read as \x80b. In the broken sequence, E2 82 still wants a third
    // byte when "(" comes: both go, "(" stays. Later a second E2 breaks the first one and itself
    // starts the euro sign, E2 82 AC.
    const std::vector<Case> cases = {
        {"each length at its smallest and largest", TextCoding::Utf8,
         "\x7F|\xC2\x80|\xDF\xBF|\xE0\xA0\x80|\xEF\xBF\xBF|\xF0\x90\x80\x80|\xF4\x8F\xBF\xBF",
         "\x7F|\xC2\x80|\xDF\xBF|\xE0\xA0\x80|\xEF\xBF\xBF|\xF0\x90\x80\x80|\xF4\x8F\xBF\xBF"},
        {"either side of the surrogates", TextCoding::Utf8, "\xED\x9F\xBF|\xEE\x80\x80",
         "\xED\x9F\xBF|\xEE\x80\x80"},
        {"overlong forms of each length", TextCoding::Utf8,
         "a\xC0\x80" "b\xC1\xBF" "c\xE0\x9F\xBF" "d\xF0\x8F\xBF\xBF" "e", "abcde"},
        {"surrogates", TextCoding::Utf8, "a\xED\xA0\x80" "b\xED\xBF\xBF" "c", "abc"},
        {"above U+10FFFF", TextCoding::Utf8, "a\xF4\x90\x80\x80" "b\xF7\xBF\xBF\xBF" "c", "abc"},
        {"bytes that never start a character", TextCoding::Utf8, "\xF8\xFE\xFF" "z", "z"},
        {"continuation bytes alone", TextCoding::Utf8, "\x80" "a\xBF", "a"},
        {"a broken sequence keeps the character that broke it", TextCoding::Utf8,
         "a\xE2\x82(b \xE2\xE2\x82\xAC", "a(b \xE2\x82\xAC"},
        {"a character cut at the end of the read", TextCoding::Utf8, "ok\xF0\x9F\x8F", "ok"},
        {"a character cut at the start of the read", TextCoding::Utf8, "\x8F\xA0ok", "ok"},
        {"NUL, escapes and control bytes pass", TextCoding::Utf8,
         std::string("a\0\x1b[0m\x03\x7f", 8), std::string("a\0\x1b[0m\x03\x7f", 8)},
        {"ASCII keeps every byte below 0x80", TextCoding::Ascii, std::string("\0\x01\r\n\x7f", 5),
         std::string("\0\x01\r\n\x7f", 5)},
        {"ASCII drops every byte above, valid UTF-8 or not", TextCoding::Ascii,
         "caf\xC3\xA9 \x80\xFFok", "caf ok"},
        {"nothing", TextCoding::Utf8, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.in, c.coding), c.out) << c.name;
}

// decode carries nothing over between calls, so a character split over two reads loses both
// halves: "X" C3 gives X, A9 "Y" gives Y, shown as XY. Keeping the cut bytes for the next call
// would change these results.
TEST(TerminalTextDecode, EachReadIsDecodedOnItsOwn) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"whole characters in one read", {"P\xC3\xA9Q \xE2\x82\xAC"}, "P\xC3\xA9Q \xE2\x82\xAC"},
        {"two bytes split", {"X\xC3", "\xA9Y"}, "XY"},
        {"three bytes split after one", {"a\xE2", "\x82\xAC" "b"}, "ab"},
        {"four bytes split after three", {"a\xF0\x9F\x8F", "\xA0" "b"}, "ab"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& r : c.reads) shown += decode(r, TextCoding::Utf8);
        EXPECT_EQ(shown, c.shown) << c.name;
    }
}

// Each CR goes, wherever it stands, and nothing is overwritten: "10%\r20%\r" becomes "10%20%", and
// CR CR LF still makes a single break.
TEST(TerminalTextCarriageReturns, ALineEndsAtALineFeedAlone) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"CR LF is one break", "one\r\ntwo\r\n", "one\ntwo\n"},
        {"a lone CR is dropped, not a return to the line start", "10%\r20%\r", "10%20%"},
        {"CR CR LF", "a\r\r\nb", "a\nb"},
        {"LF CR", "a\n\rb", "a\nb"},
        {"line feeds alone stay", "a\n\nb", "a\n\nb"},
        {"only carriage returns", "\r\r\r", ""},
        {"other control bytes stay", std::string("a\0\x0b\x0c" "b", 5),
         std::string("a\0\x0b\x0c" "b", 5)},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(apply_carriage_returns(c.in), c.out) << c.name;
}

// The table fixes three steps: trim the whole chunk, take its last line, look there for "$ " or "#
// ". "out\n[$ box]$ " is trimmed to "out\n[$ box]$", whose last line holds "$ " inside the
// brackets, so that entire line is the prompt.
TEST(TerminalTextPrompt, TheLastLineOfTheTrimmedChunkWhenItHoldsDollarOrHashBlank) {
    struct Case {
        const char* name;
        std::string chunk;
        // nullopt, not an empty string, stands for no prompt; an empty chunk gives it too.
        std::optional<std::string> prompt;
    };
    // The trim goes by characters: U+00A0 (C2 A0) and U+3000 (E3 80 80) are removed, while U+200B
    // (E2 80 8B) and a lone FF stay and end the trim, so the blank before FF is kept.
    const std::vector<Case> cases = {
        // The trim comes first: the blank after a trailing "$" goes with it.
        {"bare dollar prompt", "ls\nfile\n$ ", std::nullopt},
        {"user prompt ending in dollar", "user@host:~$ ", std::nullopt},
        {"root prompt ending in hash", "root@host:/# ", std::nullopt},
        {"dollar blank earlier in the line", "out\n[$ box]$ ", "[$ box]$"},
        {"hash blank with a command after it", "root@h:/# ls", "root@h:/# ls"},
        {"only the last line counts", "a$ b\nplain", std::nullopt},
        {"line ends after the prompt are trimmed away", "[# a]# \n\n  \n", "[# a]#"},
        {"blanks before the chunk are trimmed", " \t\n$ x", "$ x"},
        {"carriage returns are blanks to the trim", "x\r\n[$ box]$ \r", "[$ box]$"},
        {"no-break and ideographic spaces are blanks", "\xC2\xA0[$ x]$\xE3\x80\x80", "[$ x]$"},
        {"a zero-width space is no blank", "[$ x]$\xE2\x80\x8B", "[$ x]$\xE2\x80\x8B"},
        {"a byte that is no character is no blank", "[$ x]$ \xFF", "[$ x]$ \xFF"},
        {"a dollar without a blank", "price: 5$", std::nullopt},
        {"a tab is not the blank", "a$\tb", std::nullopt},
        {"blanks only", " \n\t ", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_prompt(c.chunk), c.prompt) << c.name;
}

// The search goes on behind each match, so "aa" in "aaaa" is found at 0 and 2, not at 1. A failed
// try must not skip ahead: "ab" fails at 0 in "aab" and is found at 1.
TEST(TerminalTextFind, MatchesLeftToRightWithoutOverlapInEitherCaseOfASCIILetters) {
    struct Case {
        const char* name;
        std::string line, needle;
        std::vector<size_t> at;
    };
    // Folding bit 0x20 of every byte would fail here: "@" and "`" (40, 60), "[" and "{" (5B, 7B)
    // and the last bytes of the two accented letters (89, A9) differ in that bit alone. Offsets
    // count bytes: the first word takes 5, the space is at 5, the second match at 6.
    const std::vector<Case> cases = {
        {"any case of ASCII letters", "Error error ERROR", "eRRor", {0, 6, 12}},
        {"no overlap", "aaaa", "aa", {0, 2}},
        {"no overlap, odd length", "aaa", "aa", {0}},
        {"after a partial match", "aab", "ab", {1}},
        {"the whole line", "abc", "ABC", {0}},
        {"offsets in bytes", "caf\xC3\xA9 CAF\xC3\xA9", "caf\xC3\xA9", {0, 6}},
        {"other letters only as written", "\xC3\x89 \xC3\xA9", "\xC3\xA9", {3}},
        {"no folding of what is not a letter", "a@b[c", "`", {}},
        {"no folding of brackets", "a@b[c", "{", {}},
        {"a needle longer than the line", "short", "longer needle", {}},
        {"an empty needle", "anything", "", {}},
        {"an empty line", "", "a", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(find_all(c.line, c.needle), c.at) << c.name;
}

}  // namespace
