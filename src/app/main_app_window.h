#pragma once
// The one main window. Its operations are split by concern over several .cpp
// files in app/ (start-up, registry, layout, reconnect scheduling, idle, menu).
// Each area adds its members in its own block below; keep edits to your block.
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/connection_details.h"

class BaseSession;
class QFrame;
class QLabel;
class QTreeWidget;
class QTimer;
class QWidget;
class CryptoManager;
class CredentialsManager;
class SettingsManager;
class SessionStateManager;
class RecycleBinManager;
class SoundManager;
class CommandHistoryManager;
class LoginHistoryManager;
class ErrorLogManager;

class MainAppWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainAppWindow(QWidget* parent = nullptr);
    ~MainAppWindow() override;

    // --- managers, created in this order as their stores land:
    // crypto_manager, cred_manager, settings_manager, session_state_manager,
    // recycle_bin_manager, sound_manager, command_history_manager,
    // login_history_manager, error_log_manager (std::unique_ptr each) ---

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

    // Registration order matters (not id order): the owner of this block picks the container.
    std::map<int, std::shared_ptr<BaseSession>> sessions;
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
    std::string view_mode = "grid";

    // --- overlay ---
    void show_loading_overlay(const QString& message = QStringLiteral("Processing..."));
    void update_loading_progress(const std::optional<QString>& message_text = {},
                                 const std::optional<QString>& progress_text = {});
    void hide_loading_overlay();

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
    // Made with the sidebar header; the countdown only writes its text.
    QPointer<QLabel> reconnect_countdown_label;
    QPointer<QTimer> reconnect_countdown_job;

    // --- idle supervision ---

    // --- sidebar menu, window openers ---
};
