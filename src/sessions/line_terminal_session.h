#pragma once
// One line terminal (output area, command entry, history, Ctrl+C) over any
// transport that can hand over what is waiting, write, tell whether it is
// open and close. Telnet and serial sessions are this terminal with their
// differences given as a table of traits.
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/password_prompt.h"
#include "core/terminal_text.h"
#include "sessions/base_session.h"
#include "sessions/session_log_feed.h"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class CommandHistoryManager;
class FullTerminalAdapter;
class FullTerminalFeed;
class FullTerminalView;
class TerminalView;

// The connection under a line terminal. Every call may come from the read
// loop's thread or the UI thread at the same time.
class LineTransport {
  public:
    struct Chunk {
        std::string bytes;
        bool end_of_stream = false;  // the peer closed and nothing is left
        // Set with end_of_stream when this side ended the connection, and why.
        std::string end_reason;
        bool echo_withheld = false;  // the peer took the echo to hide what is typed
    };
    virtual ~LineTransport() = default;
    // Everything that is waiting, without blocking; throws on failure.
    virtual Chunk read_waiting() = 0;
    // Writes all bytes; throws std::exception with the reason.
    virtual void write(std::string_view bytes) = 0;
    // Keys of a full terminal, as the kind's wire wants them.
    virtual void write_keys(std::string_view bytes) { write(bytes); }
    // The full terminal's size in cells, where the kind has a way to tell it.
    virtual void set_window_size(int cols, int rows) {
        (void)cols;
        (void)rows;
    }
    virtual bool is_open() const = 0;
    virtual void close() = 0;
};

// A transport over a client that writes, tells whether it is open and closes
// by itself; the kind adds how it reads what is waiting.
template <class Client>
class ClientTransport : public LineTransport {
  public:
    explicit ClientTransport(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    void write(std::string_view bytes) override { client_->write(bytes); }
    bool is_open() const override { return client_->is_open(); }
    void close() override { client_->close(); }

  protected:
    std::shared_ptr<Client> client_;
};

// Where the kinds of line terminal differ.
struct LineTerminalTraits {
    TextCoding received;          // decoding of what arrives; other bytes dropped
    TextCoding typed;             // encoding of a typed line
    const char* line_ending;      // appended to each line sent
    bool local_echo;              // the line and a line feed go into the output
    int poll_interval_ms;         // pause between reading rounds
    bool end_closes_session;      // end of the stream closes the session
    bool read_failure_ends_loop;  // otherwise a failed read is tried again
    const char* history_label;    // label in the history for a record without one
};

// clang-format off
// The table of differences:             received           typed              ending  echo   poll  end closes  failure ends  history label
inline constexpr LineTerminalTraits TELNET_TRAITS{TextCoding::Ascii, TextCoding::Ascii, "\n",   false, 100,  true,       false,        "Unknown Telnet"};
inline constexpr LineTerminalTraits SERIAL_TRAITS{TextCoding::Utf8,  TextCoding::Utf8,  "\r\n", true,  50,   false,      true,         "Unknown Serial"};
// clang-format on

// While idle the loop reads nothing and looks again after this long.
inline constexpr int IDLE_POLL_MS = 500;
// A full terminal's pause between reading rounds: keys echo without a lag.
inline constexpr int FULL_POLL_MS = 10;
// The loop reads nothing while this much of what it read waits for the UI thread.
inline constexpr size_t MAX_UNSHOWN_BYTES = 4u << 20;

// Bytes to text (terminal_text::decode): ASCII keeps bytes below 0x80; UTF-8
// keeps whole valid sequences. Everything else is dropped.
std::string decode_received(std::string_view bytes, TextCoding coding);

class LineTerminalSession : public BaseSession {
  public:
    LineTerminalSession(const LineTerminalTraits& traits, SessionContext context);
    ~LineTerminalSession() override;

