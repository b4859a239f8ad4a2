#pragma once
// The one thread ("session-logs") that writes every session log: each round
// takes what every log queued and writes it with one write per file, so a
// line is on disk within interval of being shown. A slow or full disk holds
// this thread, never a session or the UI thread. Started with the first log;
// it sleeps while no log is open.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "storage/session_log.h"

class SessionLogWriter {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{250};

    explicit SessionLogWriter(std::chrono::milliseconds interval = DEFAULT_INTERVAL);
    // Writes and closes what is left, then joins the thread.
    ~SessionLogWriter();
    SessionLogWriter(const SessionLogWriter&) = delete;
    SessionLogWriter& operator=(const SessionLogWriter&) = delete;

    // The application's writer: never destroyed, so the process may end
    // without waiting on a stuck disk.
    static SessionLogWriter& shared();

    void add(std::shared_ptr<SessionLog::State> log);
    // Starts a round now instead of at the next interval.
    void wake();
    // Waits until a round that began after this call has ended (everything
    // queued before it is written), at most limit. For the exit path and tests.
    bool drain(std::chrono::milliseconds limit);

    // Logs still open.
    size_t open_logs() const;
    // The thread's id (for /proc/self/task) and the CPU time it used; 0
    // before the first log.
    pid_t thread_id() const;
    double cpu_seconds() const;

  private:
    void run();

    const std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable round_done_;
    std::vector<std::shared_ptr<SessionLog::State>> logs_;
    std::thread thread_;
    pid_t tid_ = 0;
    uint64_t rounds_ = 0;
    bool woken_ = false;
    bool stopping_ = false;
};
