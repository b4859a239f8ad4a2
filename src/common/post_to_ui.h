#pragma once
// The UI thread's queue, reachable from any thread. QtCore only: the core and
// its tests use it without widgets.
#include <functional>

// Queue fn onto the UI thread (FIFO, also when a call runs a nested event
// loop), from any thread. Calls posted before the application exists run when
// it starts; calls left when it ends, or posted after, never run.
void post_to_ui(std::function<void()> fn);
// Same, after ms milliseconds; the timer is armed on the UI thread, because a
// timer armed from a std::thread never fires.
void post_to_ui_after(int ms, std::function<void()> fn);
// True on the application's main thread (also before any application exists).
bool on_ui_thread();
// Aborts with what when called off the UI thread: for work that must never
// run on a worker, such as a session's destructor.
void require_ui_thread(const char* what);
