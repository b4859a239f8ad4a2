#pragma once
// Text rules of the two-pane file browser that need no widgets: quoting for
// the remote shell, POSIX path steps and sizes.
#include <cstdint>
#include <string>
#include <string_view>

namespace ssh_browser {

// A name as one word of a POSIX shell command line: in single quotes, each
// single quote inside written as '\''.
std::string shell_quote(std::string_view name);
// The parent of a POSIX path; "/" stays "/".
std::string posix_parent(const std::string& path);
// base + "/" + name (no doubled "/").
std::string posix_join(const std::string& base, const std::string& name);
// Decimal with "," between groups of three digits: 1,234,567.
std::string format_size(std::uint64_t bytes);

}  // namespace ssh_browser
