#include "common/post_to_ui.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {

// Our own FIFO under a std::mutex; Qt's event only says "drain it". The
// hand-over from a worker to the UI thread is then visible to
// ThreadSanitizer, which cannot see the locks inside Qt.
std::mutex posted_mutex;
std::deque<std::function<void()>> posted;
bool drain_pending = false;

void drain_posted() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(posted_mutex);
        batch.swap(posted);
        drain_pending = false;
    }
    for (auto& fn : batch) fn();
}

// Lives on the UI thread; each event it gets drains the FIFO.
class DrainReceiver : public QObject {
  public:
    bool event(QEvent* e) override {
        bool ours;
        {
            // Pairs with the lock under which the event was made.
            std::lock_guard lock(posted_mutex);
            ours = e->type() == QEvent::User;
        }
        if (!ours) return QObject::event(e);
        drain_posted();
        return true;
    }
};

DrainReceiver& drain_receiver() {
    static DrainReceiver* receiver = [] {
        auto* r = new DrainReceiver;
        r->moveToThread(QCoreApplication::instance()->thread());
        return r;
    }();
    return *receiver;
}

// Made on the UI thread when the application starts, before any worker posts.
void make_drain_receiver() {
    drain_receiver();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(make_drain_receiver)

void post_to_ui(std::function<void()> fn) {
    DrainReceiver& receiver = drain_receiver();
    QEvent* wake = nullptr;
    {
        std::lock_guard lock(posted_mutex);
        posted.push_back(std::move(fn));
        if (drain_pending) return;
        drain_pending = true;
        wake = new QEvent(QEvent::User);
    }
    QCoreApplication::postEvent(&receiver, wake);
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
