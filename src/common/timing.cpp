/*
 * Supplies the shared interval settings, the per-session phase offsets and a replaceable clock.
 */
#include "common/timing.h"

#include <chrono>
#include <mutex>

namespace {
std::mutex g_clock_mutex;
std::function<double()> g_clock;
}  // namespace

Timing& timing() {
    static Timing t;
    return t;
}

int phase_ms(int session_id, int interval_ms) {
    if (interval_ms <= 0 || session_id <= 0) return 0;
    constexpr double golden = 0.6180339887498949;
    const double x = static_cast<double>(session_id) * golden;
    // Keeps the fraction of id * golden and scales it: with a 1000 ms interval, sessions 1, 2 and
    // 3 get 618, 236 and 854.
    return static_cast<int>((x - static_cast<double>(static_cast<long long>(x))) * interval_ms);
}

double now_seconds() {
    {
        std::lock_guard lock(g_clock_mutex);
        // Called with the mutex held, so a replacement clock must not call now_seconds() or
        // set_clock().
        if (g_clock) return g_clock();
    }
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_clock(std::function<double()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}
