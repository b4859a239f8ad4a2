#pragma once
// One session's log: the text its terminal shows, as the screen reads it
// (core/session_log_text.h), in one file per session and connection that a
// reconnection continues. Every file system call runs on the writer thread
// (session_log_writer.h): write() only queues, so the UI thread may call it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/connection_details.h"
#include "core/session_log_name.h"
#include "storage/settings_manager.h"

class SessionLogWriter;

struct SessionLogOptions {
    static constexpr uint64_t DEFAULT_ROLL_OVER_BYTES = 50ull * 1024 * 1024;
    // Made (0700, parents too) when the first file is.
    std::filesystem::path folder;
    std::string file_name = session_log_name::DEFAULT_TEMPLATE;
    // "[YYYY-MM-DD HH:MM:SS] " before each line, the local time its first
    // character was written.
    bool time_stamps = false;
    // A line that would take a file past this size starts the next file.
    uint64_t roll_over_bytes = DEFAULT_ROLL_OVER_BYTES;
};

// The log options the settings give.
SessionLogOptions session_log_options(const Settings& settings);
// Whether a session of this connection logs: its own choice when the
// connection has one, the settings' otherwise.
bool session_log_wanted(const Settings& settings, const ConnectionDetails& details);
// What names a session's files: label, protocol, and host and port (a
// serial port's device and baud rate).
session_log_name::Fields session_log_fields(const ConnectionDetails& details);
// The line a session shows when its log stops: "\n[ERROR] Session log
// stopped: {reason}\n".
std::string session_log_stop_notice(const std::string& reason);

class SessionLog {
  public:
    // Called on the writer thread; keep them short (post to the UI thread).
    // One may still run while close() returns: guard what it touches.
    struct Events {
        // A file was made: the first one, and each after a roll-over.
        std::function<void(const std::filesystem::path&)> file_opened;
        // The log stopped for good (disk full, folder not writable, ...);
        // once per log, never after close().
        std::function<void(const std::string& reason)> stopped;
    };

    // Starts a log; its first file is made on the writer thread right away.
    // fields name the files (session_log_name::expand).
    SessionLog(SessionLogOptions options, session_log_name::Fields fields, Events events = {});
    SessionLog(SessionLogOptions options, session_log_name::Fields fields, Events events,
               SessionLogWriter& writer);
    // close().
    ~SessionLog();
    SessionLog(const SessionLog&) = delete;
    SessionLog& operator=(const SessionLog&) = delete;

    // Text as the terminal shows it, the program's own "[INFO]" and "[ERROR]"
    // lines included. Any thread; never waits on the disk. Past
    // MAX_PENDING_BYTES not yet written, text is dropped and the log says how
    // much. Nothing happens once the log has stopped or closed.
    void write(std::string_view text);
    // The program's own text ("[INFO] ...", "[ERROR] ..."): as write(), but
    // an escape sequence the peer left unfinished ends first, so it cannot
    // hide the program's lines.
    void write_own(std::string_view text);
    // Ends the open line and writes "--- reconnected {time} ---".
    void mark_reconnected();
    // Ends the open line, writes what is queued and closes the file (on the
    // writer thread). Later calls do nothing.
    void close();

    // False once stopped by a failure or closed.
    bool active() const;
    // The file written now; empty until the first one is made.
    std::filesystem::path path() const;

    static constexpr size_t MAX_PENDING_BYTES = 8 * 1024 * 1024;

    struct State;  // shared with the writer thread

  private:
    void queue(std::string_view text, bool own);

    std::shared_ptr<State> state_;
    SessionLogWriter& writer_;
};
