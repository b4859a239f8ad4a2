#pragma once
// Rows of the two-pane file browser (SshRemoteBrowser owns the panes): their order and shown names
// (the quoting and path rules are in core/ssh_browser_text.h).
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ssh_browser_text.h"

namespace ssh_browser {

inline constexpr const char* ROW_PARENT = "Parent Directory";
inline constexpr const char* ROW_FOLDER = "Folder";
inline constexpr const char* ROW_FILE = "File";

// One row before it becomes a tree item.
struct Row {
    std::string name;  // raw bytes
    bool folder = false;
    std::uint64_t size = 0;
    // A link on the server (listed as its target's type). One whose target
    // was not looked at (the listing's bound was reached) is a file row
    // until a double click finds a folder there.
    bool link = false;
    bool unchecked_link = false;
};
// Sorted by the lower-case form of the name, folders and files mixed.
void sort_rows(std::vector<Row>& rows);
// The shown form of a raw name (invalid UTF-8 replaced).
QString display_name(const std::string& raw);

}  // namespace ssh_browser
