// The link check of an SSH session, the user's close and the common teardown.
#include "sessions/ssh/ssh_link_monitor.h"

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <thread>

#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_reconnect.h"
#include "sessions/ssh/ssh_session.h"
#include "storage/error_log_manager.h"
#include "storage/settings_manager.h"
#include "storage/sound_manager.h"

namespace ssh_jobs {

void cancel(QPointer<QTimer>& job) {
    if (job) {
        job->stop();
        job->deleteLater();
    }
    // deleteLater destroys the timer only later, so the pointer is cleared here to read as idle at
    // once.
    job = nullptr;
}

void arm(QPointer<QTimer>& job, QObject* parent, int ms, std::weak_ptr<SSHSession> self,
         std::function<void(SSHSession&)> fn) {
    cancel(job);
    auto* timer = new QTimer(parent ? parent : qApp);
    timer->setSingleShot(true);
    // With the timer as context object, the connection ends when the timer does.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, self, fn = std::move(fn)] {
        timer->deleteLater();
        if (auto s = self.lock()) fn(*s);
    });
    timer->start(std::max(ms, 0));
    job = timer;
}

void set_label_color(QLabel* label, const char* color) {
    if (!label) return;
    // The leading group keeps background-color from matching: the '-' before its "color" is not in
    // the set.
    static const QRegularExpression rule(QStringLiteral("(^|[;{\\s])color\\s*:\\s*[^;}]*"));
    QString sheet = label->styleSheet();
    const QString wanted = QStringLiteral("color:%1").arg(QString::fromUtf8(color));
    const auto m = rule.match(sheet);
    if (m.hasMatch()) {
        // Group 1, the separator, stays: in "QLabel{color:red;}" the match starts at 6 with "{",
        // so the replacement starts at 7.
        sheet.replace(m.capturedStart(0) + m.capturedLength(1),
                      m.capturedLength(0) - m.capturedLength(1), wanted);
    } else if (sheet.contains(QLatin1Char('}'))) {
        // The added ';' ends a last declaration that may lack its own.
        sheet.insert(sheet.lastIndexOf(QLatin1Char('}')), QLatin1Char(';') + wanted);
    } else {
        sheet = QStringLiteral("QLabel{%1;}").arg(wanted);
    }
    label->setStyleSheet(sheet);
}

}  // namespace ssh_jobs

namespace ssh_alerts {

void play(const SessionServices& services) {
    if (services.sound) services.sound->play_reconnect_sound();
}

void stop(const SessionServices& services) {
    if (services.sound) services.sound->stop_sound();
}

}  // namespace ssh_alerts

void SSHSession::monitor_connection() {
    if (user_initiated_disconnect) return;
    auto conn = ssh_client;
    if (!conn) {
        _on_link_checked(nullptr, false);
        return;
    }
    // The check may take a moment on a frozen link: off the UI thread.
    run_guarded(
        weak_self(), [conn] { return conn->check_link(); },
        [conn](SSHSession& s, bool alive) { s._on_link_checked(conn, alive); });
}

void SSHSession::_on_link_checked(const std::shared_ptr<SshConnection>& checked, bool alive) {
    if (user_initiated_disconnect) return;
    // A reconnection replaced the connection meanwhile: its own check runs.
    if (checked != ssh_client) return;
    if (!alive && is_connected) {
        is_connected = false;
        disconnect_ssh();
        ssh_alerts::play(services);
        if (services.error_log)
            current_error_log_id =
                services.error_log->add_log(label_or(""), ssh_reconnect::LOST_REASON);
        report_status(QStringLiteral("Connection Lost..."), TEMP_WARN_COLOR);
        host().link_changed(session_id, LinkState::lost,
                            QString::fromUtf8(ssh_reconnect::LOST_REASON));
        attempt_reconnect_loop();
        return;  // the set-up after a reconnection starts the check anew
    }
    ssh_jobs::arm(reconnect_job, master, timing().link_check_ms, weak_self(),
                  [](SSHSession& s) { s.monitor_connection(); });
}

void SSHSession::on_closing() {
    user_initiated_disconnect = true;
    if (current_error_log_id) {
        if (services.error_log)
            services.error_log->update_log(*current_error_log_id,
                                           {{"final_status", ssh_reconnect::CANCELLED_STATUS}});
        current_error_log_id.reset();
    }
    ssh_alerts::stop(services);
    ssh_jobs::cancel(reconnect_job);
    ssh_jobs::cancel(reconnect_watchdog_job);
    watched_reconnect_attempt = 0;
    disconnect_ssh();
    report_closed();
}

void SSHSession::disconnect_ssh() {
    stop_thread = true;
    ssh_jobs::cancel(stats_job);
    ssh_jobs::cancel(system_info_job);
    auto sftp = std::move(sftp_client);
    auto sh = std::move(shell);
    auto conn = std::move(ssh_client);
    sftp_client = nullptr;
    shell = nullptr;
    ssh_client = nullptr;
    if (!sftp && !sh && !conn) return;
    // Closing may still write to a frozen peer: let a worker wait for it.
    // After the writes still queued for the shell.
    output_queue.close([sftp = std::move(sftp), sh = std::move(sh), conn = std::move(conn)]() mutable {
        try {
            sftp.reset();
            if (sh) sh->close();
            sh.reset();
            if (conn) conn->disconnect();
        } catch (...) {
            // Errors of the teardown are not reported.
        }
    });
}

void SSHSession::on_settings_changed() {
    if (!services.settings) return;
    const Settings settings = services.settings->load_settings();
    download_dir = settings_download_dir(settings);
    recycle_bin_enabled = settings_recycle_bin_enabled(settings);
}
