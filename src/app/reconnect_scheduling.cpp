// The main window's share of reconnecting: one timer per lost session, the
// countdown in the sidebar header, the "Connection Lost" notices and the
// manual triggers. Everything here runs on the UI thread.
#include <QLabel>
#include <QTimer>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/main_app_window.h"
#include "app/reconnect_notification_popup.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "sessions/base_session.h"

// Arms a single retry for the session and replaces the one pending before. The session is looked
// up at the start and again, through a weak pointer, when the timer fires, because it may be
// removed in between.
void MainAppWindow::schedule_reconnect(int session_id, int delay_ms) {
    auto s = session(session_id);
    if (!s || !s->reconnects()) return;  // removed meanwhile: no new timer
    cancel_reconnect(session_id);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    std::weak_ptr<BaseSession> weak = s;
    connect(timer, &QTimer::timeout, this, [weak, timer] {
        // Deletion is deferred to the event loop because this runs inside the timer's own signal;
        // deleting it here directly would destroy the sender while it is still emitting.
        timer->deleteLater();
        if (auto live = weak.lock()) live->reconnect_now(false);
    });
    timer->start(std::max(delay_ms, 0));
    // The entry stays in the map after the timer fires, so the countdown reads "Retrying..." until
    // the entry is cancelled or replaced.
    reconnect_timers[session_id] = PendingReconnect{timer, now_seconds() + delay_ms / 1000.0};
}

void MainAppWindow::cancel_reconnect(int session_id) {
    auto it = reconnect_timers.find(session_id);
    if (it == reconnect_timers.end()) return;
    QPointer<QTimer> timer = it->second.job_id;
    reconnect_timers.erase(it);
    // The entry may outlast its timer, in which case the pointer is null and removing the entry
    // was all there was to do.
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
}

void MainAppWindow::_update_reconnect_countdown() {
    if (reconnect_countdown_label) {
        QString text;
        if (!reconnect_timers.empty()) {
            // Starts at infinity so that the first entry wins whatever its time. With entries due
            // in 8.2 s and 3.6 s, the label reads "Retry in: 3s".
            double earliest = std::numeric_limits<double>::infinity();
            for (const auto& [id, pending] : reconnect_timers)
                earliest = std::min(earliest, pending.end_time);
            const double remaining = std::trunc(earliest - now_seconds());
            text = remaining > 0
                       ? QStringLiteral("Retry in: %1s").arg(static_cast<long long>(remaining))
                       : QStringLiteral("Retrying...");
        }
        // With no pending entry the text is still empty, which clears the label.
        reconnect_countdown_label->setText(text);
    }
    // One periodic countdown, however often this is called directly.
    if (!reconnect_countdown_job) {
        reconnect_countdown_job = new QTimer(this);
        reconnect_countdown_job->setSingleShot(true);
        connect(reconnect_countdown_job, &QTimer::timeout, this,
                [this] { _update_reconnect_countdown(); });
    }
    // The timer is single-shot and armed again here at the end of each run, so the interval is
    // read anew from timing() for the next tick.
    reconnect_countdown_job->start(timing().reconnect_countdown_ms);
}

void MainAppWindow::reconnect_all_disconnected() {
    std::vector<int> ids;
    for (const auto& [id, s] : sessions)
        if (s && !s->is_connected) ids.push_back(id);
    if (ids.empty()) {
        dialogs::info(this, QStringLiteral("Info"),
                      QStringLiteral("No disconnected sessions to reconnect."));
        return;
    }
    manual_reconnect(ids);
}

void MainAppWindow::manual_reconnect(const std::vector<std::string>& session_ids) {
    std::vector<int> ids;
    for (const auto& text : session_ids) {
        int id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        // Text that is not entirely a number, or too large for an int, is dropped without a
        // message and the other ids go on.
        if (ec == std::errc() && end == text.data() + text.size()) ids.push_back(id);
    }
    manual_reconnect(ids);
}

void MainAppWindow::manual_reconnect(const std::vector<int>& session_ids) {
    for (int id : session_ids) {
        auto s = session(id);
        // Ids may be stale by now: sessions that are gone, do not reconnect or are connected again
        // are passed over.
        if (!s || !s->reconnects() || s->is_connected) continue;
        // Without this the automatic retry would still fire after the manual attempt has begun.
        cancel_reconnect(id);
        s->reconnect_now(true);
    }
}

void MainAppWindow::show_disconnection_popup(int session_id, const QString& session_label,
                                             const QString& reason) {
    auto it = reconnect_popups.find(session_id);
    if (it != reconnect_popups.end() && it->second) return;
    reconnect_popups[session_id] = new ReconnectNotificationPopup(this, session_label, reason);
}

void MainAppWindow::hide_disconnection_popup(int session_id) {
    auto it = reconnect_popups.find(session_id);
    if (it == reconnect_popups.end()) return;
    QPointer<ReconnectNotificationPopup> popup = it->second;
    // The entry goes before the notice closes, so a later show_disconnection_popup for this
    // session creates a new one.
    reconnect_popups.erase(it);
    if (popup) popup->close_popup();
}
