// The one-file-at-a-time path of SftpChannel: libssh's own SFTP calls on
// the listing channel, for a server that refuses the transfers a data
// channel of their own (MaxSessions). Slower than the pipelined engine, and
// it writes an existing file in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>

#include "protocols/ssh/sftp_channel_impl.h"

namespace {

constexpr uint32_t kReadChunk = 64 * 1024;
// Up to 32 reads of 64 KiB, 2 MiB in all, are under way at once.
constexpr int kReadsInFlight = 32;

}  // namespace

void SftpChannel::download_plain(const std::string& remote_path,
                                 const std::filesystem::path& local_path,
                                 const SftpProgress& progress) {
    auto& im = conn_->impl();
    RemoteFile f{im, SFTP_CALL(remote_path, sftp_open(s, remote_path.c_str(), O_RDONLY, 0))};
    uint64_t total = 0;
    {
        sftp_attributes a = SFTP_CALL(remote_path, sftp_fstat(f.file));
        total = a->size;
        std::lock_guard lock(im.mutex);
        sftp_attributes_free(a);
    }
    // The user's alone while partial, not through a link at the name; when
    // whole it keeps the mode of the file it replaced, or a new file's mode.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link does not count as an existing file, and
    // O_NOFOLLOW then makes the open fail. A new file under umask 022 ends up as 0644.
    const bool existed = ::lstat(local_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const mode_t final_mode = existed ? (st.st_mode & 07777) : 0666 & ~current_umask();
    const int fd =
        ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw SshError("Could not write " + local_path.string() + ": " + std::strerror(errno));
    bool ok = false;
    struct PartialGuard {
        const std::filesystem::path& p;
        int fd;
        bool& ok;
        // Runs on every way out. Until ok is set the partial file is removed, with the error_code
        // overload because a destructor must not throw.
        ~PartialGuard() {
            ::close(fd);
            if (ok) return;
            std::error_code ec;
            std::filesystem::remove(p, ec);
        }
    } partial{local_path, fd, ok};
    // write() may take only part of the data or be interrupted by a signal, so it loops until all
    // n bytes are down.
    auto write_all = [&](const char* data, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                throw SshError("Could not write " + local_path.string() + ": " + std::strerror(errno));
            data += w;
            n -= static_cast<size_t>(w);
        }
    };

    // Several reads in flight; answers are taken in request order.
    std::deque<int> pending;
    // requested is the offset up to which reads were issued, done what has been written. For
    // 150000 bytes three reads go out and requested becomes 196608; the third answer brings 18928
    // bytes, and done reaches the total. A total of 0 sets no bound, so reading goes on until an
    // empty answer.
    uint64_t requested = 0;
    uint64_t done = 0;
    bool at_end = false;
    std::string buf(kReadChunk, '\0');
    auto request_more = [&] {
        while (!at_end && static_cast<int>(pending.size()) < kReadsInFlight &&
               (total == 0 || requested < total)) {
            int id = SFTP_CALL(remote_path, sftp_async_read_begin(f.file, kReadChunk));
            pending.push_back(id);
            requested += kReadChunk;
        }
    };
    // Collects the answers of reads already begun, so that none stays behind in the SFTP session.
    // Errors are ignored because the data is thrown away. It overwrites buf, so call it only after
    // the current answer has been written out.
    auto drop_pending = [&] {
        while (!pending.empty()) {
            int id = pending.front();
            pending.pop_front();
            try {
                SFTP_CALL(remote_path, sftp_async_read(f.file, buf.data(), kReadChunk,
                                                       static_cast<uint32_t>(id)));
            } catch (const SshError&) {
            }
        }
    };
    request_more();
    while (!pending.empty()) {
        int id = pending.front();
        pending.pop_front();
        int n = SFTP_CALL(remote_path, sftp_async_read(f.file, buf.data(), kReadChunk,
                                                       static_cast<uint32_t>(id)));
        if (n == 0) {
            at_end = true;
            drop_pending();
            break;
        }
        write_all(buf.data(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
        if (progress && !progress(done, total)) {
            drop_pending();
            throw SshError("Transfer cancelled.");
        }
        // If the read at offset 0 brings 20000 bytes, the next answer starts at 65536, and writing
        // it would leave out the bytes between. Reading therefore resumes at 20000.
        if (static_cast<uint32_t>(n) < kReadChunk) {
            // A short answer: the answers after it hold later offsets, so drop
            // them and go on from here.
            drop_pending();
            if (total != 0 && done >= total) break;
            // Each begun read has already moved libssh's file offset past its full chunk, so the
            // offset must be set back along with requested.
            SFTP_CALL(remote_path, sftp_seek64(f.file, done));
            requested = done;
        }
        request_more();
    }
    // Done before ok is set, so a failure here removes the file as well.
    if (::fchmod(fd, final_mode) != 0)
        throw SshError("Could not write " + local_path.string() + ": " + std::strerror(errno));
    ok = true;
}

void SftpChannel::upload_plain(const std::filesystem::path& local_path,
                               const std::string& remote_path, const SftpProgress& progress,
                               uint32_t mode) {
    std::ifstream in(local_path, std::ios::binary);
    if (!in) throw SshError("Could not read " + local_path.string() + ": " + std::strerror(errno));
    std::error_code ec;
    uint64_t total = std::filesystem::file_size(local_path, ec);
    if (ec) total = 0;
    // One file after another, without temporary files: an existing file is
    // written into itself (its owner, group, mode and links stay) and never
    // removed; a new one that fails is.
    const SftpReplacePlan plan = plan_replace(remote_path);
    const std::string& target = plan.target;
    auto& im = conn_->impl();
    uint64_t done = 0;
    auto state_text = [&] {
        return done == 0 ? std::string("nothing was written: the file is as it was")
                         : "the file was written in place and is now incomplete: only the first " +
                               std::to_string(done) + " of " + std::to_string(total) +
                               " bytes of the new content are in it";
    };
    // Keeps the server's status code if there was one, otherwise 0, and adds what became of the
    // target.
    auto state = [&](const SshError& e) {
        const auto* se = dynamic_cast<const SftpError*>(&e);
        return SftpError(std::string(e.what()) + " (" + state_text() + ")", se ? se->code : 0,
                         target);
    };
    RemoteFile f{im, nullptr};
    try {
        // An existing file is opened without O_TRUNC, so its old content stays until it is
        // overwritten and a failed open leaves it as it was.
        f.file = SFTP_CALL(target, sftp_open(s, target.c_str(),
                                             plan.exists ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                             static_cast<mode_t>(mode)));
    } catch (const SshError& e) {
        if (plan.exists) throw state(e);
        throw;
    }
    struct PartialGuard {
        SftpChannel& ch;
        RemoteFile& f;
        const std::string& path;
        bool remove;
        bool ok = false;
        // Closes the handle before removing a new file, and clears it so that ~RemoteFile, which
        // runs later, does not close it again.
        ~PartialGuard() {
            if (ok) return;
            {
                std::lock_guard lock(f.im.mutex);
                if (f.file && !f.im.closed && !f.im.lost) sftp_close(f.file);
                f.file = nullptr;
            }
            if (!remove) return;
            try {
                ch.remove(path);
            } catch (const SshError&) {
            }
        }
    } partial{*this, f, target, !plan.exists};
    std::string buf(kWriteChunk, '\0');
    try {
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            size_t got = static_cast<size_t>(in.gcount());
            // A file of exactly 262144 bytes gives two full chunks and then an empty read, which
            // ends here.
            if (got == 0) break;
            size_t off = 0;
            while (off < got) {
                ssize_t n = SFTP_CALL(target, sftp_write(f.file, buf.data() + off, got - off));
                off += static_cast<size_t>(n);
            }
            done += got;
            if (progress && !progress(done, total)) throw SshError("Transfer cancelled.");
        }
        if (in.bad()) throw SshError("Could not read " + local_path.string());
        sftp_file file = f.file;
        // Cleared before the close, so that a failing close is reported but not tried again by the
        // guard or ~RemoteFile.
        f.file = nullptr;
        SFTP_CALL(target, sftp_close(file));
        // Without O_TRUNC a shorter upload leaves the old tail: 400 bytes over a file of 1000 must
        // be cut to 400.
        if (plan.exists && done < plan.size) {
            sftp_attributes_struct attr{};
            attr.flags = SSH_FILEXFER_ATTR_SIZE;
            attr.size = done;
            SFTP_CALL(target, sftp_setstat(s, target.c_str(), &attr));
        }
    } catch (const SshError& e) {
        if (!plan.exists) throw;
        // A cancel is recognised by its exact text, so this string must match the one thrown in
        // the loop. For a new file the error passes unchanged and the guard removes the file.
        if (std::string(e.what()) != "Transfer cancelled.") throw state(e);
        if (done == 0) throw;
        throw SshError("Transfer cancelled: " + target + " (" + state_text() + ")");
    }
    partial.ok = true;
}
