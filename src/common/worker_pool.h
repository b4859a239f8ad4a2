#pragma once
// Work off the UI thread. Results come back to the UI thread through
// run_guarded / run_guarded_with, which apply them only while their owner (a
// session, a window part) still lives. The owner is held by weak_ptr and promoted on the
// UI thread only, so a worker never holds the last reference and owners are
// always destroyed on the UI thread.
//
// The pools (bounded, never destroyed) and the threads that exist, by name:
// - "worker": shared(), max(4, hardware threads): fetches, statistics,
//   transfers, bin steps, set-ups; jobs here may wait long.
// - "output": output(), 2 growing to 64: only the output queues' writes and
//   closes, so typed input never waits behind the shared pool.
// - "link-checks" (4, sessions/ssh), "server-checks" (64, windows),
//   "probe-lookup" (8, protocols): short work kept apart from the shared pool.
// - "terminal" (2 growing to 64, sessions): the full terminals' parsing
//   strands, a turn of at most 8 ms each.
// - Threads of their own, not joined: "ssh-shells" (every SSH shell reader),
//   each Telnet or serial line reader (start_long_lived_loop), "ssh-keepalive",
//   "ssh-jump" (one per jump-host connection in use), "ssh-tunnels" (one per
//   session with forwards), "full-shell" (one per full SSH shell), "reachability" (the
//   probes' one poll loop), "launcher" and the "connect"/"reconnect" threads
//   it starts (start_detached), "session-logs" (every session log's writes),
//   a removal of partial uploads after a cancel (protocols/ssh), the audio
//   close (storage), and the serial port's QThread.
// docs/ARCHITECTURE.md ("Threads and pools") says what each may wait on.
#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/post_to_ui.h"

class WorkerPool {
  public:
    // name (up to 15 characters) shows in ps, top and debuggers.
    explicit WorkerPool(std::size_t threads, const char* name = "worker");
    // Starts with threads workers and adds one, up to max_threads, whenever a
    // job is queued and no worker is free: a job stuck on a frozen server
    // then costs one thread, not a turn of every job behind it.
    WorkerPool(std::size_t threads, std::size_t max_threads, const char* name);
    // Lets running jobs finish, drops queued ones, joins the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The application's pool: max(4, hardware threads) workers. Never
    // destroyed, so the process can end without waiting on a job that waits
    // on a frozen server.
    static WorkerPool& shared();
    // The output queues' pool: 2 workers, growing up to 64, running only
    // writes and closes (each OutputQueue one at a time). Typed lines,
    // interrupts, broadcasts and closes so never queue behind the shared
    // pool's long work, and up to 63 frozen sessions cannot hold the rest.
    // Never destroyed, like shared().
    static WorkerPool& output();

    // Runs job on a worker, in submission order as workers free up. A job
    // that throws is dropped; the worker stays.
    void submit(std::function<void()> job);
    std::size_t size() const;
    // Jobs running right now, and the most that ever ran at once.
    std::size_t running() const;
    std::size_t peak_running() const;

  private:
    void work(std::stop_token stop, const char* name);
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t running_ = 0;
    std::size_t peak_ = 0;
    std::size_t max_threads_ = 0;
    const char* name_;
    std::vector<std::jthread> workers_;
};

// The one way off the UI thread: every hop goes through run_guarded (one
// result back), run_guarded_with (work that reports back more than once) or
// run_unowned (work nobody waits for: a close, a quit). Nothing outside this
// header and worker_pool.cpp calls submit (scripts/lib/check-pool-hops.py
// fails on it). Owners are held by
// weak_ptr (sessions, window parts) or QPointer (a QObject not held by
// shared_ptr: a window, a dialog); both are checked on the UI thread only.

// Holds an owner weakly and gives it back on the UI thread while it lives.
template <class T>
struct WeakOwner {
    std::weak_ptr<T> owner;
    std::shared_ptr<T> lock() const { return owner.lock(); }
};
template <class T>
    requires std::is_base_of_v<QObject, T>
struct WeakOwner<QPointer<T>> {
    QPointer<T> owner;
    T* lock() const { return owner.data(); }
};

template <class T>
WeakOwner<T> weak_owner(std::weak_ptr<T> owner) {
    return {std::move(owner)};
}
template <class T>
WeakOwner<T> weak_owner(const std::shared_ptr<T>& owner) {
    return {owner};
}
template <class T>
    requires std::is_base_of_v<QObject, T>
