/*
 * Two repeating loops ask the server for its figures over SSH and write them into the session's
 * labels, and a ping run on demand reports to the terminal. A turn of a loop hands its blocking
 * commands to the worker pool and arms its own timer again without waiting for the answer. The
 * worker holds the connection strongly but the session weakly, and posts its result to the UI
 * thread, where the session is looked up again before anything is shown. Leaving idle mode
 * restarts both loops; a turn that finds no live connection ends its loop.
 */
#include "core/ssh_stats.h"

#include <QLabel>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/palette.h"
#include "common/timing.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "protocols/ssh/ssh_connection.h"
#include "sessions/ssh/ssh_link_monitor.h"
#include "sessions/ssh/ssh_session.h"

// ---------------------------------------------------------------------------
// SSHSession: the statistics loops and the internet check
// ---------------------------------------------------------------------------

namespace {

// A figure that takes longer than this is not worth waiting for.
constexpr double STATS_COMMAND_TIMEOUT_S = 10.0;

// Output of one command, or nothing when it could not run.
std::string run_for_output(SshConnection& conn, const char* command) {
    // A timeout becomes an exception, so partial output never reaches a parser. The exit status is
    // not examined: output of a command that failed is passed on, and the parser decides whether
    // it holds a figure.
    const SshExecResult r = conn.exec(command, STATS_COMMAND_TIMEOUT_S);
    if (r.timed_out) throw SshError("timed out");
    return r.out;
}

}  // namespace

void SSHSession::exit_idle_mode(QEvent* event) {
    // Taken before the base class call, so the test below sees the state on entry. A session that
    // was not idle keeps its timers as they are.
    const bool was_idle = is_idle;
    BaseSession::exit_idle_mode(event);
    if (!was_idle) return;
    // Replacing the pending runs keeps a single loop of each kind.
    ssh_jobs::arm(stats_job, master, 1000, weak_self(),
                  [](SSHSession& s) { s.update_server_stats(); });
    // Starts a second after the statistics (2000 ms against 1000 ms), so the two fetches do not
    // begin together.
    ssh_jobs::arm(system_info_job, master, 2000, weak_self(),
                  [](SSHSession& s) { s.update_system_info(); });
}

void SSHSession::update_server_stats() {
    ssh_jobs::cancel(stats_job);  // one loop per session, however often it is started
    // This copy, passed on to the worker, keeps the connection alive for the whole fetch even if
    // the session replaces its own meanwhile.
    auto conn = ssh_client;
    if (!conn || !conn->is_connected()) return;  // the next set-up starts it again
    std::weak_ptr<SSHSession> self = weak_self();
    // Compared by connection, not by a plain flag: on a frozen server later turns submit nothing,
    // while a new connection gets its fetch at once.
    if (stats_in_flight_ != conn.get()) {
        stats_in_flight_ = conn.get();
        WorkerPool::shared().submit([self, conn] { fetch_stats_threaded(self, conn); });
    }
    // Armed even when no fetch was submitted, so the loop outlives a slow answer. The interval
    // counts from this turn, not from the end of the fetch.
    ssh_jobs::arm(stats_job, master, timing().stats_interval_ms, self,
                  [](SSHSession& s) { s.update_server_stats(); });
}

void SSHSession::fetch_stats_threaded(std::weak_ptr<SSHSession> self,
                                      std::shared_ptr<SshConnection> conn) {
    double cpu = -1;
    std::optional<double> temp = -1;
    try {
        // The commands run one after the other, each with its own 10 s limit, so one fetch can
        // occupy a pool thread for about 20 s.
        const std::string cpu_out = run_for_output(*conn, ssh_stats::CPU_COMMAND);
        const std::string temp_out = run_for_output(*conn, ssh_stats::TEMP_COMMAND);
        if (const auto parsed = ssh_stats::parse_cpu_temp(cpu_out, temp_out)) {
            cpu = parsed->cpu;
            temp = parsed->temp;
        }
    } catch (...) {
        // If the temperature command throws, the CPU output already read is dropped with it: both
        // figures go out as -1.
        cpu = -1;
        temp = -1;
    }
    // The raw pointer serves only as an identity to compare and is never dereferenced, so it need
    // not keep the connection alive.
    post_to_ui([self, cpu, temp, fetched = conn.get()] {
        auto s = self.lock();
        if (!s) return;
        // A late answer from an earlier connection must not clear the mark of a newer one, or a
        // second fetch could start beside the one still running.
        if (s->stats_in_flight_ == fetched) s->stats_in_flight_ = nullptr;
        s->update_stat_labels(cpu, temp);
    });
}

