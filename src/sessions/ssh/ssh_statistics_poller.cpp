// The statistics loops and the internet check of an SSH session.
#include "sessions/ssh/ssh_statistics_poller.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <sstream>
#include <stdexcept>

#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/ssh_stats.h"
#include "protocols/ssh/ssh_connection.h"
#include "sessions/eliding_label.h"
#include "sessions/ssh/ssh_jobs.h"
#include "sessions/ssh/ssh_session_core.h"
#include "sessions/top_bar_layout.h"

namespace {

// A figure that takes longer than this is not worth waiting for.
constexpr double STATS_COMMAND_TIMEOUT_S = 10.0;

// Output of one command, or nothing when it could not run.
std::string run_for_output(SshConnection& conn, const char* command) {
    const SshExecResult r = conn.exec(command, STATS_COMMAND_TIMEOUT_S);
    // A timeout becomes an exception, so whatever came in before the bound is never parsed as a
    // figure. The two fetch functions catch it and return their "unreadable" values.
    if (r.timed_out) throw SshError("timed out");
    return r.out;
}

// At least chars wide, so the bar does not shift with every new figure, and
// wider when a figure needs it.
QLabel* stat_label(QWidget* parent, const QString& text, int chars) {
    auto* label = new ElidingLabel(text, parent);
    label->setFont(app_font(8));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;padding:0 5px;}")
                             .arg(SECONDARY_COLOR, BACKGROUND_COLOR));
    const QFontMetrics fm(label->font());
    // The minimum is the width of chars zeros plus 10 px, which makes up for the style sheet's 5
    // px of padding on each side. With 12 chars and a zero 6 px wide, the label is at least 82 px.
    label->setMinimumWidth(fm.horizontalAdvance(QString(chars, QLatin1Char('0'))) + 10);
    return label;
}

}  // namespace

QPushButton* SshStatisticsPoller::create_check_internet_button(QWidget* bar) {
    check_internet_button_ = new QPushButton(QStringLiteral("Check Internet"), bar);
    check_internet_button_->setFlat(true);
    check_internet_button_->setFont(app_font(8));
    check_internet_button_->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:2px 5px;}")
            .arg(BUTTON_COLOR, SECONDARY_COLOR));
    QObject::connect(check_internet_button_, &QPushButton::clicked, check_internet_button_,
                     session_.guarded([this] { check_internet_connectivity(); }));
    return check_internet_button_;
}

// The labels start with placeholders. The closing show_figures() replaces those whose figure is
// already known, so a rebuilt view does not have to wait for the next fetch.
void SshStatisticsPoller::create_labels(TopBarLayout& row, QWidget* bar) {
    storage_label_ = stat_label(bar, QStringLiteral("Disk: --/--"), 15);
    ram_label_ = stat_label(bar, QStringLiteral("RAM: --/--"), 15);
    temp_label_ = stat_label(bar, QString::fromUtf8("Temp: -- \u00B0C"), 12);
    cpu_label_ = stat_label(bar, QStringLiteral("CPU: -- %"), 12);
    for (QLabel* label :
         {storage_label_.data(), ram_label_.data(), temp_label_.data(), cpu_label_.data()})
        row.add_widget(label, TopBarLayout::figure);
    show_figures();
}

// Clears the flag it is given, so the phase counts once per start(). With an interval of 5000 ms
// and a phase of 1200 ms, the first call returns 6200 and later calls return 5000 until start()
// sets the flag again. Each loop passes its own flag.
int SshStatisticsPoller::next_delay(int interval_ms, bool& phase_pending) const {
    if (!phase_pending) return interval_ms;
    phase_pending = false;
    return interval_ms + phase_ms(session_.session_id(), interval_ms);
}

void SshStatisticsPoller::start(int first_stats_ms, int first_info_ms) {
    // The flags do not touch the first runs, which come after exactly first_stats_ms and
    // first_info_ms. They lengthen the wait that each of those runs then arms for its successor.
    stats_phase_pending_ = true;
    info_phase_pending_ = true;
    const std::weak_ptr<BaseSession> weak = session_.weak_self();
    QObject* owner = session_.frame();
    ssh_jobs::arm(stats_job_, owner, first_stats_ms, weak, [this] { update_server_stats(); });
    ssh_jobs::arm(system_info_job_, owner, first_info_ms, weak, [this] { update_system_info(); });
}

// Cancels only the pending timers. A fetch already on a worker runs on, and its callback may still
// update the labels, but it cannot revive a loop: the callbacks arm no timer, only start() and the
// two update methods do.
void SshStatisticsPoller::stop() {
    ssh_jobs::cancel(stats_job_);
    ssh_jobs::cancel(system_info_job_);
}

