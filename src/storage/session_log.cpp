/*
 * Carries a session's text from the threads that produce it to files written by one writer thread.
 * The SessionLog handle only appends chunks to a State under its mutex; State::process takes them
 * in rounds, turns them into lines, and emit and flush bring those to the open file, with
 * open_next starting another when it is full. Closing is a request: close() sets a flag and the
 * next round writes the rest. A failure goes through stop(), which sets ended so that the handle
 * ignores further text.
 */
#include "storage/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/paths.h"
#include "common/timing.h"
#include "core/remote_name.h"
#include "storage/session_log_state.h"
#include "storage/session_log_writer.h"

namespace fs = std::filesystem;

namespace {

// Text queued in one log past this wakes the writer before its interval.
constexpr size_t EARLY_ROUND_BYTES = 256 * 1024;

std::time_t now_second() {
    return static_cast<std::time_t>(std::floor(now_seconds()));
}

std::string local_time_text(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string error_text(int err) {
    return std::strerror(err);
}

// Makes folder and its missing parents, each 0700.
bool make_folder(const fs::path& folder, std::string* reason) {
    fs::path so_far;
    for (const auto& part : folder) {
        so_far /= part;
        struct stat st {};
        if (::stat(so_far.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                *reason = "cannot make the folder " + folder.string() + ": " + so_far.string() +
                          " is not a folder";
                return false;
            }
            continue;
        }
        // EEXIST is accepted because another process may have made the folder since the stat
        // above.
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
            *reason = "cannot make the folder " + so_far.string() + ": " + error_text(errno);
            return false;
        }
        ::chmod(so_far.c_str(), 0700);  // whatever the umask left
    }
    return true;
}

}  // namespace

SessionLogOptions session_log_options(const Settings& settings) {
    const SessionLogSettings s = settings_session_logs(settings);
    SessionLogOptions o;
    o.folder = s.folder;
    o.file_name = s.file_name;
    o.time_stamps = s.time_stamps;
    o.roll_over_bytes = static_cast<uint64_t>(s.roll_over_bytes);
    return o;
}

bool session_log_wanted(const Settings& settings, const ConnectionDetails& details) {
    // Presence is tested, not the value: a connection that says no wins over settings that say
    // yes.
    if (auto own = detail_session_log(details)) return *own;
    return settings_session_logs(settings).enabled;
}

session_log_name::Fields session_log_fields(const ConnectionDetails& details) {
    session_log_name::Fields f;
    f.protocol = detail_text(details, "protocol", "SSH");
    f.label = detail_text(details, "label");
    if (registry_protocol(details) == "SERIAL (COM)") {
        f.host = detail_text(details, "port_path");
        f.port = detail_text(details, "baud");
    } else {
        f.host = detail_text(details, "host");
        f.port = detail_text(details, "port");
    }
    return f;
}

std::string session_log_stop_notice(const std::string& reason) {
    return "\n[ERROR] Session log stopped: " + reason + "\n";
}

// --- The handle --------------------------------------------------------------

SessionLog::SessionLog(SessionLogOptions options, session_log_name::Fields fields, Events events)
    : SessionLog(std::move(options), std::move(fields), std::move(events), SessionLogWriter::shared()) {}

// The State is shared with the writer so that queued text can outlive this handle. The writer is
// held by reference and must outlive the handle, because close() wakes it.
SessionLog::SessionLog(SessionLogOptions options, session_log_name::Fields fields, Events events,
                       SessionLogWriter& writer)
    : state_(std::make_shared<State>(std::move(options), std::move(fields), std::move(events))),
      writer_(writer) {
    writer_.add(state_);
}

SessionLog::~SessionLog() {
    close();
}

void SessionLog::write(std::string_view text) {
    queue(text, false);
}

void SessionLog::write_own(std::string_view text) {
    queue(text, true);
}

