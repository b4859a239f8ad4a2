#pragma once
// Running the UI's event loop from a bench while it waits: whole loop turns
// of `step_ms`, so that looking does not cost the UI thread more than the
// work it measures.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>

inline void run_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

inline bool run_until(const std::function<bool()>& done, int ms, int step_ms = 10) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) run_for(step_ms);
    return done();
}
