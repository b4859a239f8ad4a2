#pragma once
// A real main window, started, shown and made active, for tests that click
// and type into it as a user does. Its sessions end with the test.
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <memory>
#include <vector>

#include "app/main_app_window.h"
#include "app/session_registry.h"
#include "test_session_kind.h"  // pump_until

inline void open_active_main_window(std::unique_ptr<MainAppWindow>& w) {
    MainAppWindow::set_exit_process_on_close(false);
    w = std::make_unique<MainAppWindow>();
    w->resize(1400, 900);
    w->show();
    w->run_app();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
}

inline void remove_all_sessions(MainAppWindow& w) {
    std::vector<int> ids;
    for (const auto& [id, s] : w.registry().sessions()) ids.push_back(id);
    w.remove_sessions(ids);
}

// Lets the window's last deferred deletions run before the next test.
inline void close_main_window(std::unique_ptr<MainAppWindow>& w) {
    w.reset();
    pump_until([] { return false; }, std::chrono::milliseconds(20));
}
