#pragma once
// The text rules of the SSH shell's command line that need no widgets: where
// a "cd" or "nano" line leads and the command history's steps.
#include <optional>
#include <string>
#include <vector>

namespace ssh_terminal {

// Where a command line's "cd" leads, as the shell reads its first word:
// quotes and backslashes removed. Nothing when the line has no "cd " at the
// start of a word or the word needs expansion the shell alone can do ($, `,
// globs, "-", "~user").
struct CdTarget {
    bool from_home = false;  // relative to the login folder ("~", "~/x", bare "cd ")
    std::string path;        // absolute, or relative to home / remote_path
};
std::optional<CdTarget> cd_target(const std::string& command);

// For "nano FILE" and "sudo nano FILE": the file's remote path (relative
// names joined to remote_path). Nothing for any other line.
std::optional<std::string> nano_target(const std::string& command, const std::string& remote_path);

// Appends command unless it equals the newest entry; returns the new index
// (the position after the newest entry).
int record_history(std::vector<std::string>& history, const std::string& command);
// Up (-1) or Down (+1) from index; returns the new index, or nothing when the
// history is empty.
std::optional<int> step_history(const std::vector<std::string>& history, int index, int step);

}  // namespace ssh_terminal
