/*
 * Runs queued operations one after another on a worker pool. push() appends and starts a drain
 * only if none is active; drain() then works until the queue is empty. The drain shares ownership
 * of the state, so queued closes still run after the queue object is destroyed.
 */
#include "common/output_queue.h"

#include <deque>
#include <mutex>

struct OutputQueue::State {
    struct Op {
        std::function<void()> run;
        bool is_close;
    };
    std::mutex mutex;
    std::deque<Op> ops;
    // Set and cleared under the mutex, so a new operation is either seen by the running drain or
    // starts another.
    bool draining = false;
    bool running_one = false;
    bool shut = false;

    // One drain at a time per queue: that keeps the order.
    static void drain(const std::shared_ptr<State>& self) {
        std::unique_lock lock(self->mutex);
        while (!self->ops.empty()) {
            Op op = std::move(self->ops.front());
            self->ops.pop_front();
            if (self->shut && !op.is_close) continue;
            self->running_one = true;
            // Unlocked while the operation runs, so push() and pending() never wait for a slow
            // one.
            lock.unlock();
            // An escaping exception would leave draining set, and nothing queued later would run.
            try {
                op.run();
            } catch (...) {
            }
            // Frees the captures before relocking, since their destructors may be slow or call
            // this queue.
            op.run = nullptr;
            lock.lock();
            self->running_one = false;
        }
        self->draining = false;
    }
};

OutputQueue::OutputQueue(WorkerPool& pool) : state_(std::make_shared<State>()), pool_(pool) {}

OutputQueue::~OutputQueue() {
    shutdown();
}

void OutputQueue::write(std::function<void()> op) {
    push(std::move(op), false);
}

void OutputQueue::close(std::function<void()> op) {
    push(std::move(op), true);
}

void OutputQueue::push(std::function<void()> op, bool is_close) {
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shut && !is_close) return;
        state_->ops.push_back({std::move(op), is_close});
        if (!state_->draining) {
            state_->draining = true;
            start = true;
        }
    }
    if (start) run_unowned([state = state_] { State::drain(state); }, pool_);
}

void OutputQueue::shutdown() {
    std::lock_guard lock(state_->mutex);
    state_->shut = true;
    std::erase_if(state_->ops, [](const State::Op& op) { return !op.is_close; });
}

std::size_t OutputQueue::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->ops.size() + (state_->running_one ? 1 : 0);
}
