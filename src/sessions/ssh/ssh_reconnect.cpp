#include "sessions/ssh/ssh_reconnect.h"

#include <QString>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "protocols/ssh/ssh_connection.h"
#include "sessions/ssh/ssh_link_monitor.h"
#include "sessions/ssh/ssh_session.h"
#include "storage/error_log_manager.h"
#include "storage/login_history_manager.h"

namespace ssh_reconnect {

int delay_ms(int failed_attempts) {
    const Timing& t = timing();
    const int n = std::max(failed_attempts, 1);
    const double seconds =
        std::min(t.reconnect_base_s * std::pow(t.reconnect_factor, n - 1), t.reconnect_cap_s);
    return static_cast<int>(std::floor(seconds * 1000.0));
}

namespace {
std::atomic<int> g_attempt_timeout_s{0};
}

int attempt_timeout_s() {
    const int s = g_attempt_timeout_s.load();
    return s > 0 ? s : 5;
}

void set_attempt_timeout_s(int seconds) {
    g_attempt_timeout_s = seconds;
}

namespace {
std::atomic<int> g_attempt_deadline_ms{0};
}

int attempt_deadline_ms() {
    const int ms = g_attempt_deadline_ms.load();
    return ms > 0 ? ms : (3 * attempt_timeout_s() + 5) * 1000;
}

void set_attempt_deadline_ms(int ms) {
    g_attempt_deadline_ms = ms;
}

std::string reconnected_status(int failed_attempts) {
    return "Reconnected after " + std::to_string(failed_attempts) + " attempt(s).";
}

}  // namespace ssh_reconnect

// Reconnection attempts of an SSH session; all on the UI thread except the
// connection itself, which runs on a worker that shares nothing with the session.

void SSHSession::reconnect_now(bool restart_count) {
    if (restart_count) reconnect_attempts = 0;
    attempt_reconnect_loop();
}

void SSHSession::attempt_reconnect_loop() {
    if (user_initiated_disconnect || is_connected) {
        ssh_alerts::stop(services);
        host().reconnect_wanted(session_id, std::nullopt);
        return;
    }
    report_status(QStringLiteral("Reconnecting (Attempt %1)...").arg(reconnect_attempts + 1),
                  CPU_WARN_COLOR);
    host().link_changed(session_id, LinkState::reconnecting);

    // Nobody is asked during a reconnection: an unknown key fails the attempt.
    const SshConnectOptions options = connect_options(ssh_reconnect::attempt_timeout_s(), false);

    std::weak_ptr<SSHSession> self = weak_self();
    const unsigned seq = ++reconnect_attempt_seq;
    watched_reconnect_attempt = seq;
    ssh_jobs::arm(reconnect_watchdog_job, master, ssh_reconnect::attempt_deadline_ms(), self,
                  [seq](SSHSession& s) {
                      if (s.watched_reconnect_attempt != seq) return;
                      s.watched_reconnect_attempt = 0;
                      s.abandoned_reconnect_attempts.push_back(seq);
                      s.on_reconnect_fail(ssh_reconnect::ATTEMPT_DEADLINE_ERROR);
                  });
    std::thread([self, seq, options = std::move(options)] {
        std::shared_ptr<SshConnection> conn;
        std::string error;
        try {
            conn = SshConnection::connect(options, {});
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown error";
        }
        post_to_ui([self, seq, conn, error] {
            auto s = self.lock();
            if (!s) {
                if (conn) conn->disconnect();
                return;
            }
            s->_on_attempt_result(seq, conn, error);
        });
    }).detach();
}

void SSHSession::_on_attempt_result(unsigned seq, std::shared_ptr<SshConnection> conn,
                                    const std::string& error) {
    auto& abandoned = abandoned_reconnect_attempts;
    const auto it = std::find(abandoned.begin(), abandoned.end(), seq);
    const bool was_abandoned = it != abandoned.end();
    if (was_abandoned) abandoned.erase(it);
    if (seq == watched_reconnect_attempt) {
        watched_reconnect_attempt = 0;
        ssh_jobs::cancel(reconnect_watchdog_job);
    }
    if (conn)
        on_reconnect_success(std::move(conn));  // still welcome while the session is down
    else if (!was_abandoned)
        on_reconnect_fail(error);  // an abandoned attempt was already counted
}

void SSHSession::on_reconnect_success(std::shared_ptr<SshConnection> conn) {
    if (user_initiated_disconnect || is_connected) {
        // Closed meanwhile, or another attempt won: keep a single connection.
        output_queue.close([conn = std::move(conn)] {
            if (conn) conn->disconnect();
        });
        return;
    }
    ssh_client = std::move(conn);
    is_connected = true;
    ssh_alerts::stop(services);
    append_to_terminal(std::string("\n[SUCCESS] Reconnected successfully.\n"));
    if (services.login_history) services.login_history->add_login(details);
    report_status(qs(label_or("")), FOREGROUND_COLOR);
    // The host drops the pending timer and the notice, and finds the address
    // class anew: it may have changed with the network.
    host().link_changed(session_id, LinkState::connected);
    // Closed before the set-up, which also cancels the timer and hides the notice.
    _close_error_log_entry();
    if (!terminal_output) {
        // The first connection had failed: the failed view gives way to the full one.
        build_ui(true);
        finish_setup();
    } else {
        after_successful_connect();
    }
}

void SSHSession::_close_error_log_entry() {
    if (current_error_log_id) {
        if (services.error_log)
            services.error_log->update_log(
                *current_error_log_id,
                {{"final_status", ssh_reconnect::reconnected_status(reconnect_attempts)}});
        current_error_log_id.reset();
    }
    reconnect_attempts = 0;
}

void SSHSession::on_reconnect_fail(const std::string& /*error*/) {
    if (user_initiated_disconnect) return;
    // An older attempt failing after another one already reconnected changes nothing.
    if (is_connected) return;
    const int n = ++reconnect_attempts;
    const int delay = ssh_reconnect::delay_ms(n);
    if (current_error_log_id && services.error_log)
        services.error_log->update_log(*current_error_log_id, {{"reconnect_attempts", n}});
    report_status(QStringLiteral("Reconnect Failed. Retrying..."), CPU_WARN_COLOR);
    host().reconnect_wanted(session_id, delay);
}
