#pragma once
// One line of an FTP LIST answer, read without Qt.
#include <optional>
#include <string>

namespace ftp_list {

struct Entry {
    std::string name;  // UTF-8 as the server sent it
    std::string size;  // the 5th field, unchanged
    bool folder = false;
};

// Fields split at runs of white space; fewer than 9 fields give nothing; the
// name is the 9th field on, joined by single spaces; the size the 5th; a
// folder when the 1st begins with "d".
std::optional<Entry> parse_list_line(const std::string& line);

}  // namespace ftp_list
