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
// A folder path a server gave, for the screen: each component escaped as
// remote_name::shown does, at most kShownPathMax characters in all.
inline constexpr std::size_t kShownPathMax = 4096;
std::string shown_path(std::string_view path);

}  // namespace ssh_browser
