#include "common/post_to_ui.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

class DrainReceiver;

// Our own FIFO under a std::mutex; Qt's event only says "drain it". The
// hand-over from a worker to the UI thread is then visible to
// ThreadSanitizer, which cannot see the locks inside Qt.
struct PostQueue {
    enum class State { waiting, open, closed };  // for an application
    std::mutex mutex;
    std::deque<std::function<void()>> calls;
    // Calls left when the application ended, or posted after: never run and
    // never destroyed, since their captures may belong to objects gone by now.
    std::deque<std::function<void()>> dropped;
    // Taken from calls a batch at a time (one lock per batch); the UI
    // thread's alone, so a nested loop's drain goes on with the same batch.
    std::deque<std::function<void()>> running;
    State state = State::waiting;
    // A drain event is on its way: written under the lock, read without it
    // by the drain before each call.
    std::atomic<bool> wake_pending{false};
    DrainReceiver* receiver = nullptr;
};

// Made on first use and never destroyed: workers that are not joined at exit
// may still post while static destructors run.
PostQueue& queue() {
    static PostQueue* const q = new PostQueue;
    return *q;
}

// The thread that made the application; set once it exists.
std::atomic<std::thread::id> ui_thread_id{};

// Lives on the UI thread; each event it gets drains the FIFO.
class DrainReceiver : public QObject {
  public:
    bool event(QEvent* e) override;
};

// Under q.mutex: asks for a drain unless one is coming or nothing waits
// (more: the UI thread's running batch still holds calls).
void wake_locked(PostQueue& q, bool more = false) {
    if (q.wake_pending || q.state != PostQueue::State::open || (!more && q.calls.empty())) return;
    q.wake_pending = true;
    // Posted under the lock, so the application's end (which takes it) never
    // meets a post half done.
    QCoreApplication::postEvent(q.receiver, new QEvent(QEvent::User));
}

// One call at a time from the front of one batch, itself the front of the
// queue: a call that runs a nested event loop (a modal box) lets that loop
// go on with the rest, in order. Only what was queued when the drain began:
// workers that post faster than the UI runs them must not keep it from its
// other events.
void drain_posted() {
    PostQueue& q = queue();
    {
        std::lock_guard lock(q.mutex);
        q.wake_pending = false;
        if (q.state != PostQueue::State::open) return;
        if (q.running.empty()) q.running.swap(q.calls);
    }
    for (std::size_t budget = q.running.size(); budget > 0 && !q.running.empty(); --budget) {
        std::function<void()> fn = std::move(q.running.front());
        q.running.pop_front();
        // An event for the rest, in case fn runs a nested loop.
        if (!q.running.empty() && !q.wake_pending) {
            std::lock_guard lock(q.mutex);
            wake_locked(q, true);
        }
        fn();
    }
    std::lock_guard lock(q.mutex);
    wake_locked(q, !q.running.empty());
}

bool DrainReceiver::event(QEvent* e) {
    bool ours;
    {
        // Pairs with the lock under which the event was made.
        std::lock_guard lock(queue().mutex);
        ours = e->type() == QEvent::User;
    }
    if (!ours) return QObject::event(e);
    drain_posted();
    return true;
}

// From the application's destructor, on the UI thread.
void close_queue() {
    PostQueue& q = queue();
    std::lock_guard lock(q.mutex);
    q.state = PostQueue::State::closed;
    for (auto* left : {&q.running, &q.calls}) {
        for (auto& fn : *left) q.dropped.push_back(std::move(fn));
        left->clear();
    }
}

// On the UI thread when an application starts; calls posted before it run now.
void open_queue() {
    ui_thread_id.store(std::this_thread::get_id(), std::memory_order_release);
    PostQueue& q = queue();
    std::lock_guard lock(q.mutex);
    if (!q.receiver) q.receiver = new DrainReceiver;  // made here, so it lives here
    q.state = PostQueue::State::open;
    // An event of an earlier application went with it.
    q.wake_pending = false;
    wake_locked(q);
    qAddPostRoutine(close_queue);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(open_queue)

void post_to_ui(std::function<void()> fn) {
    PostQueue& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.state == PostQueue::State::closed) {
        q.dropped.push_back(std::move(fn));
        return;
    }
    q.calls.push_back(std::move(fn));
    wake_locked(q);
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

bool on_ui_thread() {
    const std::thread::id ui = ui_thread_id.load(std::memory_order_acquire);
    return ui == std::thread::id{} || std::this_thread::get_id() == ui;
}

void require_ui_thread(const char* what) {
    if (on_ui_thread()) return;
    std::fprintf(stderr, "fatal: %s off the UI thread\n", what);
    std::fflush(stderr);
    std::abort();
}
