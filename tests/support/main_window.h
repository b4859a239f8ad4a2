#pragma once
// The real main window, shown and started (run_app has run), for every test
// that needs one: closing it never ends the test process, and it ends with
// its sessions. Header-only: UI tests link the app already.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "app/main_app_window.h"
#include "app/session_registry.h"
#include "support/event_loop.h"

namespace testsupport {

// active: waits until it is the active window too (for tests that type into it).
enum class WindowFocus { any, active };

// The caller owns the window (a unique_ptr, or a QPointer where the window
// may delete itself). factory: the test's session kinds; empty: the real
// protocol table. A window that does not start, show or activate in time
// fails the test.
inline MainAppWindow* start_main_window(MainAppWindow::SessionFactory factory = {},
                                        WindowFocus focus = WindowFocus::any) {
    MainAppWindow::set_exit_process_on_close(false);
    auto* w = new MainAppWindow();
    if (factory) w->set_session_factory(std::move(factory));
    w->resize(1400, 900);
    w->show();
    w->run_app();
    EXPECT_TRUE(w->started()) << "the main window did not start";
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w)) << "the main window is not on screen";
    if (focus == WindowFocus::active) {
        w->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w)) << "the main window is not active";
    }
    return w;
}

inline void remove_all_sessions(MainAppWindow& w) {
    std::vector<int> ids;
    for (const auto& [id, s] : w.registry().sessions()) ids.push_back(id);
    w.remove_sessions(ids);
}

// Every session ends before the window goes; the window's last deferred
// deletions run before the next test.
inline void close_main_window(std::unique_ptr<MainAppWindow>& w) {
    if (w) {
        remove_all_sessions(*w);
        QApplication::processEvents();
    }
    w.reset();
    pump_for(std::chrono::milliseconds(20));
}

}  // namespace testsupport
