/*
 * Queues functions on the application object's thread; even a call from that thread returns before
 * fn runs.
 */
#include "common/post_to_ui.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

void post_to_ui(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void post_to_ui_after(int ms, std::function<void()> fn) {
    // mutable lets the captured fn be moved into the timer.
    post_to_ui([ms, fn = std::move(fn)]() mutable {
        if (ms <= 0) {
            fn();
            return;
        }
        QTimer::singleShot(ms, QCoreApplication::instance(), std::move(fn));
    });
}
