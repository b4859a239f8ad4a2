/*
 * Puts a store's new content on disk in one step and reads whole files back. A save fills a hidden
 * sibling file, flushes it, renames it over the store and then flushes the folder. The sibling's
 * name carries the writer's process id, and the clean-up parses that id back out to tell a dead
 * writer's remains from a save in progress, so the building and the parsing of the name must
 * change together. Failures come back as return values whose text is taken from errno, so errno
 * has to survive until that text is made.
 */
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <random>

namespace fs = std::filesystem;

namespace {
// Read once per save. -1 is off and 0 fails before the first byte, though empty data never enters
// the write loop and so never fails here.
std::atomic<long long> g_fail_after{-1};

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}
}  // namespace

void set_atomic_write_failure_after(long long bytes) {
    g_fail_after = bytes;
}

fs::path atomic_temporary_path(const fs::path& path, long pid, unsigned random) {
    // A bare file name has an empty parent. The temporary file must share the store's folder
    // because rename cannot cross file systems.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return dir / ("." + path.filename().string() + ".tmp-" + std::to_string(pid) + "-" +
                  std::to_string(random));
}

namespace {

// The writer's process id when name is "." + store + ".tmp-<pid>-<number>".
std::optional<long> temporary_writer(const std::string& name, const std::string& store) {
    // For store "a.json" and name ".a.json.tmp-412-99" the head is ".a.json.tmp-", the rest
    // "412-99", and the result 412.
    const std::string head = "." + store + ".tmp-";
    if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(head.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto digits = [](std::string_view t) {
        // Ten digits hold any 32-bit unsigned number, and keep std::stol in range where long has
        // 64 bits.
        return !t.empty() && t.size() <= 10 &&
               t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::string_view pid = rest.substr(0, dash), number = rest.substr(dash + 1);
    // A leading zero is never written by std::to_string, and process id 0 would make kill address
    // the caller's whole process group.
    if (!digits(pid) || !digits(number) || pid[0] == '0') return std::nullopt;
    return std::stol(std::string(pid));
}

// Signal 0 delivers nothing and only asks whether the process exists. Just ESRCH counts as gone;
// any other answer keeps the file.
bool process_is_gone(long pid) {
    // EPERM: alive, under another user.
    return pid != getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

size_t remove_leftover_temporaries(const std::vector<fs::path>& store_files) {
    std::map<fs::path, std::vector<std::string>> by_folder;
    for (const fs::path& p : store_files)
        by_folder[p.has_parent_path() ? p.parent_path() : fs::path(".")].push_back(p.filename().string());
    size_t removed = 0;
    for (const auto& [dir, stores] : by_folder) {
        std::error_code ec;
        // A folder that cannot be listed ends its own loop only; the next folder still gets its
        // turn.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name[0] != '.') continue;
            std::optional<long> pid;
            for (const std::string& store : stores)
                if ((pid = temporary_writer(name, store))) break;
            // Kept apart from ec, which steers the loop: trouble with one entry must not end the
            // listing.
            std::error_code e2;
            // is_regular_file follows links, so a link to a regular file has to be ruled out
            // separately.
            if (!pid || !it->is_regular_file(e2) || it->is_symlink(e2) || !process_is_gone(*pid)) continue;
            if (fs::remove(it->path(), e2)) {
                ++removed;
                std::cout << "Removed left-over temporary file " << it->path().string() << std::endl;
            }
        }
    }
    return removed;
}

bool write_file_atomic(const fs::path& path, std::string_view data, std::string* error,
                       fs::perms perms) {
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        return false;
    };
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::random_device rd;
    const fs::path tmp = atomic_temporary_path(path, getpid(), rd());
    // Created with the final permissions from the first moment (O_EXCL, mode).
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(perms) & 0777);
    if (fd < 0) return fail(errno_text("cannot create temporary file"));
    ::fchmod(fd, static_cast<mode_t>(perms) & 0777);  // umask may have narrowed it
    const long long fail_after = g_fail_after.load();
    size_t written = 0;
    while (written < data.size()) {
        size_t chunk = data.size() - written;
        if (fail_after >= 0) {
            if (static_cast<long long>(written) >= fail_after) {
                ::close(fd);
                ::unlink(tmp.c_str());
                errno = ENOSPC;
                return fail(errno_text("write failed"));
            }
            // With a limit of 10 and 25 bytes of data, the first chunk is cut to 10 and the next
            // pass fails with ENOSPC. Exactly 10 bytes of data would still succeed.
            chunk = std::min<size_t>(chunk, static_cast<size_t>(fail_after) - written);
        }
        ssize_t n = ::write(fd, data.data() + written, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The text is made first, since close and unlink may change errno.
            std::string e = errno_text("write failed");
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(e);
        }
        // write may take fewer bytes than offered; the next pass goes on from there.
        written += static_cast<size_t>(n);
    }
    // Must come before the rename, or a crash could leave the store's name on content that never
    // reached the disk.
    if (::fsync(fd) != 0) {
        std::string e = errno_text("flush failed");
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(e);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string e = errno_text("rename failed");
        ::unlink(tmp.c_str());
        return fail(e);
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new content is already in place, so trouble with the folder does not turn
    // the save into a failure.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::optional<std::string> read_file(const fs::path& path, std::string* error) {
    // Reads errno at the moment of the call, which is why the code below puts it back after close.
    auto fail = [&](const char* what) -> std::optional<std::string> {
        if (error) *error = errno_text(what);
        return std::nullopt;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open file");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // Opening a folder for reading succeeds and fstat reports no error for it, so the reason
        // is set by hand.
        if (S_ISDIR(st.st_mode)) errno = EISDIR;
        int e = errno;
        ::close(fd);
        errno = e;
        return fail("cannot read file");
    }
    std::string out;
    // The size is only a hint to save reallocations. The loop reads to the end, so a file that
    // grows meanwhile, or one that reports size 0, is still read in full.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            return fail("cannot read file");
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

fs::path quarantine_unreadable(const fs::path& path, const std::string& why) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    fs::path target = path;
    target += std::string(".unreadable-") + stamp;
    // rename would replace an existing target, so a second file set aside within the same second
    // gets "-1", then "-2".
    for (int i = 1; fs::exists(target); ++i) {
        target = path;
        target += std::string(".unreadable-") + stamp + "-" + std::to_string(i);
    }
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) {
        std::cout << "Could not set aside unreadable file " << path.string() << ": " << ec.message()
                  << std::endl;
        // The empty path tells the caller that the file still lies in its old place and must not
        // be overwritten.
        return {};
    }
    std::cout << "File " << path.string() << " could not be read (" << why << "); kept as "
              << target.string() << std::endl;
    return target;
}
