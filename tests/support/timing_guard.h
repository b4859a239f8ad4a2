#pragma once
// timing() as a test leaves it is timing() as the test found it: the guard
// keeps a copy and puts it back when it goes, also after a failed assertion
// left the test early. Declare it before whatever runs on the shortened
// intervals, so that it is put back last.
#include "common/timing.h"

namespace testsupport {

class TimingGuard {
  public:
    TimingGuard() : saved_(timing()) {}
    ~TimingGuard() { timing() = saved_; }
    TimingGuard(const TimingGuard&) = delete;
    TimingGuard& operator=(const TimingGuard&) = delete;

  private:
    Timing saved_;
};

// The main window's own intervals cut short (layout, sidebar, the connected
// notice, the clock), the rest as the test sets them; all put back after.
class FastTiming : public TimingGuard {
  public:
    FastTiming() {
        Timing& t = timing();
        t.layout_coalesce_ms = 5;
        t.sidebar_step_ms = 5;
        t.connected_notice_ms = 60;
        t.result_delay_ms = 10;
        t.clock_tick_ms = 50;
    }
};

}  // namespace testsupport
