/*
 * Runs queued jobs on pools of worker threads and starts separate threads for work that may take
 * long. submit appends a job under the mutex and may add a worker; each worker loops in work,
 * taking the front job and running it with the lock released. start_detached instead hands its job
 * to one launcher thread, which starts a thread for it through start_long_lived_loop. Exceptions
 * are caught at the top of each job or loop, because one leaving a thread would end the process.
 */
#include "common/worker_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

WorkerPool::WorkerPool(std::size_t threads, const char* name)
    : WorkerPool(threads, threads, name) {}

// The limit is raised to at least threads and at least 1, so a pool asked for 0 threads still gets
// one worker. Only the pointer to name is kept, so the string must outlive the pool.
WorkerPool::WorkerPool(std::size_t threads, std::size_t max_threads, const char* name)
    : max_threads_(std::max<std::size_t>({threads, max_threads, 1})), name_(name) {
    std::lock_guard lock(mutex_);
    workers_.reserve(std::max<std::size_t>(threads, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        workers_.emplace_back([this](std::stop_token stop) { work(stop, name_); });
}

void name_this_thread(const char* name) {
    // Linux allows 15 characters and a terminating zero, and refuses a longer name outright, so it
    // is cut first.
    char shortened[16] = {};
    for (int i = 0; i < 15 && name[i]; ++i) shortened[i] = name[i];
    pthread_setname_np(pthread_self(), shortened);
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        // The queue must be emptied before the stop: a worker's wait still succeeds while jobs are
        // queued, even after a stop request, so they would all be run.
        jobs_.clear();
    }
    // Every worker is told to stop before the first join; clearing the vector then joins them,
    // waiting for running jobs.
    for (auto& w : workers_) w.request_stop();
    wake_.notify_all();
    workers_.clear();
}

WorkerPool& WorkerPool::shared() {
    // hardware_concurrency may return 0 when the count is unknown; the minimum of 4 covers that.
    static WorkerPool* pool = new WorkerPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

WorkerPool& WorkerPool::output() {
    static WorkerPool* pool = new WorkerPool(2, 64, "output");
    return *pool;
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // With 2 workers both busy, this job makes 1 > 2 - 2, so a third starts. With one of them
        // idle, 1 > 2 - 1 is false and the idle one takes it.
        jobs_.push_back(std::move(job));
        // Every worker not running a job already has a queued one to take.
        if (jobs_.size() > workers_.size() - running_ && workers_.size() < max_threads_)
            workers_.emplace_back([this](std::stop_token stop) { work(stop, name_); });
    }
    wake_.notify_one();
}

std::size_t WorkerPool::size() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::size_t WorkerPool::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t WorkerPool::peak_running() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void WorkerPool::work(std::stop_token stop, const char* name) {
    name_this_thread(name);
    std::unique_lock lock(mutex_);
    while (true) {
        // False means a stop was requested and the queue is empty.
        if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Counted under the same lock as the removal, so submit never sees a job that is neither
        // queued nor running.
        ++running_;
        peak_ = std::max(peak_, running_);
        lock.unlock();
        try {
            job();
        } catch (...) {
        }
        // The job's captures go here, off the lock.
        job = nullptr;
        lock.lock();
        --running_;
    }
}

namespace {
constexpr int BACKGROUND_NICE = 10;
}  // namespace

void start_detached(const char* name, std::function<void()> job) {
    struct Launcher {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::pair<const char*, std::function<void()>>> jobs;
        Launcher() {
            std::thread([this] {
                name_this_thread("launcher");
                for (;;) {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [this] { return !jobs.empty(); });
                    // Only the pointer travels to the new thread, so name must stay valid until
                    // that thread has used it; a string literal does.
                    const char* name = jobs.front().first;
                    std::function<void()> next = std::move(jobs.front().second);
                    jobs.pop_front();
                    lock.unlock();
                    start_long_lived_loop([name, job = std::move(next)] {
                        name_this_thread(name);
                        // Below the UI thread: hundreds of handshakes at once
                        // must not take the CPU from the window.
                        const auto tid = static_cast<id_t>(gettid());
                        // On Linux a thread id here changes that thread alone. The new thread
                        // inherits its nice value: 0 becomes 10, and 12 becomes 19, the highest
                        // there is.
                        setpriority(PRIO_PROCESS, tid,
                                    std::min(19, getpriority(PRIO_PROCESS, tid) + BACKGROUND_NICE));
                        job();
                    });
                }
            }).detach();
        }
    };
    // Never destroyed: its thread outlives every caller.
    static Launcher* launcher = new Launcher;
    {
        std::lock_guard lock(launcher->mutex);
        launcher->jobs.emplace_back(name, std::move(job));
    }
    launcher->wake.notify_one();
}

void start_long_lived_loop(std::function<void()> loop) {
    std::thread([loop = std::move(loop)] {
        try {
            loop();
        } catch (...) {
        }
    }).detach();
}
