#include "app/reconnect_scheduler.h"

#include <QTimer>
#include <QWidget>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/reconnect_notification_popup.h"
#include "app/session_registry.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "sessions/base_session.h"

ReconnectScheduler::ReconnectScheduler(const SessionRegistry& registry, QWidget* window,
                                       std::function<void(const QString&)> show_countdown)
    : QObject(window),
      registry_(registry),
      window_(window),
      show_countdown_(std::move(show_countdown)) {}

void ReconnectScheduler::schedule_reconnect(int session_id, int delay_ms) {
    auto s = registry_.session(session_id);
    if (!s || !s->reconnects()) return;  // removed meanwhile: no new timer
    // Overwriting the map entry alone would leave the old timer running as a child of this object,
    // and it would still fire.
    cancel_reconnect(session_id);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    // The weak pointer lets a removed session be destroyed while its timer is pending; lock() then
    // gives null and the timeout does nothing more.
    std::weak_ptr<BaseSession> weak = s;
    connect(timer, &QTimer::timeout, this, [weak, timer] {
        timer->deleteLater();
        if (auto live = weak.lock()) live->reconnect_now(false);
    });
    timer->start(std::max(delay_ms, 0));
    reconnect_timers_[session_id] = PendingReconnect{timer, now_seconds() + delay_ms / 1000.0};
}

void ReconnectScheduler::cancel_reconnect(int session_id) {
    auto it = reconnect_timers_.find(session_id);
    if (it == reconnect_timers_.end()) return;
    // Copied out first because erase destroys the entry. The copy is null when the timer has
    // already fired and been deleted.
    QPointer<QTimer> timer = it->second.job_id;
    reconnect_timers_.erase(it);
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
}

void ReconnectScheduler::_update_reconnect_countdown() {
    QString text;
    if (!reconnect_timers_.empty()) {
        double earliest = std::numeric_limits<double>::infinity();
        for (const auto& [id, pending] : reconnect_timers_)
            earliest = std::min(earliest, pending.end_time);
        // Truncated to whole seconds: 4.7 s left shows "Retry in: 4s", while 0.9 s left or a time
        // already past shows "Retrying...".
        const double remaining = std::trunc(earliest - now_seconds());
        text = remaining > 0
                   ? QStringLiteral("Retry in: %1s").arg(static_cast<long long>(remaining))
                   : QStringLiteral("Retrying...");
    }
    if (show_countdown_) show_countdown_(text);
    // One periodic countdown, however often this is called directly.
    if (!reconnect_countdown_job_) {
        reconnect_countdown_job_ = new QTimer(this);
        reconnect_countdown_job_->setSingleShot(true);
        connect(reconnect_countdown_job_, &QTimer::timeout, this,
                [this] { _update_reconnect_countdown(); });
    }
    // Starting a running timer restarts it, so a direct call postpones the next tick instead of
    // adding a second chain of ticks.
    reconnect_countdown_job_->start(timing().reconnect_countdown_ms);
}

void ReconnectScheduler::reconnect_all_disconnected() {
    std::vector<int> ids;
    for (const auto& [id, s] : registry_.sessions())
        if (s && !s->is_connected()) ids.push_back(id);
    if (ids.empty()) {
        dialogs::info(window_, QStringLiteral("Info"),
                      QStringLiteral("No disconnected sessions to reconnect."));
        return;
    }
    manual_reconnect(ids);
}

void ReconnectScheduler::manual_reconnect(const std::vector<std::string>& session_ids) {
    std::vector<int> ids;
    for (const auto& text : session_ids) {
        int id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        // The number must fill the whole text: "12" is taken, "12a" and an empty text are skipped.
        if (ec == std::errc() && end == text.data() + text.size()) ids.push_back(id);
    }
    manual_reconnect(ids);
}

void ReconnectScheduler::manual_reconnect(const std::vector<int>& session_ids) {
    for (int id : session_ids) {
        auto s = registry_.session(id);
        if (!s || !s->reconnects() || s->is_connected()) continue;
        cancel_reconnect(id);
        s->reconnect_now(true);
    }
}

void ReconnectScheduler::show_disconnection_popup(int session_id, const QString& session_label,
                                                  const QString& reason) {
    auto it = reconnect_popups_.find(session_id);
    // A notice still on screen is kept with its first reason; a null pointer means it was deleted,
    // and a new one takes the entry.
    if (it != reconnect_popups_.end() && it->second) return;
    reconnect_popups_[session_id] = new ReconnectNotificationPopup(window_, session_label, reason);
}

void ReconnectScheduler::hide_disconnection_popup(int session_id) {
    auto it = reconnect_popups_.find(session_id);
    if (it == reconnect_popups_.end()) return;
    QPointer<ReconnectNotificationPopup> popup = it->second;
    reconnect_popups_.erase(it);
    if (popup) popup->close_popup();
}
