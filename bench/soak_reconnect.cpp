// Soak of the link monitor: an SSH session in a real main window against a
// real sshd that is killed and restarted, cycle after cycle. Prints how many
// drops were found and healed, how long that took, and the process's threads,
// file descriptors and memory before and after. Not a pass/fail test.
//
//   soak_reconnect [cycles]   (default 100)
#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "app/main_app_window.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "sessions/ssh/ssh_jobs.h"
#include "sessions/ssh/ssh_reconnect.h"
#include "sessions/ssh/ssh_session.h"
#include "storage/error_log_manager.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace {

// Throws if the directory can't be opened. Walking /proc/self/fd holds a descriptor of its own, so
// that count includes one for the walk; every reading carries the same extra, so differences
// between readings stay true.
int count_entries(const char* dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

// Open descriptors that are sockets (each SSH connection holds one).
int count_sockets() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between the listing and this read. The error code turns that
        // into a skipped entry instead of an exception that would end the soak.
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// Resident memory from the kernel's status text. The offset 6 steps over the "VmRSS:" label, and
// atol then skips the padding and stops before the unit. Gives -1 if the line is not found.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Runs the Qt event loop on the calling thread until the predicate holds, so the window keeps
// working while main waits. The predicate is tested before the clock, so a condition that already
// holds succeeds at once. With a predicate that is always false this is a plain wait that still
// handles events.
bool pump_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Timings of the cycles that succeeded. With no values each statistic is 0, so the report can be
// printed even if no cycle got that far.
struct Figures {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double mean() const {
        return values.empty() ? 0
                              : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
    }
    double max() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
    // Nearest rank on a sorted copy, with p as a fraction. For 100 values and p = 0.95, 0.95 * 99
    // + 0.5 = 94.55, which truncates to index 94, the 95th smallest.
    double pct(double p) const {
        if (values.empty()) return 0;
        auto v = values;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Must precede the QApplication constructor, which picks the platform plugin. A value already
    // in the environment wins, so the soak can also be run on a real display.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Text that is not a number becomes 0 in atoi and is then raised to 1 cycle.
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    QApplication app(argc, argv);

    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");

    // A reference to the shared timings, changed before the window and session are created so that
    // they start with these values.
    Timing& t = timing();
    t.connected_notice_ms = 20;
    t.link_check_ms = 200;
    t.stats_interval_ms = 500;
    t.sysinfo_interval_ms = 1000;
    t.reconnect_base_s = 0.2;
    t.reconnect_cap_s = 1.0;
    ssh_reconnect::set_attempt_timeout_s(3);
    dialogs::set_test_mode(true);
    MainAppWindow::set_exit_process_on_close(false);

    auto mw = std::make_unique<MainAppWindow>();
    mw->resize(1400, 900);
    mw->show();
    mw->run_app();

    const ConnectionDetails d = testsupport::key_login_record(sshd, "soak@sshd");
    // Has to be read before add_session, as the id the new session is expected to take.
    const int id = mw->registry().next_session_id();
    mw->add_session(d);
    auto session = [&] {
        return std::dynamic_pointer_cast<SSHSession>(mw->registry().session(id));
    };
    // Asks for the shell, SFTP, connection and link job as well as the connected flag, so a
    // measured reconnect ends only when all of them are back.
    auto set_up = [&] {
        auto s = session();
        return s && s->is_connected() && s->shell_channel() && s->sftp_channel() &&
               s->connection() && s->link().reconnect_job();
    };
    if (!pump_until(set_up, 20000)) {
        std::printf("soak_reconnect: the session never came up\n");
        return 1;
    }
    pump_until([] { return false; }, 1500);  // statistics and reader settle

    // Baseline taken with one session fully up, so later readings compare like with like.
    const int threads_before = count_entries("/proc/self/task");
    const int fds_before = count_entries("/proc/self/fd");
    const int sockets_before = count_sockets();
    const long rss_before = rss_kib();

    Figures detect_ms, reconnect_ms;
    int detected = 0, reconnected = 0, failed_attempts = 0;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < cycles; ++i) {
        auto s = session();
        QElapsedTimer c;
        // Started before the server is stopped, so the detection time includes the time stop()
        // takes.
        c.start();
        sshd.stop();
        if (!pump_until([&] { return !s->is_connected(); }, 15000)) {
            std::printf("cycle %d: drop not detected\n", i + 1);
            // The next cycle needs a running server to stop. A missed drop adds no timing to
            // either set of figures.
            sshd.start();
            continue;
        }
        ++detected;
        detect_ms.add(c.elapsed());
        sshd.start();
        // Restarted once start() has returned, so the server's own launch is left out of the
        // reconnect time.
        c.restart();
        if (!pump_until(set_up, 30000)) {
            std::printf("cycle %d: not reconnected\n", i + 1);
            continue;
        }
        ++reconnected;
        reconnect_ms.add(c.elapsed());
        pump_until([] { return false; }, 100);
    }
    const double total_s = total.elapsed() / 1000.0;
    pump_until([] { return false; }, 3000);  // detached workers of the last cycle end

    const int threads_after = count_entries("/proc/self/task");
    const int fds_after = count_entries("/proc/self/fd");
    const int sockets_after = count_sockets();
    const long rss_after = rss_kib();
    // Qt's pooled helper threads retire after 30 s of rest; count once more then.
    pump_until([] { return false; }, 35000);
    const int threads_rested = count_entries("/proc/self/task");
    const int fds_rested = count_entries("/proc/self/fd");
    const int sockets_rested = count_sockets();
    const long rss_rested = rss_kib();
    int entries = 0, healed = 0;
    if (auto* log = mw->stores().error_log_manager.get()) {
        for (const auto& e : log->get_logs()) {
            ++entries;
            const std::string status = e.value("final_status", "");
            // A prefix test: rfind from position 0 can match only at the start, whatever text
            // follows.
            if (status.rfind("Reconnected after ", 0) == 0) ++healed;
            // Summed over all entries, not just the healed ones; an entry without the field adds
            // 0.
            failed_attempts += e.value("reconnect_attempts", 0);
        }
    }

    std::printf("soak_reconnect: %d cycles of sshd killed and restarted in %.1f s\n", cycles,
                total_s);
    std::printf("  drops detected      %d / %d\n", detected, cycles);
    std::printf("  reconnected         %d / %d\n", reconnected, cycles);
    std::printf("  error-log entries   %d (closed as reconnected: %d, failed attempts: %d)\n",
                entries, healed, failed_attempts);
    std::printf("  detection ms        mean %.0f  p95 %.0f  max %.0f  (link check every %d ms)\n",
                detect_ms.mean(), detect_ms.pct(0.95), detect_ms.max(), t.link_check_ms);
    std::printf("  restart to set-up   mean %.0f  p95 %.0f  max %.0f ms\n", reconnect_ms.mean(),
                reconnect_ms.pct(0.95), reconnect_ms.max());
    std::printf("                      before  3 s after  35 s after\n");
    std::printf("  threads             %6d  %9d  %10d\n", threads_before, threads_after,
                threads_rested);
    std::printf("  file descriptors    %6d  %9d  %10d\n", fds_before, fds_after, fds_rested);
    std::printf("  sockets             %6d  %9d  %10d\n", sockets_before, sockets_after,
                sockets_rested);
    std::printf("  RSS KiB             %6ld  %9ld  %10ld\n", rss_before, rss_after, rss_rested);
    // Pushes the report out before the optional hold, since output to a pipe or file would
    // otherwise sit in the buffer during the sleep.
    std::fflush(stdout);
    // SOAK_HOLD=seconds keeps the process for a look at its threads.
    if (const char* hold = std::getenv("SOAK_HOLD"))
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
    // The window goes while the QApplication it depends on, the server and the temporary home
    // still exist.
    mw.reset();
    return 0;
}
