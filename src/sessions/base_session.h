#pragma once
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/output_queue.h"
#include "core/connection_details.h"
#include "sessions/session_host.h"

class QEvent;
class QFrame;
class QLabel;
class QVBoxLayout;
class QPushButton;

// Outcome of connect(): success, or the error text shown as
// "Connection Failed\n{error}".
struct ConnectResult {
    bool ok = false;
    std::string error;
    static ConnectResult success() { return {true, {}}; }
    static ConnectResult failure(std::string e) { return {false, std::move(e)}; }
};

// What the main window needs from every session kind. Not a QObject: it is
// constructed on a worker thread and touches no widget until build_ui runs on
// the UI thread. Workers hold it through shared_ptr / weak_ptr. What happens
// to it is reported to its SessionHost.
class BaseSession : public std::enable_shared_from_this<BaseSession> {
  public:
    explicit BaseSession(SessionContext context);
    virtual ~BaseSession();
    BaseSession(const BaseSession&) = delete;
    BaseSession& operator=(const BaseSession&) = delete;

    // Runs on the registry's worker thread; may throw, which counts as failure.
    virtual ConnectResult connect() = 0;
    // The registry's call of connect() on its worker thread: an exception is
    // a failure with its text ("Unknown error" when it has none), and after a
    // failure the session is not connected, whatever the kind left behind.
    ConnectResult attempt_connect();
    // UI thread, after a successful connect (SSH builds its connected view).
    virtual void build_ui() = 0;
    // UI thread, right after build_ui: readers and timers start here.
    virtual void finish_setup() {}
    // Kinds whose connected view can wait until the session is first shown
    // in a viewport: everything but the widgets runs without it.
    virtual bool builds_view_when_shown() const { return false; }
    // UI thread, in place of build_ui for a connected session that is in no
    // viewport: the view is built by build_view_if_deferred when it is shown.
    void defer_view() { view_deferred_ = true; }
    bool view_deferred() const { return view_deferred_; }
    // UI thread, when the session is placed in a viewport: builds a deferred
    // view and puts the last status and the idle cover into it.
    void build_view_if_deferred();
    // Ends the session at the user's request; must be harmless when repeated.
    virtual void on_closing() = 0;
    // The host's removal at the user's request: user_initiated_disconnect
    // first, so that work still under way for the session drops what it
    // brings, then on_closing.
    void close_by_user();
    virtual void set_interactive(bool is_interactive);
    // The field that takes typed commands, where the kind has one.
    virtual QWidget* command_field() const { return nullptr; }

    virtual void enter_idle_mode();
    virtual void exit_idle_mode(QEvent* event = nullptr);
    void show_idle_countdown(int remaining_time);
    void hide_idle_countdown();
    void update_activity(QEvent* event = nullptr);
    void update_maximize_button(bool is_solo);

    // Sessions with file lists (SSH, FTP) override these; refresh_all_sessions calls them.
    virtual bool has_local_treeview() const { return false; }
    virtual bool has_remote_treeview() const { return false; }
    virtual void populate_local_treeview() {}
    virtual void populate_remote_treeview() {}
    // Settings changed in the settings window.
    virtual void on_settings_changed() {}
    // Kinds that get a lost connection back by themselves (SSH) override
    // these; reconnect_now makes one attempt, restart_count starts counting
    // the attempts anew (the user asked).
    virtual bool reconnects() const { return false; }
    virtual void reconnect_now(bool restart_count) { (void)restart_count; }
    // UI thread: the first connection failed; shows why.
    virtual void show_connect_failure(const QString& error);

    // Puts the status text into the identity label in colour (empty: the
    // normal one), behind the address icon or, when standby, the standby star.
    void show_status(const QString& text, const QString& colour, bool standby);

    QWidget* _create_top_bar(QWidget* parent);
    void _build_failed_ui(const QString& message);
    void _create_placeholder_ui(const QString& message);

    // Label for the top bar / histories: `label` or the given fallback.
    std::string label_or(const std::string& fallback) const;
    // What the sidebar shows for this session: `label` or "Session {id}".
    QString tab_text() const;
    // Accessible name "{role}: {tab_text}", so that screen readers tell the
    // widgets of one session from those of another ("Command input",
    // "Terminal output", a file list's caption).
    void name_for_session(QWidget* widget, const QString& role) const;

    // The session frame: every widget of the session lives in it.
    QWidget* master() const { return master_; }
    // The record, the id and the stores it was made with; fixed for its life.
    const ConnectionDetails& details() const { return details_; }
    // UI thread. What the session-state file keeps for the next start: the
    // record with what the user changed on the live session (SSH: its forwards).
    virtual ConnectionDetails restore_record() const { return details_; }
    int session_id() const { return session_id_; }
    const SessionServices& services() const { return services_; }
    // Never null.
    SessionHost& host() const { return *host_; }
    // For workers that must reach the host even after the session has gone
    // (a transfer removes the window's overlay in every case).
    std::shared_ptr<SessionHost> host_handle() const { return host_; }

