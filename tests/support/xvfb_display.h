#pragma once
// A private X server (Xvfb) for tests where focus and window activation
// matter. Xvfb picks a free display number itself (-displayfd), so several
// test runs can each have one at the same time.
#include <string>

#include "support/process.h"
#include "support/temp_home.h"

namespace testsupport {

class XvfbDisplay {
  public:
    // Starts Xvfb and waits until it accepts clients. Throws when it cannot.
    XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

  private:
    TempDir dir_{"tovarin-xvfb"};  // its log
    Process server_;
    std::string name_;
};

}  // namespace testsupport
