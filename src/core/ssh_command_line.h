#pragma once
// The text rules of the SSH shell's command line that need no widgets: where
// a "cd" or "nano" line leads, the command history's steps, the word Tab
// completes and how a completed name is written.
#include <optional>
#include <string>
#include <string_view>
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

// A leading tilde of an unquoted path word, as the shell reads it: "~" and
// "~/x" lie under the login folder (from_home, path "x"); any other word is
// kept as it is. Nothing for "~user" forms: only the shell knows those homes.
std::optional<CdTarget> tilde_target(const std::string& word);

// For "nano FILE" and "sudo nano FILE": the file's remote path. "~" and "~/x"
// lie under login_folder, as for cd; other relative names are joined to
// remote_path. Nothing for any other line. Throws (with the text for the
// user) for "~user/x" and when a "~" path comes before the login folder is known.
std::optional<std::string> nano_target(const std::string& command, const std::string& remote_path,
                                       const std::string& login_folder);

// Appends command unless it equals the newest entry; returns the new index
// (the position after the newest entry).
int record_history(std::vector<std::string>& history, const std::string& command);
// Up (-1) or Down (+1) from index; returns the new index, or nothing when the
// history is empty.
std::optional<int> step_history(const std::vector<std::string>& history, int index, int step);

// Whether text (UTF-8) holds a line break or another control character:
// C0 (tab included), DEL, C1 (NEL included) and the Unicode line and
// paragraph separators. Such a line is never sent, such a name never typed:
// the remote line editor would act on them.
bool holds_control_characters(std::string_view text);

// The word Tab completes: it ends at the cursor (a byte offset) and starts
// after the last blank or command separator outside quotes. value is what the
// shell makes of it (quotes and backslashes removed). Nothing when the word
// needs an expansion only the shell can do ($, `, globs) or the cursor is
// inside a backslash.
struct CompletionWord {
    size_t start = 0;
    std::string value;
};
std::optional<CompletionWord> completion_word(std::string_view text, size_t cursor);

// A completed name as one literal word for the shell: unchanged when it holds
// only characters no shell treats specially, else shell_quote'd (a blank, a
// quote, $, ` and the like stay literal).
std::string quote_completion(std::string_view name);

}  // namespace ssh_terminal
