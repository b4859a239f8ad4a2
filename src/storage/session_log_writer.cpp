#include "storage/session_log_writer.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "storage/session_log_state.h"

SessionLogWriter::SessionLogWriter(std::chrono::milliseconds interval) : interval_(interval) {}

SessionLogWriter::~SessionLogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

SessionLogWriter& SessionLogWriter::shared() {
    static SessionLogWriter* writer = new SessionLogWriter();
    return *writer;
}

void SessionLogWriter::add(std::shared_ptr<SessionLog::State> log) {
    {
        std::lock_guard lock(mutex_);
        logs_.push_back(std::move(log));
        woken_ = true;  // the first file is made at once
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void SessionLogWriter::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

bool SessionLogWriter::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return true;
    // The round under way may have taken its logs' text before this call.
    const uint64_t target = rounds_ + 2;
    woken_ = true;
    wake_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (rounds_ < target) {
        if (round_done_.wait_until(lock, deadline) == std::cv_status::timeout) return rounds_ >= target;
        if (rounds_ < target) {
            woken_ = true;
            wake_.notify_all();
        }
    }
    return true;
}

size_t SessionLogWriter::open_logs() const {
    std::lock_guard lock(mutex_);
    return logs_.size();
}

pid_t SessionLogWriter::thread_id() const {
    std::lock_guard lock(mutex_);
    return tid_;
}

double SessionLogWriter::cpu_seconds() const {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return 0;
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SessionLogWriter::run() {
    pthread_setname_np(pthread_self(), "session-logs");
    std::unique_lock lock(mutex_);
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    std::vector<std::shared_ptr<SessionLog::State>> round;
    for (;;) {
        const auto next = std::chrono::steady_clock::now() + interval_;
        // Nothing open: sleep until a log comes. Otherwise the interval, or
        // earlier when a log fills up, closes or a caller drains.
        const auto woken = [&] { return woken_ || stopping_; };
        if (logs_.empty())
            wake_.wait(lock, woken);
        else
            wake_.wait_until(lock, next, woken);
        woken_ = false;
        const bool stopping = stopping_;
        round = logs_;
        lock.unlock();

        std::vector<SessionLog::State*> done;
        for (auto& log : round) {
            if (stopping) {
                std::lock_guard state_lock(log->mutex);
                log->close_requested = true;
                log->events = {};
            }
            if (log->process()) done.push_back(log.get());
        }
        round.clear();

        lock.lock();
        if (!done.empty())
            logs_.erase(std::remove_if(logs_.begin(), logs_.end(),
                                       [&](const auto& l) {
                                           return std::find(done.begin(), done.end(), l.get()) !=
                                                  done.end();
                                       }),
                        logs_.end());
        ++rounds_;
        round_done_.notify_all();
        if (stopping) return;
        // A log that queued much during the round gets the next one at once.
        for (auto& log : logs_)
            if (log->wants_early_round()) woken_ = true;
    }
}
