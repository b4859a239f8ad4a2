/*
 * Runs the Qt event loop in short passes, so that a test can wait for results that arrive as
 * events.
 */
#include "support/event_loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <thread>

namespace testsupport {
namespace {
// processEvents() does not deliver deferred deletes, so they are sent separately.
void pump_once() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Leave the workers some room instead of spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}
}  // namespace

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // Checks pred a last time, in case it came true meanwhile.
        if (t.elapsed() > timeout.count()) return pred();
        pump_once();
    }
    return true;
}

void pump_for(std::chrono::milliseconds span) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < span.count()) pump_once();
}

}  // namespace testsupport
