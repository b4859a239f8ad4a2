// When untouched sessions go idle: one check per second over the registry.
#include <QTimer>
#include <cmath>

#include "app/main_app_window.h"
#include "common/timing.h"
#include "sessions/base_session.h"
#include "storage/settings_manager.h"

namespace {
// The countdown appears only after this much inactivity.
constexpr double kCountdownAfterSeconds = 30.0;
}  // namespace

void MainAppWindow::load_idle_settings() {
    if (!settings_manager) return;
    idle_settings = settings_manager->load_settings();
    auto_idle_enabled = settings_auto_idle_enabled(idle_settings);
    idle_timeout_sec = static_cast<double>(settings_idle_timeout_minutes(idle_settings)) * 60.0;
}

void MainAppWindow::_check_session_activity() {
    if (!auto_idle_enabled) {
        for (auto& [id, s] : sessions) s->hide_idle_countdown();
    } else {
        const double now = now_seconds();
        // Copy: entering or leaving idle mode may request refreshes, never removals,
        // but a copy keeps the walk safe whatever a session does.
        std::vector<std::shared_ptr<BaseSession>> snapshot;
        for (auto& [id, s] : sessions) snapshot.push_back(s);
        for (auto& s : snapshot) {
            if (!s->is_connected) continue;
            const double inactive = now - s->last_activity_time;
            if (s->is_idle) {
                if (inactive < idle_timeout_sec) s->exit_idle_mode();
                continue;
            }
            const double remaining = idle_timeout_sec - inactive;
            if (remaining <= 0) {
                s->enter_idle_mode();
            } else if (inactive > kCountdownAfterSeconds) {
                s->show_idle_countdown(static_cast<int>(std::trunc(remaining)));
            } else {
                s->hide_idle_countdown();
            }
        }
    }
    if (!idle_check_job) {
        idle_check_job = new QTimer(this);
        idle_check_job->setSingleShot(true);
        connect(idle_check_job, &QTimer::timeout, this, [this] { _check_session_activity(); });
    }
    idle_check_job->start(timing().idle_check_ms);
}

void MainAppWindow::set_sessions_idle(const std::vector<int>& session_ids, bool should_be_idle) {
    for (int id : session_ids) {
        auto s = session(id);
        if (!s) continue;
        if (should_be_idle) {
            // The epoch keeps the next check from waking it; a session that is
            // not connected yet goes idle at the first check after it is.
            s->last_activity_time = 0;
            s->enter_idle_mode();
        } else {
            s->exit_idle_mode();
        }
    }
}

void MainAppWindow::set_sessions_idle(const std::vector<std::string>& session_ids,
                                      bool should_be_idle) {
    std::vector<int> ids;
    for (const auto& t : session_ids)
        if (auto id = parse_session_id(t)) ids.push_back(*id);
    set_sessions_idle(ids, should_be_idle);
}
