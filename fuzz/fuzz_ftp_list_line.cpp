// A listing from an FTP server, in reads of any size, through the line
// splitter and the LIST line reader: every entry has the 9th field on as its
// name, with single blanks and none at either end, the 5th field as its size,
// "d" at the start as the folder mark, and an entry written back as a LIST
// line reads as itself.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "core/ftp_list_line.h"
#include "fuzz_support.h"

namespace {

bool blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void check_line(const std::string& line) {
    size_t fields = 0;
    for (size_t i = 0; i < line.size(); ++i)
        if (!blank(line[i]) && (i == 0 || blank(line[i - 1]))) ++fields;
    const auto e = ftp_list::parse_list_line(line);
    if (e.has_value() != (fields >= 9))
        fuzz::fail("an entry without nine fields, or none with them");
    if (!e) return;
    if (e->name.empty() || blank(e->name.front()) || blank(e->name.back()))
        fuzz::fail("a name that is empty or starts or ends with a blank");
    for (size_t i = 0; i < e->name.size(); ++i)
        if (blank(e->name[i]) && (e->name[i] != ' ' || e->name[i - 1] == ' '))
            fuzz::fail("a name with a blank other than one space");
    if (e->size.empty()) fuzz::fail("an entry without a size");
    for (char c : e->size)
        if (blank(c)) fuzz::fail("a blank in a size");
    const size_t first = line.find_first_not_of(" \t\n\v\f\r");
    if (e->folder != (line[first] == 'd'))
        fuzz::fail("the folder mark is not the first field's \"d\"");

    const std::string again = std::string(e->folder ? "drwxr-xr-x" : "-rw-r--r--") + " 1 u g " +
                              e->size + " Jan  1 00:00 " + e->name;
    const auto back = ftp_list::parse_list_line(again);
    if (!back || back->name != e->name || back->size != e->size || back->folder != e->folder)
        fuzz::fail("an entry written back does not read as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t cut = 1 + data[0] % 97;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    ftp_list::LineSplitter split([](const std::string& l) {
        if (l.find('\n') != std::string::npos) fuzz::fail("a line end inside a line");
        check_line(l);
    });
    for (size_t at = 0; at < bytes.size(); at += cut)
        if (!split.feed(std::string_view(bytes).substr(at, cut)))
            fuzz::fail("a small listing was cut");
    split.finish();
    return 0;
}
