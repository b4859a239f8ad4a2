#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Writes data to a temporary file in the same folder, flushes it to disk and
// renames it over path, so a crash or a full disk leaves the old file whole.
// perms is applied to the temporary file before any byte is written.
// Returns false (and fills error) on failure; the old file is then untouched.
bool write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       std::string* error = nullptr,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);

// The temporary file write_file_atomic uses for path in process pid:
// "." + name + ".tmp-<pid>-<random number>" beside it (a store named
// ".x" gets "..x.tmp-…").
std::filesystem::path atomic_temporary_path(const std::filesystem::path& path, long pid,
                                            unsigned random);

// Removes the temporary files that saves of these store files left behind when
// their process was killed: only names of exactly that form, only regular
// files, and only when the process named in them is gone (another instance
// may be saving right now). One listing per folder, nothing else is read.
// Says on standard output what it removed; returns how many.
size_t remove_leftover_temporaries(const std::vector<std::filesystem::path>& store_files);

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