    // Any thread. Only the session and its kinds write them (the user's
    // close through close_by_user); the host and the windows read.
    bool is_connected() const { return is_connected_.load(); }
    bool user_initiated_disconnect() const { return user_initiated_disconnect_.load(); }
    // Any thread: in idle mode (enter_idle_mode, exit_idle_mode).
    bool is_idle() const { return idle_flag_->load(); }
    // The same flag, shared, so a reader serving many sessions can look at
    // it without holding the session.
    std::shared_ptr<const std::atomic<bool>> idle_flag() const { return idle_flag_; }
    // UI thread. When the user last did something here (now_seconds()):
    // update_activity sets it, the idle check counts from it, and a session
    // sent idle from the menu gets 0 so that the next check leaves it idle.
    double last_activity_time() const { return last_activity_time_; }
    void set_last_activity_time(double t) { last_activity_time_ = t; }

    // Address class of the record's host, found off the UI thread when the session
    // is added and at each reconnection; "unknown" until then.
    std::string ip_type() const;
    void set_ip_type(const std::string& t);
    // The icon of the kept address class.
    QString address_icon() const;
    // Swaps the address-class icon at the start of the identity label for the
    // kept one (a standby star stays).
    void update_identity_icon();

    // The widgets of the view; null while they do not exist.
    QWidget* terminal_output() const { return terminal_output_; }  // terminal kinds only
    QLabel* idle_countdown_label() const;
    QLabel* idle_overlay() const;
    QPushButton* disconnect_button() const;
    QLabel* server_identity_label() const;
    QPushButton* maximize_btn() const;

  protected:
    // Any thread; returns the value it replaces.
    bool set_connected(bool connected) { return is_connected_.exchange(connected); }
    // The idle flag alone, without the cover and the status that
    // enter_idle_mode and exit_idle_mode show.
    void set_idle(bool idle) { idle_flag_->store(idle); }
    // The user ended the session; it stays so.
    void set_user_initiated_disconnect() { user_initiated_disconnect_ = true; }
    // A terminal kind's output area, which the idle cover and countdown cover.
    void set_terminal_output(QWidget* output) { terminal_output_ = output; }
    // Tells the host the session has ended. The host may drop its last
    // reference: callers touch nothing of the session afterwards.
    void report_closed();
    void report_status(const QString& text, const char* colour);
    // connect() of a kind: open() connects or throws with the reason;
    // is_connected follows the outcome.
    ConnectResult connect_by(const std::function<void()>& open);
    // The start of a full view (master must be set): master cleared, the top
    // bar, then an empty frame named body_name on the background over the
    // rest of the height.
    struct ViewFrame {
        QWidget* top_bar = nullptr;
        QFrame* body = nullptr;
    };
    ViewFrame start_view(const QString& body_name);
    // Destroys every child widget of master.
    void clear_master();
    // master's vertical layout, made when missing.
    QVBoxLayout* master_layout();
    // Top bar and one centred message: the failed and placeholder views.
    void show_message_view(const QString& message, const char* colour, bool centred);
    // The deferred view itself; build_ui unless a kind knows better.
    virtual void build_deferred_view() { build_ui(); }
    // Callbacks for widgets of this session: they do nothing once the session is gone.
    std::function<void()> guarded(std::function<void(BaseSession&)> fn);
    std::function<void(QEvent*)> guarded_event(std::function<void(BaseSession&, QEvent*)> fn);

    // Writes to the session's channel and channel closes, in order, off the
    // UI thread: the UI never waits on a connection's lock.
    OutputQueue output_queue;

  private:
    void show_idle_overlay();

    const ConnectionDetails details_;
    const int session_id_;
    const SessionServices services_;
    std::atomic<bool> is_connected_{false};
    std::atomic<bool> user_initiated_disconnect_{false};
    const std::shared_ptr<std::atomic<bool>> idle_flag_ =
        std::make_shared<std::atomic<bool>>(false);
    double last_activity_time_;
    QPointer<QWidget> master_;
    QPointer<QWidget> terminal_output_;
    QPointer<QLabel> idle_countdown_label_;
    QPointer<QLabel> idle_overlay_;
    QPointer<QPushButton> disconnect_button_;
    QPointer<QLabel> server_identity_label_;
    QPointer<QPushButton> maximize_btn_;

    std::shared_ptr<SessionHost> host_;
    bool view_deferred_ = false;
    // The last status shown, for a view built later.
    struct ShownStatus {
        QString text;
        QString colour;
    };
    std::optional<ShownStatus> last_status_;
    mutable std::mutex ip_type_mutex_;
    std::string ip_type_ = "unknown";
};
