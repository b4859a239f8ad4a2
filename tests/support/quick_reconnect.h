#pragma once
// A lost SSH link noticed within about 2 s and retried after 300 ms, then
// 450 and 600 ms, each attempt given 2 s. The caller's TimingGuard puts
// timing() back; set_attempt_timeout_s(0) ends the attempt limit.
#include "common/timing.h"
#include "sessions/ssh/ssh_reconnect.h"

namespace testsupport {

inline void quick_reconnect_timing() {
    Timing& t = timing();
    t.link_check_ms = 250;
    t.silent_link_timeout_s = 2;
    t.reconnect_base_s = 0.3;
    t.reconnect_cap_s = 0.6;
    ssh_reconnect::set_attempt_timeout_s(2);
}

}  // namespace testsupport
