#include "app/idle_supervisor.h"

#include <QTimer>
#include <cmath>

#include "app/session_registry.h"
#include "common/timing.h"
#include "sessions/base_session.h"
#include "storage/settings_manager.h"

namespace {
// The countdown appears only after this much inactivity.
constexpr double kCountdownAfterSeconds = 30.0;
}  // namespace

IdleSupervisor::IdleSupervisor(const SessionRegistry& registry, QObject* parent)
    : QObject(parent), registry_(registry) {}

void IdleSupervisor::load_idle_settings() {
    if (!settings_manager_) return;
    idle_settings_ = settings_manager_->load_settings();
    auto_idle_enabled_ = settings_auto_idle_enabled(idle_settings_);
    idle_timeout_sec_ = static_cast<double>(settings_idle_timeout_minutes(idle_settings_)) * 60.0;
}

void IdleSupervisor::_check_session_activity() {
    if (!auto_idle_enabled_) {
        for (auto& [id, s] : registry_.sessions()) s->hide_idle_countdown();
    } else {
        const double now = now_seconds();
        // Copy: entering or leaving idle mode may request refreshes, never removals,
        // but a copy keeps the walk safe whatever a session does.
        for (auto& s : registry_.snapshot()) {
            if (!s->is_connected()) continue;
            const double inactive = now - s->last_activity_time();
            if (s->is_idle()) {
                if (inactive < idle_timeout_sec_) s->exit_idle_mode();
                continue;
            }
            const double remaining = idle_timeout_sec_ - inactive;
            if (remaining <= 0) {
                s->enter_idle_mode();
            } else if (inactive > kCountdownAfterSeconds) {
                s->show_idle_countdown(static_cast<int>(std::trunc(remaining)));
            } else {
                s->hide_idle_countdown();
            }
        }
    }
    if (!idle_check_job_) {
        idle_check_job_ = new QTimer(this);
        idle_check_job_->setSingleShot(true);
        connect(idle_check_job_, &QTimer::timeout, this, [this] { _check_session_activity(); });
    }
    idle_check_job_->start(timing().idle_check_ms);
}

void IdleSupervisor::set_sessions_idle(const std::vector<int>& session_ids, bool should_be_idle) {
    for (int id : session_ids) {
        auto s = registry_.session(id);
        if (!s) continue;
        if (should_be_idle) {
            // The epoch keeps the next check from waking it; a session that is
            // not connected yet goes idle at the first check after it is.
            s->set_last_activity_time(0);
            s->enter_idle_mode();
        } else {
            s->exit_idle_mode();
        }
    }
}

void IdleSupervisor::set_sessions_idle(const std::vector<std::string>& session_ids,
                                       bool should_be_idle) {
    set_sessions_idle(SessionRegistry::parse_session_ids(session_ids), should_be_idle);
}

QTimer* IdleSupervisor::idle_check_job() const {
    return idle_check_job_;
}
