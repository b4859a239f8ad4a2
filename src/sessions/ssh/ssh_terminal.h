#pragma once
// The terminal half of the SSH session: the input field and the text rules
// of the shell's command line (decoding, prompt, history, completion, cd).
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QKeyEvent;

// The one-line command field. Return, Tab, Up, Down and Ctrl+C never get the
// field's own handling: they go to on_key, which consumes them.
class TerminalInput : public QLineEdit {
  public:
    enum class Key { Return, Tab, Up, Down, Interrupt };
    explicit TerminalInput(QWidget* parent = nullptr);

    std::function<void(Key, QKeyEvent*)> on_key;
    // Every key press, before any handling (activity).
    std::function<void()> on_any_key;

  protected:
    bool event(QEvent* e) override;
};

namespace ssh_terminal {

// The output area keeps the newest lines up to this many.
inline constexpr int MAX_OUTPUT_LINES = 20000;

// UTF-8 decoding that drops what is not valid UTF-8, one chunk at a time: a
// character split across two chunks is dropped, never shown wrongly.
std::string decode_utf8_dropping_invalid(std::string_view bytes);

// The prompt label's new text for an appended chunk, or nothing: the last
// line of the trimmed chunk when it holds "$ " or "# ".
std::optional<QString> detect_prompt(const QString& chunk);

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

// Start of the word being completed: after the last blank before cursor.
int completion_word_start(const QString& text, int cursor);
// Longest common beginning of all names, never ending inside a surrogate pair.
QString longest_common_prefix(const QStringList& names);

}  // namespace ssh_terminal
