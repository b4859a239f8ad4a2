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

// Start of the word being completed: after the last blank before cursor.
int completion_word_start(const QString& text, int cursor);
// Longest common beginning of all names, never ending inside a surrogate pair.
QString longest_common_prefix(const QStringList& names);

}  // namespace ssh_terminal