void SessionLog::queue(std::string_view text, bool own) {
    // The unlocked read is only a shortcut. A stale false after a failure queues text that
    // process() then discards.
    if (text.empty() || state_->ended.load(std::memory_order_relaxed)) return;
    const std::time_t second = now_second();
    bool early = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->close_requested) return;
        auto& chunks = state_->chunks;
        // Text is dropped whole, not cut: with 8388600 bytes pending, 8 more just fit the limit of
        // 8388608, while 10 are all dropped. Drops in a row add up in one note, which stays in the
        // queue where the text is missing.
        if (state_->pending_bytes + text.size() > MAX_PENDING_BYTES) {
            if (!chunks.empty() && chunks.back().kind == State::Chunk::Kind::Dropped) {
                chunks.back().dropped += text.size();
            } else {
                chunks.push_back({State::Chunk::Kind::Dropped, second, {}, text.size()});
                state_->pending_bytes += 64;  // what the note costs; keeps notes bounded too
            }
            return;
        }
        const auto kind = own ? State::Chunk::Kind::Own : State::Chunk::Kind::Text;
        // Small writes within one second share a chunk. A new second needs its own, since the
        // chunk's second stamps its lines, and own text stays apart because process() ends an open
        // escape sequence before each such chunk.
        if (!own && !chunks.empty() && chunks.back().kind == kind && chunks.back().second == second)
            chunks.back().text.append(text);
        else
            chunks.push_back({kind, second, std::string(text), 0});
        state_->pending_bytes += text.size();
        // The exchange lets only the first write past the threshold wake the writer; process()
        // clears the flag when it takes the queue.
        if (state_->pending_bytes >= EARLY_ROUND_BYTES && !state_->early_.exchange(true)) early = true;
    }
    if (early) writer_.wake();
}

void SessionLog::mark_reconnected() {
    if (state_->ended.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(state_->mutex);
    if (state_->close_requested) return;
    // Queued like text, so the marker lands between the output before and after the reconnection.
    state_->chunks.push_back({State::Chunk::Kind::Reconnected, now_second(), {}, 0});
}

void SessionLog::close() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->close_requested) return;
        state_->close_requested = true;
        // Cleared under the lock, so a writer that looks for a callback after this finds none.
        state_->events = {};
    }
    writer_.wake();
}

bool SessionLog::active() const {
    // ended covers a failure or a finished close; the flag below covers the time between close()
    // and the writer's last round.
    if (state_->ended.load()) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->close_requested;
}

fs::path SessionLog::path() const {
    std::lock_guard lock(state_->mutex);
    return state_->current_path;
}

// --- The writer's side ---------------------------------------------------------

SessionLog::State::~State() {
    close_file();
}

// Runs one round on the writer thread. Returns true when the log is finished, by closing or by
// failure, and false while more rounds may follow.
bool SessionLog::State::process() {
    std::vector<Chunk> taken;
    bool closing = false;
    {
        std::lock_guard lock(mutex);
        // The swap keeps disk work outside the lock. The close flag is read under the same lock,
        // and queue() adds nothing once it is set, so a closing round holds all the remaining
        // text.
        taken.swap(chunks);
        pending_bytes = 0;
        early_.store(false, std::memory_order_relaxed);
        closing = close_requested;
    }
    if (failed_) return true;
    // The first round makes the file even when no text has come; counter_ is 0 only before the
    // first open_next().
    if (fd_ < 0 && counter_ == 0 && !open_next()) return true;

    for (Chunk& c : taken) {
        if (c.kind == Chunk::Kind::Own) text_.end_sequence();
        if (c.kind == Chunk::Kind::Text || c.kind == Chunk::Kind::Own) {
            text_.feed(c.text, c.second, lines_);
        } else if (c.kind == Chunk::Kind::Reconnected) {
            // The open line is finished first so that the marker gets a line of its own. Stamp -1
            // keeps the time prefix off it.
            text_.finish(lines_);
            lines_.push_back({"--- reconnected " + local_time_text(c.second) + " ---", -1});
        } else {
            text_.finish(lines_);
            lines_.push_back({"--- " + std::to_string(c.dropped) +
                                  " bytes not logged: more came than the log could hold ---",
                              -1});
        }
        for (const auto& line : lines_) {
            if (line.stamp >= 0 && options.time_stamps)
                emit("[" + local_time_text(static_cast<std::time_t>(line.stamp)) + "] " + line.text);
            else
                emit(line.text);
            // A failed emit() has run stop(), which clears lines_, so the loop must not take
            // another step over it.
            if (failed_) return true;
        }
        lines_.clear();
    }
    if (closing) {
        text_.finish(lines_);
        for (const auto& line : lines_) {
            emit(options.time_stamps
                     ? "[" + local_time_text(static_cast<std::time_t>(line.stamp)) + "] " + line.text
                     : line.text);
            if (failed_) return true;
        }
        lines_.clear();
    }
    if (!failed_) flush();
    if (failed_) return true;
    if (closing) {
        ::fdatasync(fd_);
        close_file();
        ended.store(true);
        return true;
    }
    return false;
}