void SshStatisticsPoller::update_server_stats() {
    ssh_jobs::cancel(stats_job_);  // one loop per session, however often it is started
    auto conn = session_.channels().connection;
    if (!conn || !conn->is_connected()) return;  // the next set-up starts it again
    // The marker holds the connection being asked, not a plain flag. While a fetch hangs, further
    // rounds on the same connection skip theirs, but after a reconnect the pointer differs and the
    // new connection is asked at once. The worker's copy of conn keeps the object alive for the
    // whole fetch, so no new connection can take its address meanwhile.
    if (stats_in_flight_ != conn.get()) {
        stats_in_flight_ = conn.get();
        run_guarded(
            session_.weak_self(), [conn] { return fetch_stats_threaded(*conn); },
            [this, fetched = conn.get()](BaseSession&, CpuTemp r) {
                on_stats_fetched(fetched, r.cpu, r.temp);
            });
    }
    // Armed whether or not a fetch was started, and without waiting for its result. The loop
    // therefore keeps its pace through a hanging fetch and asks again in the first round after the
    // marker is cleared.
    ssh_jobs::arm(stats_job_, session_.frame(),
                  next_delay(timing().stats_interval_ms, stats_phase_pending_), session_.weak_self(),
                  [this] { update_server_stats(); });
}

SshStatisticsPoller::CpuTemp SshStatisticsPoller::fetch_stats_threaded(SshConnection& conn) {
    CpuTemp r;
    try {
        // The commands run one after the other, each with its own 10 s bound, so a fetch can
        // outlast several 5 s rounds. If either throws, neither output is parsed.
        const std::string cpu_out = run_for_output(conn, ssh_stats::CPU_COMMAND);
        const std::string temp_out = run_for_output(conn, ssh_stats::TEMP_COMMAND);
        if (const auto parsed = ssh_stats::parse_cpu_temp(cpu_out, temp_out)) {
            r.cpu = parsed->cpu;
            r.temp = parsed->temp;
        }
    } catch (...) {
        // Nothing may escape from here: the callback that clears the in-flight marker needs a
        // result to run with, even a failed one. Without it this connection would not be asked
        // again.
        r = CpuTemp{};
    }
    return r;
}

void SshStatisticsPoller::on_stats_fetched(const SshConnection* fetched, double cpu,
                                            std::optional<double> temp) {
    // Clears the marker only if it still names the connection this result came from. When a fetch
    // on an old connection ends after a reconnect, the marker already belongs to the new
    // connection's fetch and has to stay. The pointer is compared, never dereferenced, as that
    // connection may be gone.
    if (stats_in_flight_ == fetched) stats_in_flight_ = nullptr;
    update_stat_labels(cpu, temp);
}

void SshStatisticsPoller::update_stat_labels(double cpu, std::optional<double> temp) {
    // A fetch without a figure leaves the last one standing.
    if (ssh_stats::cpu_look(cpu)) shown_cpu_ = cpu;
    if (ssh_stats::temp_look(temp)) shown_temp_ = temp;
    show_figures();
}

void SshStatisticsPoller::update_system_info() {
    // Drops a run that is still pending, so a direct call moves the loop's next run instead of
    // adding a second loop.
    ssh_jobs::cancel(system_info_job_);
    auto conn = session_.channels().connection;
    if (!conn || !conn->is_connected()) return;
    // One fetch at a time per connection, as for the statistics: a frozen
    // server must not fill the pool with fetches that wait on it.
    if (info_in_flight_ != conn.get()) {
        // This marker is separate from the statistics one, so a slow memory or disk command does
        // not hold back the CPU and temperature figures.
        info_in_flight_ = conn.get();
        run_guarded(
            session_.weak_self(), [conn] { return fetch_system_info_threaded(*conn); },
            [this, fetched = conn.get()](BaseSession&, const ssh_stats::MemDisk& shown) {
                on_info_fetched(fetched);
                update_info_labels(shown.ram_used, shown.ram_total, shown.storage_used,
                                   shown.storage_total);
            });
    }
    ssh_jobs::arm(system_info_job_, session_.frame(),
                  next_delay(timing().sysinfo_interval_ms, info_phase_pending_),
                  session_.weak_self(), [this] { update_system_info(); });
}

ssh_stats::MemDisk SshStatisticsPoller::fetch_system_info_threaded(SshConnection& conn) {
    ssh_stats::MemDisk shown;  // (-1, -1, "N/A", "N/A") unless both commands are read
    try {
        const std::string mem_out = run_for_output(conn, ssh_stats::MEMORY_COMMAND);
        const std::string disk_out = run_for_output(conn, ssh_stats::DISK_COMMAND);
        // Memory and disk are parsed together: when parse_mem_disk() returns nothing, both stay
        // unread, even if one of the outputs was good.
        if (const auto parsed = ssh_stats::parse_mem_disk(mem_out, disk_out)) shown = *parsed;
    } catch (...) {
        shown = ssh_stats::MemDisk{};
    }
    return shown;
}

