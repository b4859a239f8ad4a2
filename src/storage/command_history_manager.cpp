/*
 * Keeps a plain text log of commands, one time-stamped line each, and drops lines older than a
 * day. The manager class builds lines and reports errors, while the functions in the history
 * namespace do the file work under one mutex. Time formatting and parsing are a matched pair:
 * clean-up can keep only lines whose stamp the parser accepts. Appends and clearing change the
 * file in place, whereas clean-up reads it all and swaps in a new file, so it must hold the lock
 * from read to rewrite.
 */
#include "storage/command_history_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include "common/paths.h"
#include "common/timing.h"
#include "storage/atomic_file.h"

namespace fs = std::filesystem;

namespace history {
namespace {
// One lock for every history file of the process: the broadcast worker
// appends beside the UI thread, and lines must never interleave.
std::mutex g_history_mutex;

constexpr const char* LINE_END = "\n";

std::string errno_text(const fs::path& path) {
    return std::string(std::strerror(errno)) + ": '" + path.string() + "'";
}

// Does no length check: the caller must make sure that from + n lies inside t. out is set only
// when all n characters are digits.
bool digits(const std::string& t, size_t from, size_t n, int* out) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
}

// m must be 1 to 12, as it indexes the table. Leap years follow the Gregorian rule: 2000 gives 29
// days for February, 1900 gives 28.
int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return days[m - 1];
}

// Whole file with the reason when it cannot be read.
bool read_all(const fs::path& path, std::string* out, std::string* error) {
    // Takes no lock, because clean-up calls it with the mutex already held and std::mutex cannot
    // be locked twice by one thread.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno_text(path);
        return false;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = errno_text(path);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The atomic rewrite creates a new file, so the old mode has to be carried over by hand. A missing
// or unreadable status falls back to owner read and write.
fs::perms kept_perms(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return fs::perms::owner_read | fs::perms::owner_write;
    return st.permissions() & fs::perms::all;
}
}  // namespace

std::string format_local_time(double seconds) {
    // floor and not a plain cast, which rounds toward zero: -0.5 belongs to second -1, not to
    // second 0.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

bool parse_local_time(const std::string& t, double* seconds) {
    // The length test comes first and makes the fixed positions valid, here and in the digits
    // calls below.
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' ||
        t[16] != ':')
        return false;
    int y, mo, d, h, mi, s;
    if (!digits(t, 0, 4, &y) || !digits(t, 5, 2, &mo) || !digits(t, 8, 2, &d) ||
        !digits(t, 11, 2, &h) || !digits(t, 14, 2, &mi) || !digits(t, 17, 2, &s))
        return false;
    // The month is checked before days_in_month uses it as an index. Seconds up to 61 leave room
    // for leap seconds; 60 simply counts into the next minute.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 ||
        s > 61)
        return false;
    // mktime is slow (it looks at the zone each time) and history lines come in
    // runs of the same minute; zone changes fall on whole minutes.
    thread_local std::string cached_minute;
    thread_local std::string cached_zone;
    thread_local std::time_t cached_base = 0;
    const char* zone_env = std::getenv("TZ");
    // The "=" keeps an unset TZ (empty text) apart from a TZ set to nothing ("="), which can mean
    // different zones.
    const std::string zone = zone_env ? std::string("=") + zone_env : std::string();
    // Compares the first 16 characters, "2024-03-05 07:08", so lines differing only in seconds
    // share one mktime call. The cache starts empty and therefore cannot match on the first call
    // of a thread.
    if (cached_minute.compare(0, std::string::npos, t, 0, 16) != 0 || cached_zone != zone) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = 0;
        // Lets mktime work out whether summer time applies; 0 would read summer stamps as standard
        // time.
        tm.tm_isdst = -1;
        std::time_t base = std::mktime(&tm);
        // -1 is mktime's error value but also the second before the epoch, whose local date lies
        // in 1969 or 1970. Only for those years is it taken as a time.
        if (base == static_cast<std::time_t>(-1) && !(y == 1969 || y == 1970)) return false;
        cached_minute = t.substr(0, 16);
        cached_zone = zone;
        cached_base = base;
    }
    *seconds = static_cast<double>(cached_base + s);
    return true;
}

