/*
 * Replaces a whole file by building its successor beside it, reads a whole file into memory, and
 * moves a file that no longer makes sense out of the way. A write runs strictly in the order
 * create, fill, flush, rename, flush folder; each failure up to the rename removes the temporary
 * file and reports the system's reason. The read loop runs to end of file and gives either the
 * full content or nothing. One process-wide atomic number can make writes stop early as if the
 * disk were full.
 */
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <random>

namespace fs = std::filesystem;

namespace {
std::atomic<long long> g_fail_after{-1};

// Must run before any further system call, since close or unlink may overwrite errno.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}
}  // namespace

void set_atomic_write_failure_after(long long bytes) {
    g_fail_after = bytes;
}

bool write_file_atomic(const fs::path& path, std::string_view data, std::string* error,
                       fs::perms perms) {
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        return false;
    };
    // A bare name such as "a.txt" has no parent, so "." stands in. The temporary file must share
    // the target's folder because rename cannot cross file systems.
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::random_device rd;
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(getpid()) +
                          "-" + std::to_string(rd()));
    // Created with the final permissions from the first moment (O_EXCL, mode).
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(perms) & 0777);
    if (fd < 0) return fail(errno_text("cannot create temporary file"));
    ::fchmod(fd, static_cast<mode_t>(perms) & 0777);  // umask may have narrowed it
    // Read once, so a change made during this write has no effect on it.
    const long long fail_after = g_fail_after.load();
    size_t written = 0;
    while (written < data.size()) {
        size_t chunk = data.size() - written;
        if (fail_after >= 0) {
            if (static_cast<long long>(written) >= fail_after) {
                ::close(fd);
                ::unlink(tmp.c_str());
                // Set after close and unlink so that the text built next names a full disk and not
                // a leftover error.
                errno = ENOSPC;
                return fail(errno_text("write failed"));
            }
            // Cuts the chunk to stop exactly at the limit: with a limit of 10 and 25 bytes of data
            // the first pass writes at most 10, and once 10 are written the check above fails the
            // call. Data no longer than the limit is written normally.
            chunk = std::min<size_t>(chunk, static_cast<size_t>(fail_after) - written);
        }
        ssize_t n = ::write(fd, data.data() + written, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string e = errno_text("write failed");
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(e);
        }
        // write may take fewer bytes than asked; the loop goes on from there.
        written += static_cast<size_t>(n);
    }
    // Must come before the rename, or a crash could leave the new name pointing at content that
    // never reached the disk.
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
    // The new file is already in place here, so a folder that cannot be opened does not turn the
    // result into a failure.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::optional<std::string> read_file(const fs::path& path, std::string* error) {
    auto fail = [&](const char* what) -> std::optional<std::string> {
        if (error) *error = errno_text(what);
        return std::nullopt;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open file");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // For a folder fstat succeeded and left no useful errno, so one is supplied. If fstat
        // failed, st is still all zero, this test is false and its own errno stays.
        if (S_ISDIR(st.st_mode)) errno = EISDIR;
        int e = errno;
        ::close(fd);
        errno = e;
        return fail("cannot read file");
    }
    std::string out;
    // Only a hint to save reallocations; the loop below decides the real length, so a file that
    // grows or reports size 0 is still read to its end.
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
    // Two files set aside within one second would get the same stamp; the later one gets "-1",
    // then "-2", so an earlier copy is not replaced.
    for (int i = 1; fs::exists(target); ++i) {
        target = path;
        target += std::string(".unreadable-") + stamp + "-" + std::to_string(i);
    }
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) {
        std::cout << "Could not set aside unreadable file " << path.string() << ": " << ec.message()
                  << std::endl;
        return {};
    }
    std::cout << "File " << path.string() << " could not be read (" << why << "); kept as "
              << target.string() << std::endl;
    return target;
}
