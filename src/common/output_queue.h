#pragma once
// A session's writes and channel closes, run in order off the UI thread. The
// UI thread only queues: it never takes a connection's lock, which an upload
// or a frozen server may hold for seconds. The queue drains as a strand on
// the output pool (WorkerPool::output()): one operation at a time, in the
// order queued, never behind the shared pool's long work. A drain stuck on
// its frozen server holds one output worker; the pool grows past it.
#include <cstddef>
#include <functional>
#include <memory>

#include "common/worker_pool.h"

class OutputQueue {
  public:
    explicit OutputQueue(WorkerPool& pool = WorkerPool::output());
    // shutdown(): the session owning the queue has gone.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues a write. op holds what it writes to (a channel), never the
    // session; it reports its own failures.
    void write(std::function<void()> op);
    // Queues a close: it runs after every write queued before it, and also
    // after shutdown, so a channel is released on the server.
    void close(std::function<void()> op);
    // Drops the writes not yet started and refuses new ones; queued closes
    // still run. The operation running now finishes on its worker.
    void shutdown();
    // Operations queued and not finished yet (the running one included).
    std::size_t pending() const;

  private:
    struct State;
    void push(std::function<void()> op, bool is_close);
    std::shared_ptr<State> state_;
    WorkerPool& pool_;
};
