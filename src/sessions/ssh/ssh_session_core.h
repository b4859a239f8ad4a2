#pragma once
// What the parts of an SSH session (terminal, remote browser, statistics,
// link supervisor, transfers, file operations, viewers) are given of it: the
// channels of the current connection as a value they copy, the output queue,
// the host, the stores, a weak self that guards their callbacks, and the log
// line of the terminal. Only SSHSession adopts or drops the channels; the
// link supervisor asks it to through adopt_connection / drop_connection.
#include <QString>
#include <atomic>
#include <concepts>
#include <memory>
#include <string>
#include <utility>

#include "common/worker_pool.h"
#include "core/connection_details.h"
#include "protocols/ssh/ssh_connection.h"
#include "sessions/base_session.h"

class QEvent;
class QWidget;
class SftpChannel;
class SshShell;
class SshConnectPlanner;

// The channels of one connection; all null while the link is down.
struct SshChannels {
    std::shared_ptr<SshConnection> connection;
    std::shared_ptr<SftpChannel> sftp;
    std::shared_ptr<SshShell> shell;
};

// Posts f(session) to the UI thread, in order, only while the session lives;
// any thread may hold and use it.
using SshUiPost = GuardedPost<WeakOwner<BaseSession>>;

class SshSessionCore {
  public:
    virtual ~SshSessionCore() = default;

    // Any thread: a copy of the channels of the current connection. A worker
    // takes its copy before it starts.
    virtual SshChannels channels() const = 0;
    // UI thread. A reconnection brought conn: the session makes it its
    // connection and counts as connected.
    virtual void adopt_connection(std::shared_ptr<SshConnection> conn) = 0;
    // UI thread. The link is lost: the session counts as not connected and
    // closes its channels (disconnect_ssh).
    virtual void drop_connection() = 0;
    // UI thread. The set-up of the adopted connection; a session without a
    // full view (its first connection failed) builds it first.
    virtual void set_up_connection() = 0;
    // Any thread: builds each attempt's options from the details and the
    // chain of jump hosts, with the passphrases typed at the first connection.
    // The first connection asks about unknown host keys, reconnections never
    // do and have their own time-out.
    virtual std::shared_ptr<SshConnectPlanner> connect_planner() const = 0;

    // Writes to the shell and channel closes, in order, off the UI thread.
    virtual OutputQueue& output_queue() = 0;
    virtual SessionHost& host() const = 0;
    // For workers that reach the host even after the session has gone.
    virtual std::shared_ptr<SessionHost> host_handle() const = 0;
    virtual const SessionServices& services() const = 0;
    // Guards callbacks of workers, timers and widgets: they run only while
    // the session lives. Promoted on the UI thread only.
    virtual std::weak_ptr<BaseSession> weak_self() const = 0;
    // UI thread (or any thread while the session surely lives): a line for
    // the terminal ("\n[INFO] ...", "\n[ERROR] ...").
    virtual void log_line(const std::string& text) = 0;
    // UI thread, after a reconnection: the session log goes on in the same
    // file after a mark, once what the terminal shows so far is in it.
    virtual void log_reconnected() = 0;
    // UI thread: whether the shell shown now is a full terminal's (its
    // keys, echo and Enter are the program's, not the command field's).
    virtual bool full_terminal() const = 0;

    virtual int session_id() const = 0;
    virtual const ConnectionDetails& details() const = 0;
    virtual std::string label_or(const std::string& fallback) const = 0;
    // The session frame: parent of the parts' timers and widgets.
    virtual QWidget* frame() const = 0;
    virtual bool is_connected() const = 0;
    // The user closed the session: every later step stops.
    virtual bool closed_by_user() const = 0;
    virtual std::shared_ptr<const std::atomic<bool>> idle_flag() const = 0;
    // From the Settings, read at the start and on every change.
    virtual const std::string& download_dir() const = 0;
    virtual bool recycle_bin_enabled() const = 0;

    // UI thread.
    virtual void report_status(const QString& text, const char* colour) = 0;
    virtual void update_activity(QEvent* event) = 0;
    virtual void name_for_session(QWidget* widget, const QString& role) const = 0;
    // The terminal made its output area (the idle overlay covers it).
    virtual void set_terminal_output(QWidget* output) = 0;

    // Posts to the UI thread while the session lives (see SshUiPost).
    SshUiPost ui_post() const { return SshUiPost(weak_owner(weak_self())); }
    // fn, wrapped for a widget's, a timer's or the UI thread's call: it runs
    // only while the session lives.
    // Callable with what fn takes (a signal's leading arguments fit too).
    template <class F>
    auto guarded(F fn) const {
        return [ weak = weak_self(), fn = std::move(fn) ]<class... A>(
                   A && ... args) -> void requires std::invocable<const F&, A...> {
            if (auto live = weak.lock()) fn(std::forward<A>(args)...);
        };
    }
};
