#pragma once
// The UI thread's queue, reachable from any thread. QtCore only: the core and
// its tests use it without widgets.
#include <functional>

// Queue fn onto the UI thread (FIFO), from any thread.
void post_to_ui(std::function<void()> fn);
// Same, after ms milliseconds; the timer is armed on the UI thread, because a
// timer armed from a std::thread never fires.
void post_to_ui_after(int ms, std::function<void()> fn);
