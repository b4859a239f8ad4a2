// One line of an FTP LIST answer: a listed entry or nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "core/ftp_list_line.h"

namespace {

using RowText = std::tuple<std::string, std::string, std::string>;

struct ListCase {
    const char* name;
    std::string line;
    // Name, size and kind as text; nullopt means that the line must not be listed.
    std::optional<RowText> row;
};

class ListLine : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListLine, BecomesARowOrNothing) {
    const auto& c = GetParam();
    const auto entry = ftp_list::parse_list_line(c.line);
    // Has to stop the test on a mismatch, because the comparison below dereferences both
    // optionals.
    ASSERT_EQ(entry.has_value(), c.row.has_value());
    if (!entry) return;
    EXPECT_EQ(RowText(entry->name, entry->size, entry->folder ? "Folder" : "File"), *c.row);
}

// A row needs nine blank-separated fields: the fifth is the size, kept as text, and everything
// from the ninth on is the name. The name's words are rejoined with single blanks, so "a  b
// c.txt" becomes "a b c.txt". A leading "d" marks a folder; a link starts with "l" and counts as a
// file. The DOS form "01-01-24 12:00PM <DIR> docs" has only four fields and is dropped, as is a
// line that ends after the time.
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
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
