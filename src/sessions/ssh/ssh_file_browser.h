#pragma once
// Text rules of the two-pane file browser: quoting for the remote shell,
// POSIX path steps, sizes and the order of rows.
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ssh_browser {

inline constexpr const char* ROW_PARENT = "Parent Directory";
inline constexpr const char* ROW_FOLDER = "Folder";
inline constexpr const char* ROW_FILE = "File";

// A name as one word of a POSIX shell command line: in single quotes, each
// single quote inside written as '\''.
std::string shell_quote(std::string_view name);
// The parent of a POSIX path; "/" stays "/".
std::string posix_parent(const std::string& path);
// base + "/" + name (no doubled "/").
std::string posix_join(const std::string& base, const std::string& name);
// Decimal with "," between groups of three digits: 1,234,567.
std::string format_size(std::uint64_t bytes);

// One row before it becomes a tree item.
struct Row {
    std::string name;  // raw bytes
    bool folder = false;
    std::uint64_t size = 0;
};
// Sorted by the lower-case form of the name, folders and files mixed.
void sort_rows(std::vector<Row>& rows);
// The shown form of a raw name (invalid UTF-8 replaced).
QString display_name(const std::string& raw);

}  // namespace ssh_browser
