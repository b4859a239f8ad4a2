#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Writes data to a temporary file in the same folder, flushes it to disk and
// renames it over path, so a crash or a full disk leaves the old file whole.
// perms is applied to the temporary file before any byte is written.
// Returns false (and fills error) on failure; the old file is then untouched.
bool write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       std::string* error = nullptr,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);

// Whole content of a file; nothing when it is missing or cannot be read (a
// folder included), with the reason in error.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::string* error = nullptr);

// Renames an existing file that cannot be read to "<name>.unreadable-<UTC time>"
// so the user's data survives the store writing anew; says so on standard
// output. Returns the new path (empty on failure).
std::filesystem::path quarantine_unreadable(const std::filesystem::path& path,
                                            const std::string& why);

// Test seam: when set, write_file_atomic fails after writing this many bytes
// of the temporary file (a full disk half-way). Negative: off.
void set_atomic_write_failure_after(long long bytes);
