// A fleet of SSH sessions restored at once, as an operator would: N saved
// sessions offered by the restore dialog at start-up, "Restore Selected"
// pressed, against the test sshd on 127.0.0.1 with its start-up limits raised.
// Prints: the time from the press to all connected (and set up), beside the
// time the sshd needs to accept N logins alone; the longest UI-thread stall
// meanwhile; idle RSS, threads and CPU over 60 s; and how evenly the sessions'
// statistics commands reach the server (the most started in any one second);
// then the longest stall while every shell prints 50 lines a second.
// The idle CPU is measured with the bench's own 5 ms heartbeat paused; the
// idle stall in the 10 s after. Never fails.
//
//   bench_scale [N=200] [idle_seconds=60]
//   TOVARIN_IDLE_HEARTBEAT=1  keep the heartbeat on while the idle CPU is measured
//   TOVARIN_TRACE_STALLS=1    sample the UI thread's stack while it is overdue
//   TOVARIN_TRACE_OVER_MS=ms  overdue from this gap on (30)
//   TOVARIN_SERVER_CPUS=list  run the sshd on these CPUs only (taskset list)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_app_window.h"
#include "app/session_registry.h"
#include "common/allocator.h"
#include "common/message_box.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_session.h"
#include "bench_event_loop.h"
#include "stall_sampler.h"
#include "storage/crypto_manager.h"
#include "storage/session_state_manager.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "windows/restore_session_dialog.h"

namespace {

long status_field(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = key;
    while (std::getline(in, line))
        if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
    return -1;
}

// User and system time of the whole process, in seconds.
double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// System (kernel) time of the whole process, in seconds. Against a local
// sshd it includes the delivery of every packet sent to it.
double process_system_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Time the calling thread has waited for a CPU while runnable, in ms.
double run_queue_wait_ms() {
    std::ifstream in("/proc/thread-self/schedstat");
    long long on_cpu = 0, waited = 0;
    in >> on_cpu >> waited;
    return waited / 1e6;
}

double wall_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The sshd's log read as it grows: each "Starting session: command" line is
// one command execution, stamped with the second it was seen in. Its own CPU
// time is kept apart, so it can be taken off the program's.
class CommandCounter {
  public:
    explicit CommandCounter(std::filesystem::path log) : path_(std::move(log)) {
        thread_ = std::thread([this] { run(); });
    }
    ~CommandCounter() {
        stop_ = true;
        thread_.join();
    }
    // Commands started per whole second of wall_s() in [from, to).
    std::pair<int, double> busiest_second(double from, double to) {
        std::lock_guard lock(mutex_);
        int most = 0;
        long total = 0;
        for (auto& [sec, n] : per_second_)
            if (sec >= static_cast<long>(from) && sec < static_cast<long>(to)) {
                most = std::max(most, n);
                total += n;
            }
        return {most, total / std::max(1.0, to - from)};
    }
    double own_cpu_s() const { return cpu_s_.load(); }

  private:
    void run() {
        std::ifstream in;
        std::string partial;
        while (!stop_) {
            if (!in.is_open()) in.open(path_);
            if (in.is_open()) {
                in.clear();
                char buf[65536];
                while (in.read(buf, sizeof buf) || in.gcount() > 0) {
                    partial.append(buf, static_cast<size_t>(in.gcount()));
                    if (in.eof()) break;
                }
                const long sec = static_cast<long>(wall_s());
                size_t at = 0;
                int found = 0;
                for (size_t nl; (nl = partial.find('\n', at)) != std::string::npos; at = nl + 1)
                    if (partial.compare(at, nl - at, "Starting session: command") == 0 ||
                        partial.find("Starting session: command", at) < nl)
                        ++found;
                partial.erase(0, at);
                if (found) {
                    std::lock_guard lock(mutex_);
                    per_second_[sec] += found;
                }
            }
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            cpu_s_ = ts.tv_sec + ts.tv_nsec / 1e9;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::filesystem::path path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<double> cpu_s_{0};
    std::mutex mutex_;
    std::map<long, int> per_second_;
};

// Longest gap between ticks of a 5 ms UI-thread timer while it runs. With
// TOVARIN_TRACE_STALLS=1 it also samples where the UI thread is meanwhile.
class StallMeter {
  public:
    StallMeter() {
        if (const char* t = std::getenv("TOVARIN_TRACE_STALLS"); t && *t == '1')
            sampler_ =
                std::make_unique<StallSampler>(std::getenv("TOVARIN_TRACE_OVER_MS")
                                                   ? std::atoi(std::getenv("TOVARIN_TRACE_OVER_MS"))
                                                   : 30);
        schedstat_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        clock_.start();
        last_ = clock_.nsecsElapsed();
        last_wait_ns_ = wait_ns();
        tick_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            const long long waited = wait_ns();
            const double gap_ms = (now - last_) / 1e6;
            worst_ms_ = std::max(worst_ms_, gap_ms);
            // The part of the gap the UI thread was running or blocked, not
            // waiting for a CPU that others had.
            worst_own_ms_ = std::max(worst_own_ms_, gap_ms - (waited - last_wait_ns_) / 1e6);
            last_ = now;
            last_wait_ns_ = waited;
            if (sampler_) sampler_->beat();
        });
        tick_.start(5);
    }
    void reset() {
        last_ = clock_.nsecsElapsed();
        last_wait_ns_ = wait_ns();
        worst_ms_ = 0;
        worst_own_ms_ = 0;
        if (!tick_.isActive()) tick_.start(5);
        if (sampler_) sampler_->beat();
    }
    // The heartbeat costs the UI thread a wake-up every 5 ms: it is paused
    // while the program's own idle cost is measured.
    void pause() {
        tick_.stop();
        if (sampler_) sampler_->pause();
    }
    double worst_ms() const { return worst_ms_; }
    // The longest gap less the time the UI thread waited for a CPU in it.
    double worst_own_ms() const { return worst_own_ms_; }
    void print_trace() const {
        if (sampler_) sampler_->print();
    }

