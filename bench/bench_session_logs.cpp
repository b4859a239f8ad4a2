// Session logs under load: 200 sessions, 50 lines/s each (5 lines every
// 0.1 s, as the SSH reader hands them over), for a run with logs off and
// runs with logs on (time stamps off and on). Figures: the process's CPU
// above the run with logs off, the writer thread's own CPU, the time write()
// takes on the feeding thread (the UI thread in the program), and how long a
// line takes to reach its file (a sampler looks at every file every 20 ms).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "storage/session_log.h"
#include "storage/session_log_writer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int SESSIONS = 200;
constexpr int LINES_PER_TICK = 5;  // every 100 ms: 50 lines/s
constexpr int TEXT_BYTES = 70;     // shown characters per line

double process_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One shown line: a coloured prompt-like start, fixed width, CR LF.
std::string shown_line(int session, long n) {
    char text[TEXT_BYTES + 1];
    std::snprintf(text, sizeof text, "session %03d line %08ld ", session, n);
    std::string t(text);
    t.resize(TEXT_BYTES, '.');
    return "\x1b[1;32m" + t + "\x1b[0m\r\n";
}

struct Result {
    double cpu = 0;         // process CPU, feeder and writer (sampler excluded)
    double writer_cpu = 0;  // the session-logs thread
    double write_call_us = 0;
    long lines = 0;
    double worst_latency = 0;
    double p99_latency = 0;
    long late = 0;  // lines that took a second or more
};

Result run(const fs::path& folder, bool logs_on, bool stamps, double seconds) {
    Result r;
    SessionLogWriter writer;
    std::vector<std::unique_ptr<SessionLog>> logs;
    if (logs_on) {
        SessionLogOptions o;
        o.folder = folder;
        o.time_stamps = stamps;
        for (int i = 0; i < SESSIONS; ++i)
            logs.push_back(std::make_unique<SessionLog>(
                o, session_log_name::Fields{"s" + std::to_string(i), "h", "22", "SSH"}, SessionLog::Events{},
                writer));
        writer.drain(5s);
    }
    const size_t file_line = TEXT_BYTES + 1 + (stamps ? 22 : 0);

    // fed[s][k]: when line k of session s was written (seconds since start).
    const long ticks = static_cast<long>(seconds * 10);
    std::vector<std::vector<double>> fed(SESSIONS, std::vector<double>(ticks * LINES_PER_TICK + 1, -1));
    std::vector<std::atomic<long>> fed_count(SESSIONS);
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(SESSIONS * ticks * LINES_PER_TICK));
    std::atomic<bool> done{false};
    double sampler_cpu = 0;
    const auto start = Clock::now();

    std::thread sampler;
    if (logs_on)
        sampler = std::thread([&] {
            std::vector<long> seen(SESSIONS, 0);
            std::vector<fs::path> paths(SESSIONS);
            for (int s = 0; s < SESSIONS; ++s) paths[s] = logs[s]->path();
            const double c0 = thread_cpu();
            bool last = false;
            while (!last) {
                last = done.load();
                const double now = seconds_since(start);
                for (int s = 0; s < SESSIONS; ++s) {
                    struct stat st {};
                    if (::stat(paths[s].c_str(), &st) != 0) continue;
                    const long on_disk = static_cast<long>(static_cast<size_t>(st.st_size) / file_line);
                    const long known = std::min(on_disk, fed_count[s].load());
                    for (long k = seen[s]; k < known; ++k) latencies.push_back(now - fed[s][k]);
                    seen[s] = std::max(seen[s], known);
                }
                std::this_thread::sleep_for(20ms);
            }
            sampler_cpu = thread_cpu() - c0;
        });

    const double cpu0 = process_cpu();
    const double writer0 = writer.cpu_seconds();
    double in_write = 0;
    long calls = 0;
    std::vector<long> next(SESSIONS, 0);
    std::string chunk;
    for (long t = 0; t < ticks; ++t) {
        for (int s = 0; s < SESSIONS; ++s) {
            chunk.clear();
            for (int k = 0; k < LINES_PER_TICK; ++k) chunk += shown_line(s, next[s] + k);
            if (logs_on) {
                const double now = seconds_since(start);
                for (int k = 0; k < LINES_PER_TICK; ++k) fed[s][next[s] + k] = now;
                const auto w0 = Clock::now();
                logs[s]->write(chunk);
                in_write += seconds_since(w0);
                ++calls;
                fed_count[s].store(next[s] + LINES_PER_TICK);
            }
            next[s] += LINES_PER_TICK;
            r.lines += LINES_PER_TICK;
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (t + 1)));
    }
    // Let the last lines land before the figures are taken.
    std::this_thread::sleep_for(1200ms);
    done = true;
    if (sampler.joinable()) sampler.join();
    r.cpu = process_cpu() - cpu0 - sampler_cpu;
    r.writer_cpu = writer.cpu_seconds() - writer0;
    r.write_call_us = calls ? in_write / static_cast<double>(calls) * 1e6 : 0;
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        r.worst_latency = latencies.back();
        r.p99_latency = latencies[latencies.size() * 99 / 100];
        r.late = static_cast<long>(latencies.end() - std::lower_bound(latencies.begin(), latencies.end(), 1.0));
        if (static_cast<long>(latencies.size()) < r.lines)
            std::printf("  (only %zu of %ld lines seen on disk)\n", latencies.size(), r.lines);
    }
    for (auto& l : logs) l->close();
    writer.drain(10s);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::string tmpl = (fs::temp_directory_path() / "tovarin-bench-logs-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path root = tmpl;
    struct statfs sfs {};
    statfs(root.c_str(), &sfs);
    std::printf("session logs: %d sessions x %d lines/s, %.0f s per run, folder %s (fs type 0x%lx), %u CPUs\n",
                SESSIONS, LINES_PER_TICK * 10, seconds, root.c_str(), static_cast<unsigned long>(sfs.f_type),
                std::thread::hardware_concurrency());

    const Result off = run(root / "off", false, false, seconds);
    std::printf("logs off:            process CPU %.2f%% of a core (making the lines)\n",
                100 * off.cpu / seconds);
    for (bool stamps : {false, true}) {
        const Result on = run(root / (stamps ? "stamps" : "plain"), true, stamps, seconds);
        std::printf("logs on, stamps %-3s: process CPU %.2f%% of a core, %.2f%% above logs off; "
                    "writer thread %.2f%%; write() %.2f us per call\n",
                    stamps ? "on" : "off", 100 * on.cpu / seconds, 100 * (on.cpu - off.cpu) / seconds,
                    100 * on.writer_cpu / seconds, on.write_call_us);
        std::printf("                     %ld lines; shown to on disk: p99 %.0f ms, worst %.0f ms, "
                    "%ld lines took 1 s or more\n",
                    on.lines, on.p99_latency * 1000, on.worst_latency * 1000, on.late);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