void SessionLog::State::emit(const std::string& line) {
    if (failed_) return;
    const uint64_t size = line.size() + 1;
    // The size counts the newline: at a limit of 100 with 90 bytes so far, a 9-character line fits
    // and a 10-character one rolls over. A line longer than the limit goes whole into an empty
    // file rather than rolling over forever.
    if (file_bytes_ + out_.size() > 0 && file_bytes_ + out_.size() + size > options.roll_over_bytes) {
        // Buffered lines belong to the old file and must reach it before it is closed. On failure
        // line may already be gone, as it can refer into lines_.
        if (!flush()) return;
        close_file();
        if (!open_next()) return;
    }
    out_ += line;
    out_ += '\n';
}

bool SessionLog::State::flush() {
    size_t done = 0;
    while (done < out_.size()) {
        // write() may take only part of the buffer, so the loop goes on from done; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so it is reported as a full disk.
            const int err = n < 0 ? errno : ENOSPC;
            file_bytes_ += done;
            stop("writing " + current_path.string() + ": " + error_text(err));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    file_bytes_ += done;
    out_.clear();
    return true;
}

bool SessionLog::State::open_next() {
    fs::path folder = options.folder;
    if (folder.empty()) folder = home_dir() / "Tovarin_Logs";
    if (folder.is_relative()) folder = home_dir() / folder;
    if (!folder_ready_) {
        std::string reason;
        if (!make_folder(folder, &reason)) {
            stop(reason);
            return false;
        }
        folder_ready_ = true;
    }
    ++counter_;
    std::string base = session_log_name::expand(options.file_name, fields, now_second(), counter_);
    // A template with its own counter already gives each file a new name; otherwise files from the
    // second on get the counter as a suffix.
    if (counter_ > 1 && !session_log_name::has_counter(options.file_name))
        base = session_log_name::with_suffix(base, counter_);
    // The first try is the plain name, later ones add suffixes 2 to 100. Only a taken name moves
    // on to the next; other errors stop the log.
    for (unsigned n = 1; n <= 100; ++n) {
        const std::string name = n == 1 ? base : session_log_name::with_suffix(base, n);
        fs::path path;
        try {
            path = remote_name::join_inside(folder, name);
        } catch (const remote_name::OutsideFolder&) {
            continue;  // a link under this name leads elsewhere: taken
        } catch (const std::exception& e) {
            stop(e.what());
            return false;
        }
        // O_EXCL and O_NOFOLLOW: never another's file, never through a link.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            stop("cannot create " + path.string() + ": " + error_text(errno));
            return false;
        }
        ::fchmod(fd, 0600);
        fd_ = fd;
        file_bytes_ = 0;
        std::function<void(const fs::path&)> opened;
        {
            std::lock_guard lock(mutex);
            current_path = path;
            // Copied under the lock but called after it is released, so the callback may use
            // path() or close(), which take the same mutex.
            opened = events.file_opened;
        }
        if (opened) opened(path);
        return true;
    }
    stop("no free file name for " + base + " in " + folder.string());
    return false;
}

void SessionLog::State::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Ends the log for good after a failure. ended is set before the callback runs, so active() is
// already false there, and clearing events keeps the callback from running twice. After close()
// events is empty and nothing is reported.
void SessionLog::State::stop(const std::string& reason) {
    failed_ = true;
    out_.clear();
    lines_.clear();
    close_file();
    ended.store(true);
    std::function<void(const std::string&)> stopped;
    {
        std::lock_guard lock(mutex);
        chunks.clear();
        pending_bytes = 0;
        stopped = events.stopped;
        events = {};
    }
    if (stopped) stopped(reason);
}
