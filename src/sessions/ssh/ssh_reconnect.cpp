#include "sessions/ssh/ssh_reconnect.h"

#include <algorithm>
#include <cmath>

#include "common/timing.h"

namespace ssh_reconnect {

int delay_ms(int failed_attempts) {
    const Timing& t = timing();
    const int n = std::max(failed_attempts, 1);
    const double seconds =
        std::min(t.reconnect_base_s * std::pow(t.reconnect_factor, n - 1), t.reconnect_cap_s);
    return static_cast<int>(std::floor(seconds * 1000.0));
}

std::string reconnected_status(int failed_attempts) {
    return "Reconnected after " + std::to_string(failed_attempts) + " attempt(s).";
}

}  // namespace ssh_reconnect