void SSHSession::update_stat_labels(double cpu, std::optional<double> temp) {
    if (cpu_label) {
        // An empty look leaves the label's present text and colour standing.
        if (const auto look = ssh_stats::cpu_look(cpu)) {
            cpu_label->setText(qs(look->text));
            ssh_jobs::set_label_color(cpu_label, look->color);
        }
    }
    if (temp_label) {
        if (const auto look = ssh_stats::temp_look(temp)) {
            temp_label->setText(qs(look->text));
            ssh_jobs::set_label_color(temp_label, look->color);
        }
    }
}

void SSHSession::update_system_info() {
    ssh_jobs::cancel(system_info_job);
    auto conn = ssh_client;
    if (!conn || !conn->is_connected()) return;
    std::weak_ptr<SSHSession> self = weak_self();
    WorkerPool::shared().submit([self, conn] { fetch_system_info_threaded(self, conn); });
    ssh_jobs::arm(system_info_job, master, timing().sysinfo_interval_ms, self,
                  [](SSHSession& s) { s.update_system_info(); });
}

void SSHSession::fetch_system_info_threaded(std::weak_ptr<SSHSession> self,
                                            std::shared_ptr<SshConnection> conn) {
    ssh_stats::MemDisk shown;  // (-1, -1, "N/A", "N/A") unless both commands are read
    try {
        const std::string mem_out = run_for_output(*conn, ssh_stats::MEMORY_COMMAND);
        const std::string disk_out = run_for_output(*conn, ssh_stats::DISK_COMMAND);
        // Memory and disk are parsed together: without a result, both keep their defaults.
        if (const auto parsed = ssh_stats::parse_mem_disk(mem_out, disk_out)) shown = *parsed;
    } catch (...) {
        shown = ssh_stats::MemDisk{};
    }
    post_to_ui([self, shown] {
        if (auto s = self.lock())
            s->update_info_labels(shown.ram_used, shown.ram_total, shown.storage_used,
                                  shown.storage_total);
    });
}

void SSHSession::update_info_labels(double ram_used, double ram_total,
                                    const std::string& storage_used,
                                    const std::string& storage_total) {
    if (ram_label) {
        if (const auto look = ssh_stats::ram_look(ram_used, ram_total))
            ram_label->setText(qs(look->text));
    }
    if (storage_label) {
        if (const auto look = ssh_stats::storage_look(storage_used, storage_total))
            storage_label->setText(qs(look->text));
    }
}

void SSHSession::check_internet_connectivity() {
    auto conn = ssh_client;
    if (!is_connected || !conn) {
        append_to_terminal(std::string("\n[ERROR] Not connected to the server.\n"));
        return;
    }
    append_to_terminal(
        std::string("\n[INFO] Checking internet connectivity on the remote server...\n"));
    std::weak_ptr<SSHSession> self = weak_self();
    WorkerPool::shared().submit([self, conn] { _check_internet_threaded(self, conn); });
}

void SSHSession::_check_internet_threaded(std::weak_ptr<SSHSession> self,
                                          std::shared_ptr<SshConnection> conn) {
    std::string report;
    try {
        // Only the exit status decides the verdict; what ping printed is not used.
        const SshExecResult r =
            conn->exec(ssh_stats::ping_command(ssh_stats::internet_check_address()), 10.0);
        report = r.exit_status == 0
                     ? "[SUCCESS] Server has internet connectivity.\n"
                     : "[FAILED] Server does not appear to have internet connectivity.\n";
    } catch (const std::exception& e) {
        report = std::string("\n[ERROR] Could not perform internet check: ") + e.what() + "\n";
    }
    // The session is only touched on the UI thread, where it may be gone.
    post_to_ui([self, report] {
        if (auto s = self.lock()) s->append_to_terminal(report);
    });
}
