#pragma once
// Inside of a SessionLog, shared by its handle (any thread) and the writer
// thread. Not for other users.
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/session_log_text.h"
#include "storage/session_log.h"

struct SessionLog::State {
    State(SessionLogOptions o, session_log_name::Fields f, Events e)
        : options(with_size(std::move(o))), fields(std::move(f)), events(std::move(e)) {}
    ~State();

    // Queued by the handle, taken by the writer.
    struct Chunk {
        enum class Kind { Text, Own, Reconnected, Dropped } kind;
        std::time_t second;  // when it was queued: the lines' time stamps
        std::string text;
        uint64_t dropped = 0;  // Dropped: bytes not kept, where they would have stood
    };

    // Writer thread: writes what is queued. Returns true once the log is done
    // (closed or stopped) and the writer may forget it.
    bool process();
    // Writer thread: what is still unwritten waits past this many bytes.
    bool wants_early_round() const { return early_.load(std::memory_order_relaxed); }

    const SessionLogOptions options;
    const session_log_name::Fields fields;

    // Guarded by mutex.
    mutable std::mutex mutex;
    Events events;
    std::vector<Chunk> chunks;
    size_t pending_bytes = 0;
    bool close_requested = false;
    std::filesystem::path current_path;

    std::atomic<bool> ended{false};  // stopped or closed: writes are dropped
    std::atomic<bool> early_{false};

  private:
    // No size means the default one, not a file per line.
    static SessionLogOptions with_size(SessionLogOptions o) {
        if (o.roll_over_bytes == 0) o.roll_over_bytes = SessionLogOptions::DEFAULT_ROLL_OVER_BYTES;
        return o;
    }
    // Writer thread only.
    void emit(const std::string& line);
    bool flush();
    bool open_next();
    void close_file();
    void stop(const std::string& reason);

    SessionLogText text_;
    std::vector<SessionLogText::Line> lines_;
    std::string out_;
    int fd_ = -1;
    uint64_t file_bytes_ = 0;
    unsigned counter_ = 0;
    bool failed_ = false;
    bool folder_ready_ = false;
};
