#pragma once
// The one main window. Its operations are split by concern over several .cpp
// files in app/ (start-up, registry, layout, reconnect scheduling, idle, menu).
// Each area adds its members in its own block below; keep edits to your block.
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/insertion_ordered_map.h"
#include "core/connection_details.h"
#include "sessions/session_host.h"

class BaseSession;
class QFrame;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
class QTimer;
class QWidget;
class QPushButton;
class QCloseEvent;
class QEvent;
class QGridLayout;
class QVBoxLayout;
class QLayout;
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

class MainAppWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainAppWindow(QWidget* parent = nullptr);
    ~MainAppWindow() override;

    // --- start-up, widgets, clock, exit ---
    void run_app();
    void _create_main_widgets();
    void update_time_label();
    void on_app_closing();
    // The records that on_app_closing keeps: connected sessions in sidebar order.
    std::vector<ConnectionDetails> sessions_to_keep() const;
    // True once the constructor refused to start (no encryption facility).
    bool refused = false;
    bool started = false;  // run_app has run
    // Tests keep the process alive after closing; the program ends at once.
    static inline bool exit_process_on_close = true;

    QPointer<QLabel> time_label;
    QPointer<QLabel> recycle_bin_label;
    QPointer<QFrame> control_bar;
    QPointer<QWidget> main_area;
    QPointer<QFrame> sidebar_frame;
    QPointer<QLabel> reconnect_countdown_label;
    QPointer<QPushButton> reconnect_all_button;
    QPointer<QLabel> public_ip_label;
    QPointer<QLabel> local_ip_label;
    QPointer<QTreeWidget> session_sidebar_tree;
    QPointer<QFrame> right_pane;
    QPointer<QWidget> content_area;
    std::vector<QPointer<QFrame>> session_frames;  // the four viewports
    // Control-bar buttons by their text ("Add New Connection", "Settings", ...).
    std::map<std::string, QPointer<QPushButton>> control_buttons;
    QTimer* clock_timer = nullptr;

    // --- managers, created in this order: crypto_manager, cred_manager,
    // settings_manager, session_state_manager, recycle_bin_manager,
    // sound_manager, command_history_manager, login_history_manager,
    // error_log_manager ---
    std::unique_ptr<CryptoManager> crypto_manager;
    std::unique_ptr<CredentialsManager> cred_manager;
    std::unique_ptr<SettingsManager> settings_manager;
    std::unique_ptr<SessionStateManager> session_state_manager;
    RecycleBinManager* recycle_bin_manager = nullptr;  // the recycle bin is not built
    std::unique_ptr<SoundManager> sound_manager;
    std::unique_ptr<CommandHistoryManager> command_history_manager;
    std::unique_ptr<LoginHistoryManager> login_history_manager;
    std::unique_ptr<ErrorLogManager> error_log_manager;

    // --- registry ---
    void add_session(const ConnectionDetails& details);
    void remove_sessions(const std::vector<std::string>& session_ids);
    void remove_sessions(const std::vector<int>& session_ids);
    void set_active_session(int session_id);
    void update_session_status(int session_id, const QString& new_label,
                               const QString& color = QString());
    void update_sidebar_status(int session_id, const std::string& status_tag);
    void refresh_all_sessions();
    void open_connection_dialog();
    std::shared_ptr<BaseSession> session(int session_id) const;
    bool is_registered(int session_id) const { return sessions.contains(session_id); }
    // Ids arrive as numbers or as their decimal text (sidebar entry ids).
    static std::optional<int> parse_session_id(const std::string& text);
    // Finds the address class of the session's host on a worker and keeps it
    // with the session; icons and counts then follow. Called when a session is
    // added and at each reconnection. The window never waits on a look-up.
    void refresh_ip_type(int session_id);

    // Sidebar entries: id text in column 0's Qt::UserRole, status tags in UserRole + 1.
    QTreeWidgetItem* sidebar_entry(int session_id) const;
    std::vector<std::string> sidebar_tags(int session_id) const;
    std::vector<int> sidebar_order() const;  // entry ids, top to bottom
    std::vector<int> selected_session_ids() const;

    // Builds the session object of a kind (upper-cased protocol); runs on the
    // connection worker. Tests swap in their own kinds.
    using SessionFactory =
        std::function<std::shared_ptr<BaseSession>(const std::string& kind, SessionContext context)>;
    SessionFactory session_factory;
    // What a session of this window is built from: this window as its host
    // and the window's stores.
    SessionContext session_context(int session_id, QWidget* frame,
                                   const ConnectionDetails& details) const;

    // In registration order.
    InsertionOrderedMap<int, std::shared_ptr<BaseSession>> sessions;
    std::map<int, QPointer<QFrame>> session_ui_frames;
    int next_session_id = 0;
    std::optional<int> active_session_id;

    // --- layout ---
    void schedule_update_layout();
    void display_session_in_view(int session_id, std::optional<int> target_viewport = {});
    void set_view_mode(const std::string& mode);
    void toggle_session_solo(int session_id);
    void hide_sidebar();
    void show_sidebar();
    void update_ip_type_counts();
    // The refresh itself; runs from the timer that schedule_update_layout arms.
    void update_layout();
    void _animate_sidebar(int start, int end);
    // Application-wide left press: a press into a viewport activates its session.
    void _handle_global_click(QObject* pressed, QEvent* event);
    bool layout_pending() const;
    bool sidebar_animation_pending() const;
    std::string view_mode = "grid";
    // Viewport index (0..3) to session id, in order of assignment.
    InsertionOrderedMap<int, int> view_map;
    int sidebar_width = 250;
    bool sidebar_visible = true;
    QTimer* sidebar_animation_job = nullptr;
    QTimer* _update_job = nullptr;

    // --- overlay ---
    void show_loading_overlay(const QString& message = QStringLiteral("Processing..."));
    void update_loading_progress(const std::optional<QString>& message_text = {},
                                 const std::optional<QString>& progress_text = {});
    void hide_loading_overlay();
    QPointer<QWidget> loading_overlay;
    QPointer<QLabel> loading_message_label;
    QPointer<QLabel> loading_progress_label;

    // --- reconnect scheduling and notices ---
    // One pending reconnect of a session: the armed timer and when it fires
    // (seconds since the epoch). Kept after firing until replaced or cancelled.
    struct PendingReconnect {
        QPointer<QTimer> job_id;
        double end_time = 0;
    };
    void schedule_reconnect(int session_id, int delay_ms);
    void cancel_reconnect(int session_id);
    void _update_reconnect_countdown();
    void reconnect_all_disconnected();
    void manual_reconnect(const std::vector<std::string>& session_ids);
    void manual_reconnect(const std::vector<int>& session_ids);
    void show_disconnection_popup(int session_id, const QString& session_label,
                                  const QString& reason);
    void hide_disconnection_popup(int session_id);
    std::map<int, PendingReconnect> reconnect_timers;
    std::map<int, QPointer<class ReconnectNotificationPopup>> reconnect_popups;
    QPointer<QTimer> reconnect_countdown_job;

    // --- idle supervision ---
    void load_idle_settings();
    void _check_session_activity();
    void set_sessions_idle(const std::vector<int>& session_ids, bool should_be_idle);
    void set_sessions_idle(const std::vector<std::string>& session_ids, bool should_be_idle);
    nlohmann::ordered_json idle_settings = nlohmann::ordered_json::object();
    double idle_timeout_sec = 300;
    bool auto_idle_enabled = true;
    QPointer<QTimer> idle_check_job;

    // --- sidebar menu, window openers ---
    // The menu for the entry at pos (session list viewport coordinates), or
    // null below the last entry; the caller owns it. Adjusts the selection.
    class QMenu* build_sidebar_context_menu(const QPoint& pos);
    void show_sidebar_context_menu(const QPoint& pos);
    void on_settings_changed();

    // --- restore ---
    // Start-up: offers the sessions of the last exit, when there are any.
    void prompt_to_restore_sessions();

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The real protocol table, used when session_factory is not set.
    static std::shared_ptr<BaseSession> make_session_of_kind(const std::string& kind,
                                                             SessionContext context);
    std::shared_ptr<WindowSessionHost> session_host_;
    void _install_global_bindings();
    void _place_main_area();
    void _place_right_pane(int x);
    void _rewrite_sidebar_entry(QTreeWidgetItem* item, BaseSession& s);
    void _release_unbuilt_session(int session_id);
    void _register_session(std::shared_ptr<BaseSession> s);
    void _handle_connect_result(int session_id, bool ok, const std::string& error);
    void _build_connected_session(int session_id);
    // Gives the session's command field the keyboard focus, unless the focus
    // already sits in another widget of that session.
    void _focus_session_input(int session_id);
    QPointer<GlobalInputFilter> global_filter_;
    QVBoxLayout* right_pane_layout_ = nullptr;
    std::vector<QVBoxLayout*> viewport_layouts_;
    std::map<int, QLayout*> placed_frames_;  // session id to the layout that shows its frame
    // A session made active whose command field takes the focus once the
    // pending refresh has shown and enabled it.
    std::optional<int> focus_after_refresh_;
    // Sessions whose worker may still be building them with their frame; a
    // frame removed meanwhile is kept (hidden) until the worker is done.
    std::set<int> workers_running_;
    std::map<int, QPointer<QFrame>> orphan_frames_;
    void _worker_done(int session_id);
    int anim_next_start_ = 0;
    int anim_end_ = 0;
};
