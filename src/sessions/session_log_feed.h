#pragma once
// A session's side of its log (storage/session_log.h): whether the settings
// and the connection want one, the text the terminal shows fed in screen
// order, the "REC" mark in the top bar while a file is written, and the one
// notice in the terminal when the log stops. Files are written on the
// writer's own thread; nothing here waits on the disk.
#include <QPointer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection_details.h"
#include "storage/session_log.h"
#include "storage/settings_manager.h"

class QLabel;
class QWidget;

class SessionLogFeed {
  public:
    SessionLogFeed();
    ~SessionLogFeed();
    SessionLogFeed(const SessionLogFeed&) = delete;
    SessionLogFeed& operator=(const SessionLogFeed&) = delete;

    // Any thread, before start (the session's constructor, off the UI
    // thread): reads whether and how this connection logs. Later changes of
    // the settings reach the next session, not this one.
    void prepare(const Settings& settings, const ConnectionDetails& details);
    // UI thread: opens the log if prepare wanted one; later calls do nothing.
    // show_notice puts a line into the session's terminal.
    void start(std::function<void(const std::string&)> show_notice);

    // UI thread, in the order the terminal shows them: the peer's text, and
    // the program's own lines ("[INFO] ...", "^C", a local echo).
    void write(std::string_view text);
    void write_own(std::string_view text);
    // UI thread, after start: the writer of a full terminal's reader (one
    // thread at a time), given the stream as the server sent it. It logs what
    // stands on the main screen, never the alternate screen's redraws; keys
    // never reach it. It holds the log, not this feed; once the log has
    // closed it writes nothing. None when nothing is logged.
    std::function<void(std::string_view)> screen_writer() const;
    // The link came back: the same file goes on after a mark line.
    void mark_reconnected();
    // The session ends: what is queued is written and the file closed.
    void close();

    // Whether a file is being written, as the UI thread last heard.
    bool logging() const { return logging_; }
    // The file the mark names (the newest after a roll-over).
    const std::filesystem::path& path() const { return path_; }

    // UI thread: the mark in a new top bar (a TopBarLayout), shown while a
    // file is written, its tooltip and accessible name the file's path.
    void add_mark(QWidget* bar);
    QLabel* mark() const;

    static constexpr const char* MARK_TEXT = "REC";

  private:
    struct Plan {
        SessionLogOptions options;
        session_log_name::Fields fields;
    };
    void on_file_opened(const std::filesystem::path& path);
    void on_stopped(const std::string& reason);
    void update_mark();

    std::optional<Plan> plan_;
    std::shared_ptr<SessionLog> log_;
    bool logging_ = false;
    std::filesystem::path path_;
    QPointer<QLabel> mark_;
    std::function<void(const std::string&)> show_notice_;
    // The writer's events reach this object through it only while it lives.
    std::shared_ptr<SessionLogFeed*> alive_;
};