WeakOwner<QPointer<T>> weak_owner(QPointer<T> owner) {
    return {std::move(owner)};
}
template <class T>
    requires std::is_base_of_v<QObject, T>
WeakOwner<QPointer<T>> weak_owner(T* owner) {
    return {QPointer<T>(owner)};
}

// What work running off the UI thread is handed: post(f) runs f(owner) on
// the UI thread, in order, only while the owner still lives.
template <class Owner>
class GuardedPost {
  public:
    explicit GuardedPost(Owner owner) : owner_(std::move(owner)) {}
    template <class F>
    void operator()(F f) const {
        post_to_ui([o = owner_, f = std::move(f)]() mutable {
            if (auto live = o.lock()) f(*live);
        });
    }

  private:
    Owner owner_;
};

// Runs work() on pool; on the UI thread afterwards, apply(owner, result) (or
// apply(owner) when work returns nothing) runs only when owner still lives.
// work must not hold owner strongly: it gets what it needs (a connection, a
// path) by value. owner: a weak_ptr, a shared_ptr (held weakly), a QPointer
// or a QObject pointer.
template <class O, class Work, class Apply>
void run_guarded(O owner_in, Work work, Apply apply, WorkerPool& pool = WorkerPool::shared()) {
    pool.submit([owner = weak_owner(std::move(owner_in)), work = std::move(work),
                 apply = std::move(apply)]() mutable {
        using Result = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<Result>) {
            work();
            post_to_ui([owner = std::move(owner), apply = std::move(apply)]() mutable {
                if (auto o = owner.lock()) apply(*o);
            });
        } else {
            auto result = work();
            post_to_ui([owner = std::move(owner), apply = std::move(apply),
                        result = std::move(result)]() mutable {
                if (auto o = owner.lock()) apply(*o, std::move(result));
            });
        }
    });
}

// Runs work(post) on pool, where post(f) runs f(owner) on the UI thread
// while the owner lives: for progress, streamed rows, several results.
template <class O, class Work>
void run_guarded_with(O owner_in, Work work, WorkerPool& pool = WorkerPool::shared()) {
    using Owner = decltype(weak_owner(std::move(owner_in)));
    pool.submit([post = GuardedPost<Owner>(weak_owner(std::move(owner_in))),
                 work = std::move(work)]() mutable { work(post); });
}

// Work no one waits for and that reports nothing (closing channels, a
// quit): it holds only what it closes.
template <class Work>
void run_unowned(Work work, WorkerPool& pool = WorkerPool::shared()) {
    pool.submit(std::function<void()>(std::move(work)));
}

// The one exception to the pool: a loop that lives as long as what it serves
// (a shell or socket reader blocking on input). It gets a thread of its own,
// not joined: at exit the process ends without waiting for it. Like pool
// work, it holds its owner by weak_ptr and hands results over with
// post_to_ui / run_guarded.
void start_long_lived_loop(std::function<void()> loop);

// Names the calling thread (up to 15 characters) for ps, top and debuggers.
void name_this_thread(const char* name);

// A job that may wait long on its own (a connection attempt, up to its
// time-out) and must not queue behind others: it gets a thread of its own,
// named name. The thread is created by a launcher thread, so the caller
// never waits on thread creation (slow when hundreds start at once). It runs
// ten nice levels below its caller, so a burst of handshakes yields the CPU
// to the UI thread.
void start_detached(const char* name, std::function<void()> job);

// For a long-lived loop that promotes its owner for a moment: the reference
// goes back to the UI thread, in case it was the last one.
template <class T>
void release_on_ui(std::shared_ptr<T>&& owner) {
    if (owner) post_to_ui([last = std::move(owner)] {});
}

// The same for a loop that must keep its owner alive while it runs (it reads
// the owner's stop flag): when the loop ends, the loop's reference is handed
// to the UI thread, so the owner is still destroyed there.
template <class T, class Loop>
void start_long_lived_loop(std::shared_ptr<T> owner, Loop loop) {
    start_long_lived_loop([owner = std::move(owner), loop = std::move(loop)]() mutable {
        try {
            loop(*owner);
        } catch (...) {
        }
        post_to_ui([last = std::move(owner)] {});
    });
}
