#pragma once
// The one main window. It holds the stores, the control bar, the loading
// overlay, the openers of the other windows, start-up and exit, and it wires
// its parts: the session registry, the viewport grid, the sidebar, the
// reconnect scheduler and the idle supervisor. Operations that touch several
// parts (adding, removing, activating a session, the layout refresh) live here.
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

#include "app/session_registry.h"
#include "core/connection_details.h"
#include "sessions/session_host.h"
#include "windows/broadcast_target.h"

class BaseSession;
class QFrame;
class QLabel;
class QMenu;
class QPoint;
class QProgressBar;
class QTimer;
class QWidget;
class QPushButton;
class QCloseEvent;
class QEvent;
class GlobalInputFilter;
class CryptoManager;
class CredentialsManager;
class SettingsManager;
class SessionStateManager;
class RecycleBinManager;
class SoundManager;
class CommandHistoryManager;
class LoginHistoryManager;
class ErrorLogManager;
class WindowSessionHost;
class ViewportGrid;
class SessionSidebar;
class ReconnectScheduler;
class IdleSupervisor;
class SftpChannel;
class DiagnosticsHost;
class HeadCommandWindow;
class HeadCommandPopup;

// The stores of the window, created in this order: crypto_manager,
// cred_manager, settings_manager, session_state_manager, recycle_bin_manager,
// sound_manager, command_history_manager, login_history_manager,
// error_log_manager. All null when the window refused to start.
struct WindowStores {
    WindowStores();
    ~WindowStores();
    std::unique_ptr<CryptoManager> crypto_manager;
    std::unique_ptr<CredentialsManager> cred_manager;
    std::unique_ptr<SettingsManager> settings_manager;
    std::unique_ptr<SessionStateManager> session_state_manager;
    std::unique_ptr<RecycleBinManager> recycle_bin_manager;
    std::unique_ptr<SoundManager> sound_manager;
    std::unique_ptr<CommandHistoryManager> command_history_manager;
    std::unique_ptr<LoginHistoryManager> login_history_manager;
    std::unique_ptr<ErrorLogManager> error_log_manager;
};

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

    // --- layout refresh ---
    void schedule_update_layout();
    // The refresh itself; runs from the timer that schedule_update_layout arms.
    void update_layout();
    bool layout_pending() const;
    // Application-wide left press: a press into a viewport activates its session.
    void _handle_global_click(QObject* pressed, QEvent* event);

    // --- control bar, overlay, openers ---
    QPushButton* control_button(const std::string& text) const;
    QFrame* control_bar() const;
    QLabel* time_label() const;
    QLabel* recycle_bin_label() const;
    QWidget* main_area() const;
    void update_time_label();
    void show_loading_overlay(const QString& message = QStringLiteral("Processing..."));
    void update_loading_progress(const std::optional<QString>& message_text = {},
                                 const std::optional<QString>& progress_text = {});
    void hide_loading_overlay();
    QWidget* loading_overlay() const;
    QLabel* loading_message_label() const;
    QLabel* loading_progress_label() const;
    // The overlay's progress bar beside the progress line (fraction 0..1;
    // nullopt hides it) and its "Cancel" button (an empty function hides it).
    void set_loading_fraction(std::optional<double> fraction);
    void set_loading_cancel(std::function<void()> on_cancel);
    QProgressBar* loading_progress_bar() const;
    QPushButton* loading_cancel_button() const;
    void open_connection_dialog();
    // The menu for the entry at pos (session list viewport coordinates), or
    // null below the last entry; the caller owns it. Adjusts the selection.
    QMenu* build_sidebar_context_menu(const QPoint& pos);
    void on_settings_changed();

    // --- diagnostic windows (each modal, deleted when closed) ---
    void open_command_guide_window();
    void open_health_check_window();
    void open_error_log_window();
    // The devices window of one SSH session (its "Devices" button).
    void open_devices_window(int session_id);
    // What the diagnostic windows see of this window: the connected SSH
    // sessions' connections and the loading overlay.
    std::shared_ptr<DiagnosticsHost> diagnostics_host() const;

    // --- recycle bin ---
    void open_recycle_bin_window();
    void on_bin_window_close();
    // Shows the bin's size in the control bar; the walk runs on a worker.
    void update_recycle_bin_status();
    void undo_action();
    void redo_action();
    // The SFTP channels of the registered SSH sessions, taken on the UI thread.
    std::map<int, std::shared_ptr<SftpChannel>> bin_sessions() const;
    // "0 B", "512 B", "1.5 KB", "3.0 MB", ...
    static QString format_bin_size(uint64_t bytes);

    // --- broadcast ---
    // The "Head-Command" button: the open window comes to the front, or a
    // new one opens.
    void open_head_command_window();
    HeadCommandWindow* head_command_window() const;
    // The broadcast status popup (the one shown, its rows, its closing).
    HeadCommandPopup* head_command_popup() const;
    // The registered SSH sessions that are connected, in registration order.
    BroadcastTargets broadcast_targets() const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The real protocol table, used when no factory is set.
    static std::shared_ptr<BaseSession> make_session_of_kind(const std::string& kind,
                                                             SessionContext context);
    void _create_main_widgets();
    void _install_global_bindings();
    void _place_main_area();
    void show_sidebar_context_menu(const QPoint& pos);
    void _release_unbuilt_session(int session_id);
    void _register_session(std::shared_ptr<BaseSession> s);
    void _handle_connect_result(int session_id, bool ok, const std::string& error);
    void _build_connected_session(int session_id);
    // Views are built one per turn of the event loop, so that many sessions
    // connecting at once (a restore) never hold the window up for long.
    void _queue_build(int session_id);
    void _build_next_queued();
    void _worker_done(int session_id);

    static inline bool exit_process_on_close_ = true;
    bool refused_ = false;
    bool started_ = false;
    WindowStores stores_;
    SessionRegistry registry_;
    ViewportGrid* grid_ = nullptr;
    SessionSidebar* sidebar_ = nullptr;
    ReconnectScheduler* reconnects_ = nullptr;
    IdleSupervisor* idle_ = nullptr;
    SessionFactory session_factory_;
    std::shared_ptr<WindowSessionHost> session_host_;
    QPointer<GlobalInputFilter> global_filter_;
    QTimer* _update_job = nullptr;
    QTimer* clock_timer_ = nullptr;

    QPointer<QFrame> control_bar_;
    QPointer<QLabel> time_label_;
    QPointer<QLabel> recycle_bin_label_;
    QPointer<QWidget> main_area_;
    // Control-bar buttons by their text ("Add New Connection", "Settings", ...).
    std::map<std::string, QPointer<QPushButton>> control_buttons_;
    QPointer<QWidget> loading_overlay_;
    QPointer<QLabel> loading_message_label_;
    QPointer<QLabel> loading_progress_label_;
    QPointer<QProgressBar> loading_progress_bar_;
    QPointer<QPushButton> loading_cancel_button_;
    std::function<void()> loading_cancel_;
    QPointer<QWidget> focus_before_overlay_;
    // Frames removed while their worker may still hand them to the session;
    // kept hidden until the worker is done.
    std::map<int, QPointer<QFrame>> orphan_frames_;
    std::deque<int> queued_builds_;
    bool build_turn_armed_ = false;
    std::deque<ConnectionDetails> queued_adds_;
    void _add_next_queued();
    QPointer<HeadCommandWindow> head_command_window_;
    QPointer<HeadCommandPopup> head_command_popup_;
    // The last size walk asked for; a later one supersedes it.
    std::shared_ptr<int> bin_status_token_ = std::make_shared<int>(0);
};
