// One line of an FTP LIST answer: a listed entry or nothing; and a listing's
// bytes split into lines within the limits.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/ftp_list_line.h"

namespace {

using RowText = std::tuple<std::string, std::string, std::string>;

// A row without a value means that the line must be refused. The size is compared as text, so it
// has to come through exactly as the server wrote it.
struct ListCase {
    const char* name;
    std::string line;
    std::optional<RowText> row;
};

class ListLine : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListLine, BecomesARowOrNothing) {
    const auto& c = GetParam();
    const auto entry = ftp_list::parse_list_line(c.line);
    // This must stop the test on a mismatch, because the comparison below dereferences both
    // optionals.
    ASSERT_EQ(entry.has_value(), c.row.has_value());
    if (!entry) return;
    EXPECT_EQ(RowText(entry->name, entry->size, entry->folder ? "Folder" : "File"), *c.row);
}

// A line needs nine blank-separated fields: the fifth is the size, and the ninth and later ones
// form the name, joined by single blanks, so "a  b   c.txt" becomes "a b c.txt". The DOS folder
// line has only four fields and gives nothing. A leading "d" makes a folder; a link counts as a
// file and keeps its arrow in the name.
INSTANTIATE_TEST_SUITE_P(
    Rule, ListLine,
    ::testing::Values(
        ListCase{"UnixFolder", "drwxr-xr-x 2 owner group 4096 Jan 01 12:00 docs",
                 RowText{"docs", "4096", "Folder"}},
        ListCase{"UnixFile", "-rw-r--r--    1 1001     1001         1234 Mar 05  2024 report.txt",
                 RowText{"report.txt", "1234", "File"}},
        ListCase{"RunsOfBlanksInName", "-rw-r--r-- 1 u g 7 Jan 01 12:00 a  b   c.txt",
                 RowText{"a b c.txt", "7", "File"}},
        ListCase{"TabsSplitToo", "-rw-r--r--\t1 u g\t7 Jan 01 12:00\tx y",
                 RowText{"x y", "7", "File"}},
        ListCase{"LinkIsAFileWithItsArrow", "lrwxrwxrwx 1 u g 4 Jan 01 12:00 link -> docs",
                 RowText{"link -> docs", "4", "File"}},
        ListCase{"SizeUnchanged", "-rw-r--r-- 1 u g 1234567 Jan 01 12:00 big",
                 RowText{"big", "1234567", "File"}},
        ListCase{"DosFormIsTooShort", "01-01-24  12:00PM       <DIR>          docs", std::nullopt},
        ListCase{"DosFileIsTooShort", "01-01-24  12:00PM             1234 notes.txt", std::nullopt},
        ListCase{"EightFields", "drwxr-xr-x 2 owner group 4096 Jan 01 12:00", std::nullopt},
        ListCase{"TotalLine", "total 12", std::nullopt}, ListCase{"Empty", "", std::nullopt},
        ListCase{"LeadingBlanks", "   drwxr-xr-x 2 o g 0 Jan 01 12:00 dir",
                 RowText{"dir", "0", "Folder"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// --- splitting within limits ---

// Small limits, so that each case shows its edge in a few bytes.
constexpr ftp_list::Limits kSmall{8, 3, 30};

// The cases run with kSmall: at most 8 bytes in a line, 3 lines and 30 bytes in all. Where the
// chunks break is part of a case, since the result must not depend on how the bytes arrive.
struct SplitCase {
    const char* name;
    std::vector<std::string> chunks;  // as the server's bytes arrive
    // When false, finish is not called, so an unended last line must stay in the splitter and not
    // show up in the lines.
    bool ends = true;                 // the listing ends (finish) after them
    std::vector<std::string> lines;
    ftp_list::Cut cut;
};

class ListingSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ListingSplit, HandsOverWholeLinesUntilALimit) {
    const SplitCase& c = GetParam();
    std::vector<std::string> got;
    // The callback writes into got by reference, so got is declared first and outlives the
    // splitter.
    ftp_list::LineSplitter split([&](const std::string& l) { got.push_back(l); }, kSmall);
    // The result of feed is ignored here on purpose of the check: chunks that follow a cut are
    // still offered and must change nothing.
    for (const std::string& chunk : c.chunks) split.feed(chunk);
    if (c.ends) split.finish();
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(split.cut(), c.cut);
    if (c.cut != ftp_list::Cut::none) {
        // A cut is final. Later input is refused, and finish must not hand over what was left of
        // the line that was cut.
        EXPECT_FALSE(split.feed("more\n")) << "nothing is taken once cut";
        split.finish();
        EXPECT_EQ(got, c.lines);
    }
}

using ftp_list::Cut;
// Line ends count towards the bytes but not towards a line's length. "12345678\r\n" is a full line
// of 8 and takes 10 bytes, so three of them use exactly 30 and the next "x" is one too many. In
// the last case 8 + 0 + 23 bytes make 31: the three ended lines are handed over and the open rest
// is dropped. A "\r" at the end of a chunk must not be counted as a ninth character, as its "\n"
// may come in the next one.
INSTANTIATE_TEST_SUITE_P(
    Limits, ListingSplit,
    ::testing::Values(
        SplitCase{"LfAndCrLf", {"a\nb\r\nc\n"}, true, {"a", "b", "c"}, Cut::none},
        SplitCase{"LineAcrossChunks", {"ab", "cd\r", "\nef\n"}, true, {"abcd", "ef"}, Cut::none},
        SplitCase{"LastLineWithoutLineEnd", {"a\nbc"}, true, {"a", "bc"}, Cut::none},
        SplitCase{"UnendedLineWaitsForTheEnd", {"a\nbc"}, false, {"a"}, Cut::none},
        SplitCase{"EmptyLinesAreLines", {"\n\r\n"}, true, {"", ""}, Cut::none},
        SplitCase{"LineAtTheLengthLimit", {"12345678\r\n"}, true, {"12345678"}, Cut::none},
        SplitCase{
            "LineAtTheLimitSplitBeforeItsLf", {"12345678\r", "\n"}, true, {"12345678"}, Cut::none},
        SplitCase{"LongLineInOneChunk", {"a\n123456789\nb\n"}, true, {"a"}, Cut::long_line},
        SplitCase{"LongLineThatNeverEnds", {"a\n1234", "5678", "90"}, false, {"a"}, Cut::long_line},
        SplitCase{"LongLastLineWithoutLineEnd", {"a\n123456789"}, true, {"a"}, Cut::long_line},
        SplitCase{"AsManyLinesAsAllowed", {"a\nb\nc\n"}, true, {"a", "b", "c"}, Cut::none},
        SplitCase{"OneLineTooMany", {"a\nb\nc\nd\n"}, true, {"a", "b", "c"}, Cut::too_many_lines},
        SplitCase{"OneLineTooManyWithoutLineEnd",
                  {"a\nb\nc\nd"},
                  true,
                  {"a", "b", "c"},
                  Cut::too_many_lines},
        SplitCase{"AsManyBytesAsAllowed",
                  {"12345678\r\n12345678\r\n", "12345678\r\n"},
                  true,
                  {"12345678", "12345678", "12345678"},
                  Cut::none},
        SplitCase{"OneBytePastTheByteLimit",
                  {"12345678\r\n12345678\r\n12345678\r\n", "x"},
                  true,
                  {"12345678", "12345678", "12345678"},
                  Cut::too_many_bytes},
        SplitCase{"ByteLimitCutsInsideALine",
                  {"1234567\n", "", "1234567\n1234567\n1234567"},
                  true,
                  {"1234567", "1234567", "1234567"},
                  Cut::too_many_bytes}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The text depends on the Cut alone, so it names fixed figures even for a splitter that was given
// other limits. If those figures change, these strings have to change with them.
TEST(ListingSplit, NotesNameTheLimit) {
    EXPECT_EQ(ftp_list::cut_text(Cut::none), "");
    EXPECT_EQ(ftp_list::cut_text(Cut::long_line),
              "Listing stopped: the server sent a line longer than 16 KiB.");
    EXPECT_EQ(ftp_list::cut_text(Cut::too_many_lines),
              "Listing cut short: only the first 100,000 entries are shown.");
    EXPECT_EQ(ftp_list::cut_text(Cut::too_many_bytes),
              "Listing cut short: the server sent more than 32 MiB.");
}

// One long line in small chunks: each chunk is searched once (a search from
// the line's start at every chunk took minutes for this).
TEST(ListingSplit, EndlessLineInSmallChunksIsCutAtTheLengthLimit) {
    // The total limit is raised to twice the line limit, so that the line limit is the one that is
    // reached first.
    ftp_list::Limits wide;
    wide.max_line_bytes = 64 * 1024 * 1024;
    wide.max_bytes = 128 * 1024 * 1024;
    size_t lines = 0;
    ftp_list::LineSplitter split([&](const std::string&) { ++lines; }, wide);
    const std::string chunk(16 * 1024, 'A');
    // Only chunks that feed accepted are added; the one that it refuses ends the loop uncounted.
    size_t fed = 0;
    while (split.feed(chunk)) fed += chunk.size();
    EXPECT_EQ(split.cut(), Cut::long_line);
    // 64 MiB is 4096 chunks of 16 KiB. As fed is a multiple of the chunk size, this check and the
    // next together allow only 4096 accepted chunks: 4095 would be cut too early, 4097 too late.
    EXPECT_LE(fed, wide.max_line_bytes + 1);
    EXPECT_GT(fed + chunk.size(), wide.max_line_bytes);
    // The start of an overlong line is not handed over as if it were a whole line.
    EXPECT_EQ(lines, 0u);
}

}  // namespace