    void build_ui() override;
    void finish_setup() override;
    void on_closing() override;
    void set_interactive(bool is_interactive) override;
    QWidget* command_field() const override;

    // Bindings of the entry; each returns true when it consumed the key.
    bool handle_terminal_input(QKeyEvent* event = nullptr);
    bool navigate_history(QKeyEvent* event);
    bool send_interrupt(QKeyEvent* event = nullptr);
    void clear_terminal_output();
    void _append_to_terminal(const QString& text);
    // Text from the peer: shown, and looked at for a password prompt.
    void append_peer_text(const QString& text);
    // The peer's echo state after the text posted before it (Telnet).
    void set_peer_echo_withheld(bool withheld);
    // The lines sent in this session, oldest first (a repeated line once);
    // Up and Down walk them from history_index.
    const std::vector<std::string>& command_history() const { return command_history_; }
    int history_index() const { return history_index_; }

    // The record's terminal choice picks the view it opens with; the top
    // bar's button switches a live session between the line terminal and
    // the full terminal over the same stream.
    bool full_mode() const { return full_mode_.load(); }
    QPushButton* terminal_mode_button() const;
    void switch_terminal_mode();
    FullTerminalView* full_view() const;

    const LineTerminalTraits& traits;
    QPointer<TerminalView> output_area;  // also terminal_output of the base
    QPointer<QLineEdit> terminal_input;
    QPointer<QPushButton> clear_button;
    // What the output shows, in a file while the settings want it.
    const SessionLogFeed& session_log() const { return session_log_; }

  protected:
    // The open transport, or null before connect succeeded.
    std::shared_ptr<LineTransport> transport() const { return link_; }
    // connect() of a kind: open() makes the transport or throws with the reason.
    ConnectResult connect_with(const std::function<std::shared_ptr<LineTransport>()>& open);
    // Runs on the reader's thread until the stop flag is set; log_screen
    // (SessionLogFeed::screen_writer) gets what arrives in full mode.
    void read_loop_threaded(std::function<void(std::string_view)> log_screen);
    // UI thread: the transport ended the connection for reason; the pane
    // stays with the reason shown until the user disconnects.
    void connection_ended(const QString& reason);
    CommandHistoryManager* command_history_manager() const;

  private:
    // Masks the entry while the last line shown asks for a password or the
    // peer withholds the echo; the line typed then is kept out of the history.
    void update_secret_state();
    // The full terminal's widgets and adapter, made the first time they are
    // wanted; its keys and size go through the output queue.
    void create_full_terminal();
    // Shows the view of the current mode and gives it the focus when active.
    void show_mode_view();
    // The full terminal's input for the read loop, if it is in full mode.
    std::optional<FullTerminalFeed> full_feed() const;
    // In full mode before the view was first shown: nothing is read yet.
    bool full_waits_for_view() const;

    std::shared_ptr<LineTransport> link_;
    // Set on the UI thread, read by the read loop's thread.
    std::atomic<bool> stop_thread_{false};
    std::vector<std::string> command_history_;
    int history_index_ = 0;
    terminal_text::PromptTracker prompt_;
    bool peer_echo_withheld_ = false;
    SessionLogFeed session_log_;

    // Read by the read loop's thread.
    std::atomic<bool> full_mode_{false};
    // Shared with the view's paint watch, which may outlive the session.
    const std::shared_ptr<std::atomic<bool>> full_shown_ = std::make_shared<std::atomic<bool>>(false);
    QPointer<QWidget> line_frame_;
    QPointer<QWidget> full_frame_;
    QPointer<FullTerminalView> full_view_;
    QPointer<QPushButton> mode_button_;
    QPointer<QLabel> title_label_;
    // Destroyed before the base's output queue: its sink is never called after.
    std::unique_ptr<FullTerminalAdapter> adapter_;
    mutable std::mutex feed_mutex_;
    std::shared_ptr<FullTerminalFeed> feed_;
};
