/*
 * Computes the wait between reconnection attempts and their time limits, which an atomic can
 * override from any thread while zero or less means the default.
 */
#include "sessions/ssh/ssh_reconnect.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/timing.h"

namespace ssh_reconnect {

int delay_ms(int failed_attempts) {
    const Timing& t = timing();
    const int n = std::max(failed_attempts, 1);
    // With base 2, factor 2 and cap 30, the fifth failure gives min(32, 30) = 30 s.
    const double seconds =
        std::min(t.reconnect_base_s * std::pow(t.reconnect_factor, n - 1), t.reconnect_cap_s);
    return static_cast<int>(std::floor(seconds * 1000.0));
}

namespace {
std::atomic<int> g_attempt_timeout_s{0};
}

int attempt_timeout_s() {
    const int s = g_attempt_timeout_s.load();
    return s > 0 ? s : 5;
}

void set_attempt_timeout_s(int seconds) {
    g_attempt_timeout_s = seconds;
}

namespace {
std::atomic<int> g_attempt_deadline_ms{0};
}

int attempt_deadline_ms() {
    const int ms = g_attempt_deadline_ms.load();
    // With the default timeout of 5 s this is (3 * 5 + 5) * 1000 = 20000 ms.
    return ms > 0 ? ms : (3 * attempt_timeout_s() + 5) * 1000;
}

void set_attempt_deadline_ms(int ms) {
    g_attempt_deadline_ms = ms;
}

std::string reconnected_status(int failed_attempts) {
    return "Reconnected after " + std::to_string(failed_attempts) + " attempt(s).";
}

}  // namespace ssh_reconnect
