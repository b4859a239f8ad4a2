#pragma once
// A real main window, started, shown and made active, for tests that click
// and type into it as a user does. Its sessions end with the test.
#include <gtest/gtest.h>

#include <memory>

#include "support/main_window.h"
#include "test_session_kind.h"  // pump_until

inline void open_active_main_window(std::unique_ptr<MainAppWindow>& w) {
    w.reset(testsupport::start_main_window({}, testsupport::WindowFocus::active));
}

using testsupport::close_main_window;
using testsupport::remove_all_sessions;
