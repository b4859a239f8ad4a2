#pragma once
// The real main window, shown and started, for tests that open real sessions
// in it: connection notices shortened, message boxes answered by the test.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <vector>

#include "app/main_app_window.h"
#include "app/session_registry.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "support/event_loop.h"
#include "support/main_window.h"

namespace testsupport {

// The caller saves timing() before and puts it back after close_session_window.
inline void open_session_window(std::unique_ptr<MainAppWindow>& mw) {
    timing().connected_notice_ms = 10;
    dialogs::set_test_mode(true);
    mw.reset(start_main_window());
}

// Every session ends before the window goes.
inline void close_session_window(std::unique_ptr<MainAppWindow>& mw) {
    close_main_window(mw);
}

}  // namespace testsupport
