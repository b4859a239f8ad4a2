#pragma once
// Joins a FullTerminalView to the stream of one session. The session hooks
// four things: bytes in (feed(), from its reader thread), bytes out (the
// sink: keys, pastes, answers to queries), the size in cells (for SSH
// window-change, Telnet NAWS) and the title.
//
// Parsing runs off the UI thread on a strand of its own for each terminal
// (one job at a time on the "terminal" pool, which grows while every worker
// is busy), so a session that floods delays neither another session nor the
// window. A strand turn works for a few milliseconds and then queues itself
// again behind the others. Keys go to the strand ahead of output not yet
// parsed. The UI gets a frame (a snapshot whose unchanged rows are shared)
// at most every FRAME_MS and never has more than one pending.
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/terminal_cell.h"
#include "core/terminal_scrollback.h"

#include "sessions/full_terminal_view.h"

// What a reader thread holds: the terminal's input, never the UI objects.
class FullTerminalFeed {
  public:
    // Hands bytes to the strand; never waits. False once the terminal has
    // gone (stop reading then). Bytes are never dropped, so the reader
    // itself must stop while has_room() is false: the backlog stays bounded.
    bool write(std::string_view bytes) const;
    bool has_room() const;
    // Waits up to timeout_ms for room; false on time-out or once closed.
    bool wait_for_room(int timeout_ms) const;
    bool closed() const;

    struct State;
    explicit FullTerminalFeed(std::shared_ptr<State> s) : state_(std::move(s)) {}

  private:
    std::shared_ptr<State> state_;
};

class FullTerminalAdapter : public QObject {
    Q_OBJECT

  public:
    static constexpr int FRAME_MS = 16;
    // Output waiting for the strand beyond this stops the reader.
    static constexpr size_t BACKLOG_BYTES = 1024 * 1024;

    // Bytes for the program. Runs on the strand: it must only queue them
    // (a session's output queue), never wait on a connection.
    using Sink = std::function<void(std::string bytes)>;
    // The view's size in cells, on the UI thread, after every change.
    using SizeSink = std::function<void(int cols, int rows)>;

    FullTerminalAdapter(FullTerminalView* view, size_t scrollback_lines = TerminalScrollback::DEFAULT_LINES,
                        QObject* parent = nullptr);
    // The strand stops at its next turn; the sink is never called after.
    ~FullTerminalAdapter() override;

    void set_sink(Sink sink);
    void set_size_sink(SizeSink sink);

    // For the reader thread.
    FullTerminalFeed feed() const;
    // Same as feed().write(bytes), from any thread.
    void write(std::string_view bytes) const { feed().write(bytes); }

    // The program's own lines ("[ERROR] ...") for the screen: line feeds as
    // CR LF, every other control character as '?', since they may quote a
    // server's words.
    static std::string own_text(std::string_view text);

    FullTerminalView* view() const { return view_; }
    int cols() const;
    int rows() const;
    QString title() const { return title_; }
    // Frames shown so far, and bytes parsed (tests and the bench).
    uint64_t frames_shown() const { return frames_; }
    uint64_t parsed_bytes() const;

  signals:
    void title_changed(const QString& title);
    void size_changed(int cols, int rows);

  private:
    friend struct FullTerminalFeed::State;
    void frame_due();
    void show_frame(std::shared_ptr<const TerminalSnapshot> snapshot);

    std::shared_ptr<FullTerminalFeed::State> state_;
    QPointer<FullTerminalView> view_;
    SizeSink size_sink_;
    QString title_;
    qint64 last_frame_ms_ = -1000;
    bool frame_timer_ = false;
    uint64_t frames_ = 0;
};
