#include "common/post_to_ui.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

void post_to_ui(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void post_to_ui_after(int ms, std::function<void()> fn) {
    post_to_ui([ms, fn = std::move(fn)]() mutable {
        if (ms <= 0) {
            fn();
            return;
        }
        QTimer::singleShot(ms, QCoreApplication::instance(), std::move(fn));
    });
}

bool on_ui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void require_ui_thread(const char* what) {
    if (on_ui_thread()) return;
    std::fprintf(stderr, "fatal: %s off the UI thread\n", what);
    std::fflush(stderr);
    std::abort();
}
