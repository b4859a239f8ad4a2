// The link check and the reconnection attempts of an SSH session; all on the
// UI thread except the check and the connection, which run on workers that
// hold the session only weakly.
#include "sessions/ssh/ssh_link_supervisor.h"

#include "sessions/ssh/ssh_connect_planner.h"

#include <QString>
#include <QTimer>
#include <algorithm>
#include <thread>

#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "protocols/ssh/ssh_connection.h"
#include "sessions/ssh/ssh_alerts.h"
#include "sessions/ssh/ssh_connect_planner.h"
#include "sessions/ssh/ssh_jobs.h"
#include "sessions/ssh/ssh_reconnect.h"
#include "sessions/ssh/ssh_session_core.h"
#include "storage/error_log_manager.h"
#include "storage/login_history_manager.h"

namespace {
// Link checks return within a few hundred milliseconds; they get threads of
// their own, so they never queue behind fetches and transfers that wait on a
// frozen server.
WorkerPool& link_check_pool() {
    static auto* pool = new WorkerPool(4, "link-checks");  // never destroyed, like the shared pool
    return *pool;
}
}  // namespace

void SshLinkSupervisor::start_link_check() {
    link_phase_pending_ = true;
    arm_link_check(timing().link_check_ms);
}

void SshLinkSupervisor::arm_link_check(int ms) {
    ssh_jobs::arm(reconnect_job_, session_.frame(), ms, session_.weak_self(),
                  [this] { monitor_connection(); });
}

void SshLinkSupervisor::monitor_connection() {
    if (session_.closed_by_user()) return;
    auto conn = session_.channels().connection;
    if (!conn) {
        on_link_checked(nullptr, false);
        return;
    }
    // The check may take a moment on a frozen link: off the UI thread.
    run_guarded(
        session_.weak_self(), [conn] { return conn->check_link(); },
        [this, conn](BaseSession&, bool alive) { on_link_checked(conn, alive); },
        link_check_pool());
}

void SshLinkSupervisor::on_link_checked(const std::shared_ptr<SshConnection>& checked, bool alive) {
    SshSessionCore& s = session_;
    if (s.closed_by_user()) return;
    // A reconnection replaced the connection meanwhile: its own check runs.
    if (checked != s.channels().connection) return;
    if (!alive && s.is_connected()) {
        // Not connected from here on; the channels are closed.
        s.drop_connection();
        ssh_alerts::play(s.services());
        if (s.services().error_log)
            current_error_log_id_ =
                s.services().error_log->add_log(s.label_or(""), ssh_reconnect::LOST_REASON);
        s.report_status(QStringLiteral("Connection Lost..."), TEMP_WARN_COLOR);
        s.host().link_changed(s.session_id(), LinkState::lost,
                              QString::fromUtf8(ssh_reconnect::LOST_REASON));
        attempt_reconnect_loop();
        return;  // the set-up after a reconnection starts the check anew
    }
    int next = timing().link_check_ms;
    if (link_phase_pending_) {
        link_phase_pending_ = false;
        next += phase_ms(s.session_id(), next);
    }
    arm_link_check(next);
}

void SshLinkSupervisor::end() {
    if (current_error_log_id_) {
        if (session_.services().error_log)
            session_.services().error_log->update_log(
                *current_error_log_id_, {{"final_status", ssh_reconnect::CANCELLED_STATUS}});
        current_error_log_id_.reset();
    }
    ssh_alerts::stop(session_.services());
    ssh_jobs::cancel(reconnect_job_);
    ssh_jobs::cancel(reconnect_watchdog_job_);
    watched_reconnect_attempt_ = 0;
}

void SshLinkSupervisor::reconnect_now(bool restart_count) {
    if (restart_count) reconnect_attempts_ = 0;
    attempt_reconnect_loop();
}

