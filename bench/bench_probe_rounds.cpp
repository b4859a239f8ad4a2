// Reachability probe rounds on 127.0.0.1 with the real 2 s time-out: when the
// answering entry reports behind N silent ones, when the last silent one
// does, and the same for the last of three rounds started back to back (as
// two quick Refresh presses give). Silent: a listener whose queue is full.
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "bench_clock.h"
#include "protocols/reachability_probe.h"
#include "protocols/test_probe_listener.h"

namespace {

struct Times {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<int64_t, double> at;  // seconds since start
    Clock::time_point start = Clock::now();
    ProbeReport sink() {
        return [this](int64_t id, const ProbeResult&) {
            std::lock_guard lock(mutex);
            at[id] = seconds_since(start);
            cv.notify_all();
        };
    }
    void wait_for(size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return at.size() >= n; });
    }
};

std::vector<ProbeTarget> targets(int silent_entries, int silent_port, int answering_port) {
    std::vector<ProbeTarget> out;
    for (int i = 0; i < silent_entries; ++i)
        out.push_back({i, "127.0.0.1", std::to_string(silent_port)});
    out.push_back({silent_entries, "127.0.0.1", std::to_string(answering_port)});
    return out;
}

}  // namespace

int main() {
    conntest::Listener listener(1024);
    conntest::SilentPort silent;
    std::printf("%-8s %-10s %14s %14s\n", "silent", "rounds", "answering s", "all silent s");
    for (int n : {16, 64, 256}) {
        for (int rounds : {1, 3}) {
            Times times;
            ProbeRoundHandle round;
            for (int r = 0; r < rounds; ++r) {
                const bool last_round = r == rounds - 1;
                times.start = Clock::now();
                round = start_probe_round(targets(n, silent.port(), listener.port()),
                                          last_round ? times.sink() : ProbeReport{});
            }
            times.wait_for(static_cast<size_t>(n) + 1);
            double last = 0;
            for (int i = 0; i < n; ++i) last = std::max(last, times.at[i]);
            std::printf("%-8d %-10d %14.3f %14.3f\n", n, rounds, times.at[n], last);
        }
    }
    return 0;
}