  private:
    // Time this thread has waited for a CPU while runnable (schedstat).
    long long wait_ns() const {
        char buf[96] = {};
        if (schedstat_ < 0 || pread(schedstat_, buf, sizeof buf - 1, 0) <= 0) return 0;
        long long on_cpu = 0, waited = 0;
        std::sscanf(buf, "%lld %lld", &on_cpu, &waited);
        return waited;
    }
    int schedstat_ = -1;
    long long last_wait_ns_ = 0;
    double worst_own_ms_ = 0;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    double worst_ms_ = 0;
    QTimer tick_;
    std::unique_ptr<StallSampler> sampler_;
};

ConnectionDetails record(const testsupport::SshdFixture& sshd, int i) {
    return testsupport::key_login_record(sshd, "fleet-" + std::to_string(i));
}

// N logins at once straight through the SSH client, nothing else.
double logins_alone(const testsupport::SshdFixture& sshd, int n, int* failed) {
    std::vector<std::shared_ptr<SshConnection>> conns(static_cast<size_t>(n));
    std::atomic<int> bad{0};
    const double start = wall_s();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            SshConnectOptions o = testsupport::key_options(sshd);
            o.timeout_s = 30;
            o.allow_host_key_prompt = false;
            try {
                conns[static_cast<size_t>(i)] = SshConnection::connect(o, {});
            } catch (const std::exception&) {
                ++bad;
            }
        });
    for (auto& t : threads) t.join();
    const double took = wall_s() - start;
    for (auto& c : conns)
        if (c) c->disconnect();
    *failed = bad;
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    tune_allocator();  // as the application's main() does
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    QApplication qapp(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int idle_s = argc > 2 ? std::max(5, std::atoi(argv[2])) : 60;

    testsupport::TempHome home;
    testsupport::SshdFixture::Limits limits;
    limits.max_startups = count + 64;
    limits.max_sessions = 64;
    limits.log_level = "VERBOSE";  // one line per started command, little else
    testsupport::SshdFixture sshd(limits);
    // Real servers do not share the program's CPUs: TOVARIN_SERVER_CPUS=10-14
    // (with the bench itself under taskset on others) keeps them apart.
    if (const char* cpus = std::getenv("TOVARIN_SERVER_CPUS"); cpus && *cpus) {
        const std::string cmd = "taskset -a -c -p " + std::string(cpus) + " " +
                                std::to_string(sshd.listener_pid()) + " > /dev/null";
        if (std::system(cmd.c_str()) != 0) std::cout << "could not pin the sshd" << std::endl;
    }
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    dialogs::set_test_mode(true);
    MainAppWindow::set_exit_process_on_close(false);
    CommandCounter commands(sshd.log_path());

    int alone_failed = 0;
    const double alone_s = logins_alone(sshd, count, &alone_failed);

    {
        std::vector<ConnectionDetails> records;
        for (int i = 0; i < count; ++i) records.push_back(record(sshd, i));
        CryptoManager crypto(home.path());
        SessionStateManager(crypto, home.path()).save_sessions(records);
    }

    MainAppWindow app;
    app.resize(1600, 1000);
    app.show();
    app.run_app();
    RestoreSessionDialog* dialog = nullptr;
    run_until(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<RestoreSessionDialog*>(w); d && d->isVisible())
                    dialog = d;
            return dialog != nullptr;
        },
        10000, 20);
    if (!dialog) {
        std::cout << "the restore dialog did not open" << std::endl;
        std::cout.flush();
        std::_Exit(0);
    }
    run_for(300);
    const long threads_before = status_field("Threads:");
    const long rss_before = status_field("VmRSS:");

    StallMeter stall;
    const double waited_before = run_queue_wait_ms();
    const double pressed = wall_s();
    dialog->restore_button->click();

    const auto ssh_sessions = [&] {
        std::vector<std::shared_ptr<SSHSession>> out;
        for (auto& s : app.registry().snapshot())
            if (auto ssh = std::dynamic_pointer_cast<SSHSession>(s)) out.push_back(ssh);
        return out;
    };
    double connected_at = 0, set_up_at = 0;
    run_until(
        [&] {
            const auto all = ssh_sessions();
            if (static_cast<int>(all.size()) < count) return false;
            if (!connected_at) {
                for (auto& s : all)
                    if (!s->is_connected()) return false;
                connected_at = wall_s();
            }
            for (auto& s : all)
                if (!s->shell_channel() || !s->sftp_channel()) return false;
            set_up_at = wall_s();
            return true;
        },
        180000, 20);
    // The statistics start 1 s and 2 s after each set-up: the stall figure
    // covers them too.
    run_for(3000);
    const double restore_stall = stall.worst_ms();
    const double waited_for_cpu = run_queue_wait_ms() - waited_before;
    int failed = 0;
    for (auto& s : ssh_sessions())
        if (!s->is_connected()) ++failed;

    std::cout << "sessions: " << count << ", threads before the restore " << threads_before
              << ", RSS " << rss_before / 1024.0 << " MiB" << std::endl;
    std::cout << "sshd accepts " << count << " logins alone in " << alone_s << " s"
              << (alone_failed ? " (" + std::to_string(alone_failed) + " failed)" : "")
              << std::endl;
    if (connected_at)
        std::cout << "Restore Selected -> all connected: " << connected_at - pressed << " s"
                  << std::endl;
    else
        std::cout << "Restore Selected -> not all connected within 180 s" << std::endl;
    if (set_up_at)
        std::cout << "Restore Selected -> all set up (shell and SFTP open): " << set_up_at - pressed
                  << " s" << std::endl;
    std::cout << "longest UI-thread stall from the press to 3 s after set-up: " << restore_stall
              << " ms" << (failed ? ", sessions not connected: " + std::to_string(failed) : "")
              << " (the UI thread waited " << waited_for_cpu
              << " ms in all for a CPU meanwhile); less its wait for a CPU, the longest gap "
              << stall.worst_own_ms() << " ms" << std::endl;
    stall.print_trace();

    // Settle: the first statistics runs, then idle.
    run_for(8000);
    // TOVARIN_IDLE_HEARTBEAT=1 keeps the heartbeat on, as earlier runs measured.
    if (const char* h = std::getenv("TOVARIN_IDLE_HEARTBEAT"); !h || *h != '1') stall.pause();
    long threads_min = status_field("Threads:"), threads_max = threads_min;
    long rss_max = 0;
    const double cpu0 = process_cpu_s() - commands.own_cpu_s();
    const double system0 = process_system_s();
    const double idle_from = wall_s();
    for (int i = 0; i < idle_s; ++i) {
        run_for(1000);
        const long t = status_field("Threads:");
        threads_min = std::min(threads_min, t);
        threads_max = std::max(threads_max, t);
        rss_max = std::max(rss_max, status_field("VmRSS:"));
    }
    const double idle_to = wall_s();
    const double cpu = process_cpu_s() - commands.own_cpu_s() - cpu0;
    const double system = process_system_s() - system0;
    const auto [busiest, mean] = commands.busiest_second(idle_from + 1, idle_to - 1);
    // Then the longest idle stall, with the heartbeat back on.
    stall.reset();
    run_for(10000);
    std::cout << "idle over " << idle_s << " s: CPU " << 100.0 * cpu / (idle_to - idle_from)
              << " % of one core (" << 100.0 * system / (idle_to - idle_from)
              << " % in the kernel), RSS up to " << rss_max / 1024.0 << " MiB, threads "
              << threads_min << "-" << threads_max << "; longest UI stall in the next 10 s "
              << stall.worst_ms() << " ms" << std::endl;
    std::cout << "commands seen by the sshd while idle: most in one second " << busiest << ", mean "
              << mean << " per second (an even stream is " << count * 2.0 / 5.0 << " + "
              << count * 2.0 / 30.0 << ")" << std::endl;

    // Every shell prints 50 lines a second for 15 s (the writes leave from a
    // thread of the bench, as typed lines would not).
    std::vector<std::shared_ptr<SshShell>> shells;
    for (auto& s : ssh_sessions())
        if (s->shell_channel()) shells.push_back(s->shell_channel());
    std::thread([shells] {
        for (auto& sh : shells) try {
                sh->write_line("for i in $(seq 1 15); do seq 1 50; sleep 1; done");
            } catch (const std::exception&) {
            }
    }).detach();
    run_for(1500);
    stall.reset();
    const double stream_cpu0 = process_cpu_s() - commands.own_cpu_s();
    const double stream_from = wall_s();
    run_for(10000);
    const double stream_cpu = process_cpu_s() - commands.own_cpu_s() - stream_cpu0;
    std::cout << "all " << shells.size() << " shells printing 50 lines/s, over 10 s: CPU "
              << 100.0 * stream_cpu / (wall_s() - stream_from)
              << " % of one core, longest UI stall " << stall.worst_ms() << " ms, RSS "
              << status_field("VmRSS:") / 1024.0 << " MiB" << std::endl;
    std::cout.flush();
    std::_Exit(0);
}
