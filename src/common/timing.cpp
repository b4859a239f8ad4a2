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

double now_seconds() {
    {
        std::lock_guard lock(g_clock_mutex);
        if (g_clock) return g_clock();
    }
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_clock(std::function<double()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}
