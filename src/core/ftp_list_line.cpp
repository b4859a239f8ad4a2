/*
 * Cuts one line of a Unix-style FTP listing into fields at white space and takes name, size and
 * folder flag by position.
 */
#include "core/ftp_list_line.h"

#include <cctype>
#include <vector>

namespace ftp_list {

std::optional<Entry> parse_list_line(const std::string& line) {
    const auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 9) return std::nullopt;
    Entry entry;
    entry.name = fields[8];
    // The original spacing is lost in the split, so a name with two blanks in a row comes back
    // with one.
    for (size_t k = 9; k < fields.size(); ++k) entry.name += " " + fields[k];
    entry.size = fields[4];
    entry.folder = fields[0].front() == 'd';
    return entry;
}

}  // namespace ftp_list
