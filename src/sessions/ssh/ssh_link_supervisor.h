#pragma once
// The link of an SSH session: the 10 s check, what happens when the link is
// lost (teardown, alert, error-log entry, host told), and the reconnection
// attempts with their count until the link is back or the user closes.
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;
class SshConnection;
class SshSessionCore;

class SshLinkSupervisor {
  public:
    explicit SshLinkSupervisor(SshSessionCore& core) : session_(core) {}
    SshLinkSupervisor(const SshLinkSupervisor&) = delete;
    SshLinkSupervisor& operator=(const SshLinkSupervisor&) = delete;

    // The next link check after the usual interval (a pending one is
    // replaced); the check after it waits the interval plus the session's
    // phase (phase_ms), so the checks of many sessions do not come at once.
    void start_link_check();
    // One link check; the check itself runs on a worker.
    void monitor_connection();
    // One reconnection attempt: status texts now, the connection on a worker.
    void attempt_reconnect_loop();
    void reconnect_now(bool restart_count);
    void on_reconnect_success(std::shared_ptr<SshConnection> conn);
    void on_reconnect_fail(const std::string& error);
    // Closes the open error-log entry with "Reconnected after {n} attempt(s)."
    // and starts counting anew.
    void close_error_log_entry();
    // The user closes: an open entry is marked cancelled, the alert stops,
    // no check or attempt runs any more.
    void end();

    // Failed attempts since the link was last up.
    int reconnect_attempts() const { return reconnect_attempts_; }
    // The error-log entry of the current outage, if any.
    const std::optional<std::string>& current_error_log_id() const { return current_error_log_id_; }
    // The pending link check (null when none is scheduled).
    QTimer* reconnect_job() const;
    // Attempts given up at their deadline whose result has not come yet.
    const std::vector<unsigned>& abandoned_reconnect_attempts() const {
        return abandoned_reconnect_attempts_;
    }

  private:
    void on_link_checked(const std::shared_ptr<SshConnection>& checked, bool alive);
    void arm_link_check(int ms);
    void on_attempt_result(unsigned seq, std::shared_ptr<SshConnection> conn,
                           const std::string& error);

    SshSessionCore& session_;
    QPointer<QTimer> reconnect_job_;
    bool link_phase_pending_ = false;
    int reconnect_attempts_ = 0;
    std::optional<std::string> current_error_log_id_;
    // Attempts are numbered; an attempt that outlives its deadline counts as
    // failed, so a connection stuck in its handshake cannot stop the retries.
    unsigned reconnect_attempt_seq_ = 0;
    unsigned watched_reconnect_attempt_ = 0;
    std::vector<unsigned> abandoned_reconnect_attempts_;
    QPointer<QTimer> reconnect_watchdog_job_;
};