std::string append_line(const fs::path& path, const std::string& line) {
    // Text and line end go out in one buffer, so usually in one write.
    std::string data = line + LINE_END;
    std::lock_guard lock(g_history_mutex);
    // O_APPEND puts each write at the current end of the file, even after it was truncated or
    // replaced. The mode counts only when the file is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno_text(path);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string e = errno_text(path);
            ::close(fd);
            return e;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close.
    if (::close(fd) != 0) return errno_text(path);
    return {};
}

void _cleanup_history_file(const fs::path& path) {
    // Held across reading and rewriting: a line appended between the two would be lost when the
    // new file replaces the old one.
    std::lock_guard lock(g_history_mutex);
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    std::string text, error;
    if (!read_all(path, &text, &error)) {
        std::cout << "Error cleaning up history file " << path.string() << ": " << error
                  << std::endl;
        return;
    }
    const double cutoff = now_seconds() - 86400.0;
    std::string kept;
    kept.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // For a last line without a line end, end is text.size(), so start moves past it and the
        // loop stops.
        start = end + 1;
        while (!line.empty() && line.back() == '\r') line.pop_back();  // CR LF too
        // The first character is skipped whatever it is; the time runs to the first "]".
        size_t close = line.find(']');
        // A "]" at position 0 would make close - 1 wrap round to a huge length. In "[2024-03-05
        // 07:08:09] (a): ls" the bracket is at 20, which gives the 19 characters the parser wants.
        if (line.empty() || close == std::string::npos || close < 1) continue;
        double when = 0;
        if (!parse_local_time(line.substr(1, close - 1), &when)) continue;
        if (when > cutoff) kept += line + LINE_END;
    }
    // Nothing was dropped and no line end changed, so the file is left alone. A file with CR LF
    // ends differs from kept and is rewritten with LF.
    if (kept == text) return;
    if (!write_file_atomic(path, kept, &error, kept_perms(path)))
        std::cout << "Error cleaning up history file " << path.string() << ": " << error
                  << std::endl;
}

namespace {
// Truncation under the same lock as the appends.
bool truncate_file(const fs::path& path, std::string* error) {
    // Without the lock the file could be emptied between two partial writes of append_line,
    // leaving the tail of a line.
    std::lock_guard lock(g_history_mutex);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno_text(path);
        return false;
    }
    ::close(fd);
    return true;
}

// The locked form of read_all for callers that do not hold the mutex; clean-up must not use it, as
// it would block on itself.
bool read_whole(const fs::path& path, std::string* out, std::string* error) {
    std::lock_guard lock(g_history_mutex);
    return read_all(path, out, error);
}
}  // namespace
}  // namespace history

CommandHistoryManager::CommandHistoryManager()
    : history_path(home_dir() / ".tovarin_history.txt") {}

void CommandHistoryManager::add_command(const std::string& session_label,
                                        const std::string& command) {
    // The stamp must keep the form "[time]" at the start of the line, since clean-up drops what it
    // cannot parse.
    const std::string line =
        "[" + history::format_local_time(now_seconds()) + "] (" + session_label + "): " + command;
    std::string error = history::append_line(history_path, line);
    // A failed append is only reported; the caller is not told and the command itself is not held
    // up.
    if (!error.empty()) std::cout << "Error writing to command history: " << error << std::endl;
}

std::string CommandHistoryManager::get_history() const {
    std::error_code ec;
    if (!fs::exists(history_path, ec)) return "No command history found.";
    std::string text, error;
    if (!history::read_whole(history_path, &text, &error))
        return "Error reading history file: " + error;
    return text;
}

bool CommandHistoryManager::clear_history() {
    std::string error;
    if (!history::truncate_file(history_path, &error)) {
        std::cout << "Error clearing history file: " << error << std::endl;
        return false;
    }
    return true;
}

void CommandHistoryManager::cleanup_old_commands() {
    history::_cleanup_history_file(history_path);
}
