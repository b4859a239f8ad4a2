#pragma once
// The terminal of the SSH session: the shell reader, the output area with its
// find bar, the command field with its prompt, history, Tab completion and
// Ctrl+C, and the text rules of the shell's command line (decoding, prompt,
// completion).
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/password_prompt.h"
#include "core/terminal_buffer.h"
#include "sessions/session_log_feed.h"

class QEvent;
class QKeyEvent;
class QLabel;
class QObject;
class QPushButton;
class QWidget;
class SshBrowserPanes;
class SshSessionCore;
class SshShell;
class TerminalView;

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

// The terminal part of an SSHSession. UI thread unless marked.
class SshTerminal {
  public:
    // panes: the remote folder that nano and cd lines are read against, and
    // that follows a cd.
    SshTerminal(SshSessionCore& core, SshBrowserPanes& panes);
    SshTerminal(const SshTerminal&) = delete;
    SshTerminal& operator=(const SshTerminal&) = delete;

    // While the view is built: the output area with its find bar above the
    // prompt, the command field and Clear. Clicks on the output's viewport
    // go through activity_filter. The field starts disabled.
    QWidget* create_terminal(QWidget* parent, QObject* activity_filter);

    // A reader for the session's current shell; any older one ends. The
    // shared shell reader (ssh_shell_readers.h) moves its output to the
    // output area; it ends when the reader is stopped or its channel closes
    // or fails, and never keeps the session alive. While the session is
    // idle, output waits in the channel.
    void start_reader();
    // Any thread: every reader ends.
    void stop_reader();

    // Any thread: queues text for the output area. Appends are written in
    // call order and coalesced, so a burst costs one repaint.
    void append_to_terminal(const std::string& text);
    void append_to_terminal(const QString& text);
    // The same for what the shell sent: it is also looked at for a password
    // prompt, which masks the command field and keeps its line out of every
    // history.
    void append_shell_output(const std::string& text);
    // Writes text at the end of the output area, scrolls, and runs the
    // prompt detection.
    void _append_to_terminal(const QString& text);
    void clear_terminal_output();

    // The session's log: it gets what the output area gets, in the same
    // order, the shell's text apart from the program's own lines.
    SessionLogFeed& session_log() { return log_; }
    const SessionLogFeed& session_log() const { return log_; }
    // Opens the log if the session's settings want one (once).
    void start_session_log();
    // After a reconnection: what is shown so far goes into the log before
    // its reconnection mark, the new shell's output after it.
    void log_reconnected();

    // Key handlers of the command field; each consumes its key.
    void handle_terminal_input(QEvent* event = nullptr);
    void navigate_history(QKeyEvent* event);
    void send_interrupt(QEvent* event = nullptr);
    void handle_tab_completion(QEvent* event = nullptr);

    // A broadcast line: echoed as "[HEAD-CMD]", kept in command_history and
    // the history store, and sent unchanged (no nano, no cd tracking)
    // through the output queue. sent runs once, on any thread: true once the
    // line went out, false when there is no shell, the session is not
    // connected, the write failed or the session ended first.
    void execute_head_command(const std::string& command, std::function<void(bool sent)> sent);
    // send_interrupt that also says, the same way, whether 0x03 went out.
    void send_interrupt_then(std::function<void(bool sent)> sent);

    // Whether the server has nano; set by the session's check after connecting.
    bool nano_installed() const { return nano_installed_; }
    void set_nano_installed(bool installed) { nano_installed_ = installed; }
    // The editor registers itself here; without it a nano line goes to the
    // shell unchanged. Called with the full remote path of the file.
    void set_open_nano_editor_with_path(std::function<void(const std::string& path)> open);

    // The lines sent this session, oldest first, and the position Up/Down
    // walk from (size() is the empty line after the newest).
    const std::vector<std::string>& command_history() const { return command_history_; }
    int history_index() const { return history_index_; }

    TerminalView* view() const;
    // Output kept for a view that is not built yet (empty once it is).
    std::string held_output() const { return held_ ? held_->text() : std::string(); }
    TerminalInput* input() const;
    QLabel* prompt_label() const;
    QPushButton* clear_button() const;

  private:
    void flush_terminal();
    void queue_output(const std::string& text, bool from_shell);
    void update_secret_state();
    bool secret() const;
    void detect_prompt(const std::optional<std::string>& prompt);

    SshSessionCore& session_;
    SshBrowserPanes& panes_;
    QPointer<TerminalView> view_;
    QPointer<TerminalInput> input_;
    QPointer<QLabel> prompt_label_;
    QPointer<QPushButton> clear_button_;

    // The stop flag of the current reader; a new reader gets a new one.
    std::mutex reader_mutex_;
    std::shared_ptr<std::atomic<bool>> reader_stop_;

    // Output queued by append_to_terminal, written by the next flush.
    std::mutex pending_mutex_;
    struct Pending {
        std::string text;  // UTF-8
        bool from_shell;
    };
    std::deque<Pending> pending_output_;
    terminal_text::PromptTracker prompt_;
    bool flush_posted_ = false;
    // Output that came while the view was not built; it moves into the view
    // when the view is made, with the prompt it showed.
    std::unique_ptr<TerminalBuffer> held_;
    std::optional<std::string> held_prompt_;
    void hold(std::string_view text);

    std::vector<std::string> command_history_;
    int history_index_ = 0;
    std::atomic<bool> nano_installed_{false};
    std::function<void(const std::string& path)> open_nano_editor_with_path_;
    SessionLogFeed log_;
};

namespace ssh_terminal {

// Style of the flat buttons of the session's bars.
QString flat_button_style(const char* bg, const char* fg, const QString& padding);

// The output area keeps the newest lines up to this many.
inline constexpr int MAX_OUTPUT_LINES = 20000;

// UTF-8 decoding that drops what is not valid UTF-8, one chunk at a time: a
// character split across two chunks is dropped, never shown wrongly.
std::string decode_utf8_dropping_invalid(std::string_view bytes);

// The prompt label's new text for an appended chunk, or nothing: the last
// line of the trimmed chunk when it holds "$ " or "# ".
std::optional<QString> detect_prompt(const QString& chunk);

// Start of the word being completed: after the last blank or command
// separator before cursor that stands outside quotes; -1 when the word needs
// an expansion only the shell can do (ssh_terminal::completion_word).
int completion_word_start(const QString& text, int cursor);
// Longest common beginning of all names, never ending inside a surrogate pair.
QString longest_common_prefix(const QStringList& names);

}  // namespace ssh_terminal
