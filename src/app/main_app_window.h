#pragma once
// The one main window. It holds the stores, start-up and exit, and wires its
// parts: the session registry, the viewport grid, the sidebar, the reconnect
// scheduler, the idle supervisor, the control bar, the loading overlay and
// the controllers of the recycle bin, the broadcast and the diagnostic
// windows. Operations that touch several parts (adding, removing, activating
// a session, the layout refresh) live here; the rest is one-line hand-overs.
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/broadcast_controller.h"
#include "app/control_bar.h"
#include "app/diagnostics_controller.h"
#include "app/loading_overlay.h"
#include "app/recycle_bin_controller.h"
#include "app/session_registry.h"
#include "app/window_stores.h"
#include "core/connection_details.h"
#include "sessions/session_host.h"
#include "windows/broadcast_target.h"

class BaseSession;
class QFrame;
class QLabel;
class QMenu;
class QPoint;
class QTimer;
class QWidget;
class QPushButton;
class QCloseEvent;
class QEvent;
class GlobalInputFilter;
class WindowSessionHost;
class ViewportGrid;
class SessionSidebar;
class ReconnectScheduler;
class IdleSupervisor;
class HeadCommandWindow;
class HeadCommandPopup;

class MainAppWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainAppWindow(QWidget* parent = nullptr);
    ~MainAppWindow() override;

    // Tests keep the process alive after closing; the program ends at once.
    static void set_exit_process_on_close(bool exit) { exit_process_on_close_ = exit; }

    // --- the parts ---
    const SessionRegistry& registry() const { return registry_; }
    ViewportGrid& grid() const { return *grid_; }
    SessionSidebar& sidebar() const { return *sidebar_; }
    ReconnectScheduler& reconnects() const { return *reconnects_; }
    IdleSupervisor& idle() const { return *idle_; }
    const WindowStores& stores() const { return stores_; }

    // --- start-up, exit ---
    void run_app();
    void on_app_closing();
    bool refused() const { return refused_; }  // no encryption facility: never started
    bool started() const { return started_; }  // run_app has run
    // The records that on_app_closing keeps: connected sessions in sidebar order.
    std::vector<ConnectionDetails> sessions_to_keep() const;
    // Start-up: offers the sessions of the last exit, when there are any.
    void prompt_to_restore_sessions();

    // --- sessions across the parts ---
    void add_session(const ConnectionDetails& details);
    // Adds many sessions in order, a few per turn of the event loop, so a
    // restore of hundreds never holds the window up.
    void add_sessions(const std::vector<ConnectionDetails>& list);
    // A session built elsewhere (with the window's session_context), its view
    // in frame when it has one; the registry keys it by its id.
    void adopt_session(std::shared_ptr<BaseSession> s, QFrame* frame);
    void remove_sessions(const std::vector<std::string>& session_ids);
    void remove_sessions(const std::vector<int>& session_ids);
    void set_active_session(int session_id);
    void update_session_status(int session_id, const QString& new_label,
                               const QString& color = QString());
    // Finds the address class of the session's host on a worker and keeps it
    // with the session; icons and counts then follow. Called when a session is
    // added and at each reconnection. The window never waits on a look-up.
    void refresh_ip_type(int session_id);

    // Builds the session object of a kind (upper-cased protocol); runs on the
    // connection worker. Tests swap in their own kinds.
    using SessionFactory = std::function<std::shared_ptr<BaseSession>(const std::string& kind,
                                                                      SessionContext context)>;
    void set_session_factory(SessionFactory factory) { session_factory_ = std::move(factory); }
    // What a session of this window is built from: this window as its host
    // and the window's stores.
    SessionContext session_context(int session_id, QWidget* frame,
                                   const ConnectionDetails& details) const;
    // The saved connections that details' "Connect via" chain names, by label.
    std::map<std::string, ConnectionDetails> saved_hops_of(const ConnectionDetails& details) const;

    // --- layout refresh ---
    void schedule_update_layout();
    // The refresh itself; runs from the timer that schedule_update_layout arms.
    void update_layout();
    bool layout_pending() const;
    // Application-wide left press: a press into a viewport activates its session.
    void _handle_global_click(QObject* pressed, QEvent* event);

    // --- the control bar ---
    ControlBar& control_bar() const { return *control_bar_; }
    QPushButton* control_button(const std::string& text) const {
        return control_bar_->button(text);
    }
    QLabel* time_label() const { return control_bar_->time_label(); }
    QLabel* recycle_bin_label() const { return control_bar_->recycle_bin_label(); }
    void update_time_label() { control_bar_->update_time_label(); }
    QWidget* main_area() const;

    // --- the loading overlay ---
    LoadingOverlay& overlay() const { return *overlay_; }
    // A share of the overlay until the token ends; see loading_overlay.h.
    BusyToken begin_busy(const QString& text) { return overlay_->begin_busy(text); }
    // The window's own share: show does nothing while the overlay is shown;
    // update replaces the lines given (nullopt keeps a line) of the window's
    // own share; hide ends it.
    void show_loading_overlay(const QString& message = QStringLiteral("Processing..."));
    void update_loading_progress(const std::optional<QString>& message_text = {},
                                 const std::optional<QString>& progress_text = {});
    void hide_loading_overlay() { own_busy_.end(); }
    QWidget* loading_overlay() const { return overlay_->overlay(); }
    QLabel* loading_message_label() const { return overlay_->message_label(); }
    QLabel* loading_progress_label() const { return overlay_->progress_label(); }

    // --- openers ---
    void open_connection_dialog();
    // The menu for the entry at pos (session list viewport coordinates), or
    // null below the last entry; the caller owns it. Adjusts the selection.
    QMenu* build_sidebar_context_menu(const QPoint& pos);
    void on_settings_changed();

    // --- diagnostic windows (each modal, deleted when closed) ---
    DiagnosticsController& diagnostics() const { return *diagnostics_; }
    void open_command_guide_window() { diagnostics_->open_command_guide_window(); }
    void open_health_check_window() { diagnostics_->open_health_check_window(); }
    void open_error_log_window() { diagnostics_->open_error_log_window(); }
    void open_devices_window(int session_id) { diagnostics_->open_devices_window(session_id); }

    // --- recycle bin ---
    RecycleBinController& bin() const { return *bin_; }
    void open_recycle_bin_window() { bin_->open_recycle_bin_window(); }
    void on_bin_window_close() { bin_->on_bin_window_close(); }
    void update_recycle_bin_status() { bin_->update_recycle_bin_status(); }
    void undo_action() { bin_->undo_action(); }
    void redo_action() { bin_->redo_action(); }

    // --- broadcast ("Head Command") ---
    BroadcastController& broadcast() const { return *broadcast_; }
    void open_head_command_window() { broadcast_->open_head_command_window(); }
    HeadCommandWindow* head_command_window() const { return broadcast_->head_command_window(); }
    HeadCommandPopup* head_command_popup() const { return broadcast_->head_command_popup(); }

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The real protocol table, used when no factory is set.
    static std::shared_ptr<BaseSession> make_session_of_kind(const std::string& kind,
                                                             SessionContext context);
    void _create_main_widgets();
    void install_global_bindings();
    void place_main_area();
    void show_sidebar_context_menu(const QPoint& pos);
    void release_unbuilt_session(int session_id);
    void register_session(std::shared_ptr<BaseSession> s);
    void handle_connect_result(int session_id, bool ok, const std::string& error);
    void build_connected_session(int session_id);
    // Views are built one per turn of the event loop, so that many sessions
    // connecting at once (a restore) never hold the window up for long.
    void queue_build(int session_id);
    void build_next_queued();
    void worker_done(int session_id);
    void add_next_queued();

    static inline bool exit_process_on_close_ = true;
    bool refused_ = false;
    bool started_ = false;
    WindowStores stores_;
    SessionRegistry registry_;
    // Held by shared_ptr: the tokens it gives out see it weakly.
    std::shared_ptr<LoadingOverlay> overlay_;
    BusyToken own_busy_;  // show_loading_overlay's share
    ControlBar* control_bar_ = nullptr;
    ViewportGrid* grid_ = nullptr;
    SessionSidebar* sidebar_ = nullptr;
    ReconnectScheduler* reconnects_ = nullptr;
    IdleSupervisor* idle_ = nullptr;
    RecycleBinController* bin_ = nullptr;
    BroadcastController* broadcast_ = nullptr;
    DiagnosticsController* diagnostics_ = nullptr;
    SessionFactory session_factory_;
    std::shared_ptr<WindowSessionHost> session_host_;
    QPointer<GlobalInputFilter> global_filter_;
    QTimer* _update_job = nullptr;
    QPointer<QWidget> main_area_;
    // Frames removed while their worker may still hand them to the session;
    // kept hidden until the worker is done.
    std::map<int, QPointer<QFrame>> orphan_frames_;
    std::deque<int> queued_builds_;
    bool build_turn_armed_ = false;
    std::deque<ConnectionDetails> queued_adds_;
};
