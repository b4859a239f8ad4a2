// Figures for the plain stores and the error log: history appends (one and
// eight threads), the 24-hour clean-up of large files, error-log changes as
// the log grows (each change rewrites the whole sealed file), settings loads.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "storage/command_history_manager.h"
#include "storage/crypto_manager.h"
#include "storage/error_log_manager.h"
#include "storage/settings_manager.h"
#include "bench_clock.h"

namespace fs = std::filesystem;

// Four blocks run in turn under one scratch home: history appends, the clean-up, the error log and
// the settings. Each prepares its data outside the timed stretch, then divides the seconds from
// this helper by the work done. HOME is changed before the first store is built, because the
// history and settings managers are given no folder here. The error-log block carries its entries
// from one size to the next, so its targets must rise.
static double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int main() {
    std::string tmpl = (fs::temp_directory_path() / "tovarin-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path home = tmpl;
    setenv("HOME", home.c_str(), 1);

    {
        CommandHistoryManager h;
        const int n = 20000;
        auto t = Clock::now();
        for (int i = 0; i < n; ++i) h.add_command("web-01", "systemctl status nginx --no-pager");
        double one = since(t);
        // The second measurement starts without the lines of the first, so both grow their file
        // from nothing.
        fs::remove(h.history_path);
        t = Clock::now();
        std::vector<std::thread> threads;
        for (int k = 0; k < 8; ++k)
            threads.emplace_back([&] {
                // Eight threads write 2500 lines each through the one shared manager, 20000 in all
                // as before.
                for (int i = 0; i < n / 8; ++i)
                    h.add_command("web-01", "systemctl status nginx --no-pager");
            });
        // The time is taken after the slowest thread has ended; starting the threads counts too.
        for (auto& th : threads) th.join();
        double eight = since(t);
        std::printf("%-40s %10.0f lines/s\n", "history append, 1 thread", n / one);
        std::printf("%-40s %10.0f lines/s\n", "history append, 8 threads", n / eight);
    }

    const double now = now_seconds();
    for (int lines : {10000, 100000, 1000000}) {
        const fs::path p = home / "cleanup.txt";
        {
            // The inner scope closes the stream, so every line is written out before the size is
            // read.
            std::ofstream out(p);
            for (int i = 0; i < lines; ++i) {
                // Half older than a day, half within it.
                const double when = now - 172800 + 172800.0 * i / lines;
                out << "[" << history::format_local_time(when) << "] (web-01): ls -la /var/log\n";
            }
        }
        // Read before the clean-up changes the file, so the rate is for the bytes it had to go
        // through.
        const auto size = fs::file_size(p);
        auto t = Clock::now();
        history::_cleanup_history_file(p);
        const double s = since(t);
        std::printf("%-40s %8.1f ms  (%.1f MB/s)\n",
                    ("24-hour clean-up, " + std::to_string(lines) + " lines").c_str(), s * 1e3,
                    size / s / 1e6);
    }

    {
        CryptoManager crypto(home);
        ErrorLogManager log(crypto, home);
        int have = 0;
        std::printf("%-40s %12s %12s\n", "error log", "per change", "file size");
        for (int target : {10, 100, 1000, 10000}) {
            // The list is filled in memory to one short of the target, without a timed change for
            // each entry; add_log then brings it to the target, as from 9 to 10.
            while (have < target - 1) {
                log.logs.insert(log.logs.begin(),
                                ErrorLogEntry{{"id", "1-x"},
                                              {"timestamp", "2026-01-01T00:00:00"},
                                              {"session_label", "web-01"},
                                              {"reason", "Connection lost."},
                                              {"reconnect_attempts", 3},
                                              {"final_status", "Cancelled."}});
                ++have;
            }
            auto t = Clock::now();
            const std::string id = log.add_log("web-01", "Connection lost unexpectedly.");
            for (int i = 1; i <= 4; ++i) log.update_log(id, {{"reconnect_attempts", i}});
            // One add and four updates make five changes.
            const double per = since(t) / 5;
            ++have;
            std::printf("%-40s %9.2f ms %9.1f KB\n", (std::to_string(target) + " entries").c_str(),
                        per * 1e3, fs::file_size(log.log_path) / 1e3);
        }
        auto t = Clock::now();
        // A second manager over the same folder shares no memory with the first and has to load
        // the entries itself.
        ErrorLogManager again(crypto, home);
        std::printf("%-40s %9.2f ms (%zu entries)\n", "error log load", since(t) * 1e3,
                    again.get_logs().size());
    }

    {
        SettingsManager m;
        // One save goes first, so the timed loads all follow the same saved settings.
        m.save_settings(m.load_settings());
        const int n = 20000;
        auto t = Clock::now();
        for (int i = 0; i < n; ++i) (void)m.load_settings();
        std::printf("%-40s %9.2f us\n", "settings load", since(t) / n * 1e6);
    }
    fs::remove_all(home);
    return 0;
}
