#pragma once
// Reconnecting lost sessions: one timer per session, the countdown to the
// soonest retry, the manual triggers and the "Connection Lost" notices.
// Everything here runs on the UI thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QTimer;
class QWidget;
class ReconnectNotificationPopup;
class SessionRegistry;

class ReconnectScheduler : public QObject {
  public:
    // One pending reconnect of a session: the armed timer and when it fires
    // (seconds since the epoch). Kept after firing until replaced or cancelled.
    struct PendingReconnect {
        QPointer<QTimer> job_id;
        double end_time = 0;
    };
    // window: owner of the notices and of the information box;
    // show_countdown: where the countdown text goes.
    ReconnectScheduler(const SessionRegistry& registry, QWidget* window,
                       std::function<void(const QString&)> show_countdown);

    void schedule_reconnect(int session_id, int delay_ms);
    void cancel_reconnect(int session_id);
    // Shows the countdown now and then once a second.
    void _update_reconnect_countdown();
    void reconnect_all_disconnected();
    void manual_reconnect(const std::vector<std::string>& session_ids);
    void manual_reconnect(const std::vector<int>& session_ids);
    void show_disconnection_popup(int session_id, const QString& session_label,
                                  const QString& reason);
    void hide_disconnection_popup(int session_id);

    const std::map<int, PendingReconnect>& reconnect_timers() const { return reconnect_timers_; }
    const std::map<int, QPointer<ReconnectNotificationPopup>>& reconnect_popups() const {
        return reconnect_popups_;
    }

  private:
    const SessionRegistry& registry_;
    QPointer<QWidget> window_;
    std::function<void(const QString&)> show_countdown_;
    std::map<int, PendingReconnect> reconnect_timers_;
    std::map<int, QPointer<ReconnectNotificationPopup>> reconnect_popups_;
    QPointer<QTimer> reconnect_countdown_job_;
};
