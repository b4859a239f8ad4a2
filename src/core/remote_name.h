#pragma once
// The one gate between a name a server sent (SFTP and FTP listings) and a
// local path. Such a name is listed as it is, but it becomes a local path
// only through join_inside, which refuses what could point anywhere else.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace remote_name {

// Shown names are cut after this many characters (code points).
constexpr std::size_t kShownMax = 120;

// True when name can be one component of a local path: not empty, not "."
// or "..", and without "/" or NUL.
bool is_safe(std::string_view name);

// name for a message: control characters, invalid UTF-8 and direction
// overrides escaped (\n, \xNN, \u202E), at most kShownMax characters (so
// at most 6 bytes each, and a short note of the whole length).
std::string shown(std::string_view name);

// The extension of name (".png") when it is 1 to 10 ASCII letters and
// digits after the last "."; empty otherwise. For temporary local files
// that must keep a type but never a server's path.
std::string extension(std::string_view name);

// "Skipped unsafe name from the server: {shown(name)}".
std::string skipped_message(std::string_view name);

// A name refused by join_inside; what() is skipped_message(name).
struct UnsafeName : std::runtime_error {
    explicit UnsafeName(std::string_view name);
};
// A path that would lie outside the folder it is meant for.
struct OutsideFolder : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when path lies strictly below folder, both taken lexically after
// normalisation (no file system access). Relative paths count from the
// same place.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// True when path lies below folder also after every link that exists on
// the way (the last component included) is followed.
bool resolves_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// folder / name, checked: throws UnsafeName for an unsafe name and
// OutsideFolder when the result lies outside folder lexically or through a
// local link.
std::filesystem::path join_inside(const std::filesystem::path& folder, std::string_view name);

}  // namespace remote_name