void SshLinkSupervisor::attempt_reconnect_loop() {
    SshSessionCore& s = session_;
    if (s.closed_by_user() || s.is_connected()) {
        ssh_alerts::stop(s.services());
        s.host().reconnect_wanted(s.session_id(), std::nullopt);
        return;
    }
    s.report_status(QStringLiteral("Reconnecting (Attempt %1)...").arg(reconnect_attempts_ + 1),
                    CPU_WARN_COLOR);
    s.host().link_changed(s.session_id(), LinkState::reconnecting);

    // Nobody is asked during a reconnection: an unknown key fails the attempt.
    std::shared_ptr<SshConnectPlanner> planner = s.connect_planner();

    const std::weak_ptr<BaseSession> self = s.weak_self();
    const unsigned seq = ++reconnect_attempt_seq_;
    watched_reconnect_attempt_ = seq;
    ssh_jobs::arm(reconnect_watchdog_job_, s.frame(), ssh_reconnect::attempt_deadline_ms(), self,
                  [this, seq] {
                      if (watched_reconnect_attempt_ != seq) return;
                      watched_reconnect_attempt_ = 0;
                      abandoned_reconnect_attempts_.push_back(seq);
                      on_reconnect_fail(ssh_reconnect::ATTEMPT_DEADLINE_ERROR);
                  });
    start_detached("reconnect", [self, this, seq, planner = std::move(planner)] {
        std::shared_ptr<SshConnection> conn;
        std::string error;
        try {
            // Through the same jump hosts; no question, no passphrase prompt.
            const SshConnectOptions options =
                planner->options(ssh_reconnect::attempt_timeout_s(), false);
            conn = SshConnection::connect(options, {});
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown error";
        }
        post_to_ui([self, this, seq, conn, error] {
            auto owner = self.lock();
            if (!owner) {
                if (conn) conn->disconnect();
                return;
            }
            on_attempt_result(seq, conn, error);
        });
    });
}

void SshLinkSupervisor::on_attempt_result(unsigned seq, std::shared_ptr<SshConnection> conn,
                                          const std::string& error) {
    auto& abandoned = abandoned_reconnect_attempts_;
    const auto it = std::find(abandoned.begin(), abandoned.end(), seq);
    const bool was_abandoned = it != abandoned.end();
    if (was_abandoned) abandoned.erase(it);
    if (seq == watched_reconnect_attempt_) {
        watched_reconnect_attempt_ = 0;
        ssh_jobs::cancel(reconnect_watchdog_job_);
    }
    if (conn)
        on_reconnect_success(std::move(conn));  // still welcome while the session is down
    else if (!was_abandoned)
        on_reconnect_fail(error);  // an abandoned attempt was already counted
}

void SshLinkSupervisor::on_reconnect_success(std::shared_ptr<SshConnection> conn) {
    SshSessionCore& s = session_;
    if (s.closed_by_user() || s.is_connected()) {
        // Closed meanwhile, or another attempt won: keep a single connection.
        s.output_queue().close([conn = std::move(conn)] {
            if (conn) conn->disconnect();
        });
        return;
    }
    s.adopt_connection(std::move(conn));
    ssh_alerts::stop(s.services());
    s.log_line("\n[SUCCESS] Reconnected successfully.\n");
    s.log_reconnected();
    if (s.services().login_history) s.services().login_history->add_login(s.details());
    s.report_status(qs(s.label_or("")), FOREGROUND_COLOR);
    // The host drops the pending timer and the notice, and finds the address
    // class anew: it may have changed with the network.
    s.host().link_changed(s.session_id(), LinkState::connected);
    // Closed before the set-up, which also cancels the timer and hides the notice.
    close_error_log_entry();
    s.set_up_connection();
}

void SshLinkSupervisor::close_error_log_entry() {
    if (current_error_log_id_) {
        if (session_.services().error_log)
            session_.services().error_log->update_log(
                *current_error_log_id_,
                {{"final_status", ssh_reconnect::reconnected_status(reconnect_attempts_)}});
        current_error_log_id_.reset();
    }
    reconnect_attempts_ = 0;
}

void SshLinkSupervisor::on_reconnect_fail(const std::string& /*error*/) {
    SshSessionCore& s = session_;
    if (s.closed_by_user()) return;
    // An older attempt failing after another one already reconnected changes nothing.
    if (s.is_connected()) return;
    const int n = ++reconnect_attempts_;
    const int delay = ssh_reconnect::delay_ms(n);
    if (current_error_log_id_ && s.services().error_log)
        s.services().error_log->update_log(*current_error_log_id_, {{"reconnect_attempts", n}});
    s.report_status(QStringLiteral("Reconnect Failed. Retrying..."), CPU_WARN_COLOR);
    s.host().reconnect_wanted(s.session_id(), delay);
}

QTimer* SshLinkSupervisor::reconnect_job() const {
    return reconnect_job_;
}
