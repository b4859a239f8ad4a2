#pragma once
// The full terminal of an SSH session whose record says "Full": the view in
// place of the line terminal, the adapter that parses off the UI thread, and
// the reader of the one full shell. Keys and sizes go through the session's
// output queue, so the strand and the UI thread never wait on the server.
#include <QPointer>
#include <atomic>
#include <memory>
#include <string>

#include "sessions/full_terminal_view.h"

class FullTerminalAdapter;
class QLabel;
class SessionLogFeed;
class TerminalFindBar;
class TopBarLayout;
class QWidget;
class SshSessionCore;
class SshShell;

class SshFullTerminalPart {
  public:
    explicit SshFullTerminalPart(SshSessionCore& session);
    ~SshFullTerminalPart();
    SshFullTerminalPart(const SshFullTerminalPart&) = delete;
    SshFullTerminalPart& operator=(const SshFullTerminalPart&) = delete;

    // The window title the program in the terminal sets, as a tool of the
    // top bar (hidden while there is none); before create_view.
    void add_title_label(TopBarLayout& row, QWidget* bar);
    // Before create_view: the lines the scrollback keeps (the Settings'
    // value when the session was made or the Settings last saved).
    void set_scrollback_lines(size_t lines) { scrollback_lines_ = lines; }
    // The log the terminal's output goes to (the session's), before start.
    void set_session_log(SessionLogFeed* log) { log_ = log; }
    // The view (the session's terminal output) with the find bar
    // (Ctrl+Shift+F) over its top, built once; what the session lays out.
    QWidget* create_view(QWidget* parent);
    QWidget* widget() const { return box_; }
    FullTerminalView* view() const { return view_; }
    TerminalFindBar* find_bar() const { return find_bar_; }
    // The view's size in cells, for the shell to open with.
    int cols() const;
    int rows() const;

    // Reads shell into the view (after every (re)connection); a reader of an
    // earlier shell stops first.
    void start(std::shared_ptr<SshShell> shell);
    // The reader ends within 0.1 s; keys written after it go nowhere.
    void stop();
    // The program's own lines ("[INFO]", "[ERROR]"), shown in the terminal
    // and written to the log as the program's.
    void show_own_text(const std::string& text);
    // What the title label shows: the title with control characters taken
    // out, at most TITLE_SHOWN characters (cut with "…").
    static constexpr int TITLE_SHOWN = 40;
    static QString shown_title(const QString& title);

  private:
    SshSessionCore& session_;
    QPointer<QWidget> box_;
    QPointer<FullTerminalView> view_;
    QPointer<TerminalFindBar> find_bar_;
    size_t scrollback_lines_ = TerminalScrollback::DEFAULT_LINES;
    SessionLogFeed* log_ = nullptr;
    QPointer<QLabel> title_label_;
    std::unique_ptr<FullTerminalAdapter> adapter_;
    std::shared_ptr<std::atomic<bool>> stop_;
};