void SshStatisticsPoller::on_info_fetched(const SshConnection* fetched) {
    if (info_in_flight_ == fetched) info_in_flight_ = nullptr;
}

void SshStatisticsPoller::update_info_labels(double ram_used, double ram_total,
                                             const std::string& storage_used,
                                             const std::string& storage_total) {
    // Each pair is judged by itself, so a missing disk figure does not keep a new memory figure
    // from showing. What has no look is not stored, and the earlier pair stays on the label.
    if (ssh_stats::ram_look(ram_used, ram_total)) shown_ram_ = {ram_used, ram_total};
    if (ssh_stats::storage_look(storage_used, storage_total))
        shown_storage_ = {storage_used, storage_total};
    show_figures();
}

// The labels exist only while the view is built; the figures are kept so
// that a view built later shows them at once.
void SshStatisticsPoller::show_figures() {
    // Both loops and create_labels() end here, so each label is handled by itself: it is skipped
    // while it does not exist or while its figure has not come in. Only the raw figures are
    // stored; text and colour are worked out anew each time.
    if (cpu_label_ && shown_cpu_) {
        if (const auto look = ssh_stats::cpu_look(*shown_cpu_)) {
            cpu_label_->setText(qs(look->text));
            ssh_jobs::set_label_color(cpu_label_, look->color);
        }
    }
    if (temp_label_ && shown_temp_) {
        if (const auto look = ssh_stats::temp_look(*shown_temp_)) {
            temp_label_->setText(qs(look->text));
            ssh_jobs::set_label_color(temp_label_, look->color);
        }
    }
    if (ram_label_ && shown_ram_) {
        if (const auto look = ssh_stats::ram_look(shown_ram_->first, shown_ram_->second))
            ram_label_->setText(qs(look->text));
    }
    if (storage_label_ && shown_storage_) {
        if (const auto look = ssh_stats::storage_look(shown_storage_->first, shown_storage_->second))
            storage_label_->setText(qs(look->text));
    }
}

void SshStatisticsPoller::check_internet_connectivity() {
    auto conn = session_.channels().connection;
    // Both are checked because the worker dereferences the connection. Its own copy of conn then
    // keeps the object alive, even if the session drops the connection during the ping.
    if (!session_.is_connected() || !conn) {
        session_.log_line("\n[ERROR] Not connected to the server.\n");
        return;
    }
    session_.log_line("\n[INFO] Checking internet connectivity on the remote server...\n");
    // The session is only touched on the UI thread, where it may be gone.
    run_guarded(
        session_.weak_self(), [conn] { return _check_internet_threaded(*conn); },
        [this](BaseSession&, const std::string& report) { session_.log_line(report); });
}

std::string SshStatisticsPoller::_check_internet_threaded(SshConnection& conn) {
    std::string report;
    try {
        const double bound_s = timing().internet_check_timeout_s;
        const SshExecResult r =
            conn.exec(ssh_stats::ping_command(ssh_stats::internet_check_address()), bound_s);
        // Only an exit status of ping's own says whether the server is online;
        // a ping killed at the bound, or one that gave no status, says nothing.
        if (r.timed_out) {
            std::ostringstream why;
            why << "ping did not finish within " << bound_s << " s";
            throw std::runtime_error(why.str());
        }
        // Checked after the timeout and before the comparison with 0, as a negative status would
        // otherwise be reported as a server without internet. Both throws end in the catch below,
        // which turns them into an [ERROR] line, so the user can tell "offline" from "could not
        // find out".
        if (r.exit_status < 0) throw std::runtime_error("ping ended without an exit status");
        report = r.exit_status == 0
                     ? "[SUCCESS] Server has internet connectivity.\n"
                     : "[FAILED] Server does not appear to have internet connectivity.\n";
    } catch (const std::exception& e) {
        report = std::string("\n[ERROR] Could not perform internet check: ") + e.what() + "\n";
    }
    return report;
}

QLabel* SshStatisticsPoller::cpu_label() const {
    return cpu_label_;
}

QLabel* SshStatisticsPoller::temp_label() const {
    return temp_label_;
}

QLabel* SshStatisticsPoller::ram_label() const {
    return ram_label_;
}

QLabel* SshStatisticsPoller::storage_label() const {
    return storage_label_;
}

QPushButton* SshStatisticsPoller::check_internet_button() const {
    return check_internet_button_;
}

QTimer* SshStatisticsPoller::stats_job() const {
    return stats_job_;
}

QTimer* SshStatisticsPoller::system_info_job() const {
    return system_info_job_;
}
