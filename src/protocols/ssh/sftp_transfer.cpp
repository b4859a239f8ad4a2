#include "protocols/ssh/sftp_transfer.h"

#include <fcntl.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <unordered_map>

#include "protocols/ssh/sftp_pipe.h"

namespace {

// Data per read or write request (the server's limit makes it smaller:
// 255 KiB for OpenSSH). Large requests cost the server fewer system calls and
// answers: 256 KiB moved half as much again as 128 KiB over loopback.
constexpr uint32_t kChunk = 256 * 1024;
constexpr size_t kBytesInFlight = 8 * 1024 * 1024;
constexpr size_t kStatsInFlight = 64;
constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
// Cancel is asked at least this often, also while nothing arrives.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);
// After a cancel, how long the clean-up answers (close, remove) are waited
// for before the channel is given up with them.
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

struct File {
    size_t index = 0;
    const SftpBatchItem* item = nullptr;
    int fd = -1;
    bool local_created = false;  // download: the local file is ours to remove
    // What is written: a temporary name beside the target, put in its place
    // when whole, so a failed or cancelled transfer leaves an older file of
    // that name as it was. direct: the folder refused a temporary file, so
    // the target itself is written.
    std::string part_remote;
    std::filesystem::path part_local;
    bool direct = false;
    // upload: the file that takes the content (a link's target); in_place:
    // an existing file written into itself, never removed (old_size: its
    // length before); set_mode: the temporary file takes final_mode first.
    std::string target;
    bool in_place = false;
    uint64_t old_size = 0;
    bool set_mode = false;
    mode_t final_mode = 0644;    // download: the mode the whole file gets
    bool rename_sent = false;    // upload: every write and the close were confirmed
    bool renamed = false;        // upload: the temporary file is in place
    bool replace_tried = false;  // upload: the older file was removed for a plain rename
    std::string handle;
    bool have_handle = false;
    bool close_sent = false;
    bool close_answered = false;
    bool aborting = false;
    bool finished = false;
    uint64_t estimate = 0;     // size counted in the batch total before the file ran
    uint64_t size = kUnknown;  // upload: local size; download: where the file ends
    uint64_t next = 0;         // next offset to request
    uint64_t done = 0;         // bytes confirmed
    size_t requests = 0;       // requests of this file in flight
    std::deque<std::pair<uint64_t, uint32_t>> retry;  // download: rest of short reads
};

enum class Kind : uint8_t { open, write, read, close, remove, rename, setstat };

// What is needed to interpret an answer, since the reply carries just the id. offset and length
// matter for reads and writes and are 0 for the rest.
struct Request {
    File* file;
    Kind kind;
    uint64_t offset;
    uint32_t length;
};

// Call it before anything else can change errno.
std::string errno_text() {
    return std::strerror(errno);
}

// Eight random hex digits give 32 bits, so a clash is unlikely but possible; the opens that use
// the name therefore ask for exclusive creation. The generator is per thread, so concurrent
// transfers share no state.
std::string part_suffix() {
    thread_local std::mt19937 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string s = ".tovarin-part-";
    for (int i = 0; i < 8; ++i) s += hex[rng() % 16];
    return s;
}

// ".{name}.tovarin-part-{random}" in the folder of path.
std::string part_name(const std::string& remote) {
    // The slash stays with the folder: "a/b.txt" becomes "a/.b.txt" plus the suffix, and a name
    // without a slash remains relative. Staying in the same folder lets the final rename work
    // without moving data.
    const auto slash = remote.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : remote.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? remote : remote.substr(slash + 1);
    return folder + "." + name + part_suffix();
}

}  // namespace

// Read from /proc: umask() would change it, for every thread at once.
unsigned current_umask() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Umask:") {
            std::string value;
            status >> value;
            try {
                return static_cast<unsigned>(std::stoul(value, nullptr, 8) & 0777);
            } catch (const std::exception&) {
                break;
            }
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 022;
}

std::string sftp_status_text(int code) {
    switch (code) {
        case SSH_FX_EOF:
            return "End of file";
        case SSH_FX_NO_SUCH_FILE:
            return "No such file or directory";
        case SSH_FX_PERMISSION_DENIED:
            return "Permission denied";
        case SSH_FX_FAILURE:
            return "Failure";
        case SSH_FX_BAD_MESSAGE:
            return "Bad message";
        case SSH_FX_NO_CONNECTION:
            return "No connection";
        case SSH_FX_CONNECTION_LOST:
            return "Connection lost";
        case SSH_FX_OP_UNSUPPORTED:
            return "Operation unsupported";
        case SSH_FX_INVALID_HANDLE:
            return "Invalid handle";
        case SSH_FX_NO_SUCH_PATH:
            return "No such path";
        case SSH_FX_FILE_ALREADY_EXISTS:
            return "File already exists";
        case SSH_FX_WRITE_PROTECT:
            return "Write protected";
        case SSH_FX_NO_MEDIA:
            return "No media";
        default:
            // OK is not listed above either, so a status of 0 where a handle or data was due reads
            // "Error 0".
            return "Error " + std::to_string(code);
    }
}

namespace {

class Run {
  public:
    Run(SftpPipe& pipe, const std::atomic<bool>& closed, bool upload,
        const std::vector<SftpBatchItem>& items, const SftpBatchProgress& progress, uint32_t mode,
        size_t files_in_flight, const std::vector<SftpReplacePlan>* plans)
        : pipe_(pipe),
          closed_(closed),
          upload_(upload),
          plans_(plans),
          items_(items),
          progress_(progress),
          mode_(mode),
          files_in_flight_(std::max<size_t>(1, files_in_flight)),
          chunk_(std::min(kChunk, upload ? pipe.max_write() : pipe.max_read())),
          buf_(chunk_, '\0') {
        if (pipe.max_handles() > 0)
            files_in_flight_ = std::min<size_t>(
                files_in_flight_, static_cast<size_t>(std::max<uint64_t>(1, pipe.max_handles() / 2)));
    }

    // Matters when an exception leaves files active: their descriptors are closed and partial
    // local files removed.
    ~Run() {
        for (File* f : active_) drop_local(*f);
    }

    void run() {
        if (items_.empty()) return;
        if (upload_)
            size_local();
        else
            stat_remote();
        loop();
        if (!cancelled_ && !error_ && progress_) progress_(items_.size() - 1, done_, total_);
    }
    bool cancelled() const { return cancelled_; }
    std::exception_ptr error() const { return error_; }
    // Answers are still owed on the pipe (a cancel did not wait for them).
    bool left_owed() const { return pipe_.outstanding() > 0; }
    // Upload: remote files that may hold a partial result, for removal over
    // another channel when this one is given up.
    std::vector<std::string> partial_remote() const {
        std::vector<std::string> out;
        if (!upload_) return out;
        for (const auto& f : files_)
            if (!f->finished && !f->renamed && !f->in_place && !f->part_remote.empty())
                out.push_back(f->part_remote);
        return out;
    }

    // The file a link failure is reported against.
    std::string current_remote() const {
        for (const File* f : active_)
            if (!f->finished) return f->item->remote;
        if (items_.empty()) return std::string();
        // When all items have been started, next_start_ is one past the end, hence the min().
        return items_[std::min(next_start_, items_.size() - 1)].remote;
    }

  private:
    // Called on each turn of the loops, so a close from another thread takes effect at the next
    // turn.
    void check_usable() {
        if (closed_) throw SshError("The SFTP channel is closed.");
    }

    // One pump, then the answers; waits a little when nothing moved. The
    // pipe throws when an owed answer is overdue or the server breaks the
    // protocol.
    void step() {
        replies_.clear();
        const bool moved = pipe_.pump(replies_);
        for (const SftpReply& r : replies_) dispatch(r);
        if (moved || !replies_.empty()) return;
        // Short: another user of the connection may pull our data into libssh.
        pipe_.wait(5);
    }

    // Asks the caller whether to go on: whenever something changed, and
    // every kCancelPoll while nothing does, so a stuck server cannot keep
    // Cancel from being seen.
    void ask_progress(size_t index) {
        if (!progress_ || cancelled_) return;
        const auto now = SshClock::now();
        if (!changed_ && now - last_asked_ < kCancelPoll) return;
        changed_ = false;
        last_asked_ = now;
        if (!progress_(index, done_, total_)) cancel();
    }

    void size_local() {
        for (const auto& item : items_) {
            std::error_code ec;
            const uint64_t n = std::filesystem::file_size(item.local, ec);
            // An unreadable file counts as 0 here; its error is reported by start(), in the
            // batch's order.
            estimates_.push_back(ec ? 0 : n);
            total_ += estimates_.back();
        }
    }

    void stat_remote() {
        estimates_.assign(items_.size(), 0);
        stat_size_.assign(items_.size(), kUnknown);
        size_t next = 0;
        last_asked_ = SshClock::now();
        while (!cancelled_ && (next < items_.size() || !stats_.empty())) {
            check_usable();
            while (next < items_.size() && stats_.size() < kStatsInFlight) {
                stats_[pipe_.stat(items_[next].remote)] = next;
                ++next;
            }
            step();
            // Nothing is known yet: 0 of an unknown total.
            ask_progress(0);
        }
        for (uint64_t e : estimates_) total_ += e;
    }

    void loop() {
        for (;;) {
            check_usable();
            while (!cancelled_ && !error_ && next_start_ < items_.size() &&
                   active_.size() < files_in_flight_)
                start(next_start_++);
            for (size_t i = 0; i < active_.size(); ++i) feed(*active_[i]);
            // Every step waits for an answer; with none owed a file under
            // way could never move again.
            if (pipe_.outstanding() == 0)
                for (const File* f : active_)
                    if (!f->finished && !f->aborting) throw SshError("SFTP transfer stalled");
            step();
            size_t kept = 0;
            for (File* f : active_)
                if (!(f->finished || (f->aborting && f->requests == 0))) active_[kept++] = f;
            active_.resize(kept);
            ask_progress(current_index());
            if (active_.empty() && (cancelled_ || error_ || next_start_ == items_.size())) break;
            // A server that keeps its answers does not hold a cancel up:
            // what it still owes is given up with the channel.
            if (cancelled_ && SshClock::now() - cancelled_at_ > kCancelGrace) break;
        }
    }

    size_t current_index() const {
        for (const File* f : active_)
            if (!f->aborting && !f->finished) return f->index;
        return next_start_ > 0 ? next_start_ - 1 : 0;
    }

    const std::string& remote_of(const File& f) const { return f.item->remote; }

    // The id comes from a pipe_ call made as the argument, so the packet is already queued. It is
    // recorded before the next pump(), which is the earliest its answer can show up.
    void send(File& f, Kind kind, uint32_t id, uint64_t offset = 0, uint32_t length = 0) {
        requests_[id] = Request{&f, kind, offset, length};
        ++f.requests;
        if (kind == Kind::write || kind == Kind::read) in_flight_ += length;
    }

    std::exception_ptr local_error(const File& f, const char* what) const {
        const std::string text =
            remote_of(f) + ": " + what + " " + f.item->local.string() + ": " + errno_text();
        return std::make_exception_ptr(SshError(text + in_place_state(f, Kind::write)));
    }

  public:
    // What a file written in place holds after it stopped at a request of
    // kind; empty for any other file.
    std::string in_place_state(const File& f, Kind kind) const {
        if (!f.in_place) return std::string();
        if (kind == Kind::open || f.done == 0)
            return " (nothing was written: the file is as it was)";
        if (kind == Kind::setstat)
            return " (the new content was written in place, but the file still ends with the "
                   "last " +
                   std::to_string(f.old_size - f.size) + " bytes of its old content)";
        if (f.done >= f.size)
            return " (the new content was written in place, but the server did not confirm "
                   "that all of it reached the file)";
        return " (the file was written in place and is now incomplete: only the first " +
               std::to_string(f.done) + " of " + std::to_string(f.size) +
               " bytes of the new content are in it)";
    }
    // After a cancel: the files written in place that it left incomplete.
    std::string cancelled_state() const {
        std::string out;
        for (const auto& f : files_)
            if (f->in_place && !f->finished && f->done > 0)
                out += (out.empty() ? "" : "; ") + f->target + in_place_state(*f, Kind::write);
        return out;
    }

  private:
    void start(size_t index) {
        files_.push_back(std::make_unique<File>());
        File& f = *files_.back();
        f.index = index;
        f.item = &items_[index];
        f.estimate = estimates_[index];
        active_.push_back(&f);
        if (upload_) {
            // Non-blocking: opening a pipe would otherwise wait for a writer.
            f.fd = ::open(f.item->local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat st {};
            if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return fail(f, local_error(f, "Could not read"));
            if (S_ISDIR(st.st_mode)) {
                errno = EISDIR;
                return fail(f, local_error(f, "Could not read"));
            }
            if (!S_ISREG(st.st_mode))
                return fail(f, std::make_exception_ptr(
                                   SshError(remote_of(f) + ": Could not read " +
                                            f.item->local.string() + ": not a regular file")));
            f.size = static_cast<uint64_t>(st.st_size);
            const SftpReplacePlan* plan =
                plans_ && index < plans_->size() ? &(*plans_)[index] : nullptr;
            f.target = plan ? plan->target : remote_of(f);
            if (plan && plan->exists && plan->in_place) {
                // Neither created nor emptied: a refused open leaves it as it was.
                f.direct = true;
                f.in_place = true;
                f.old_size = plan->size;
                f.part_remote = f.target;
                send(f, Kind::open, pipe_.open(f.target, SSH_FXF_WRITE, 0));
                return;
            }
            f.part_remote = part_name(f.target);
            // A file it replaces lends its mode; until then the text is the user's alone.
            f.set_mode = plan && plan->exists;
            f.final_mode = f.set_mode ? plan->mode : 0;
            send(f, Kind::open,
                 pipe_.open(f.part_remote, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL,
                            f.set_mode ? 0600 : mode_));
        } else {
            // A server that will not tell the size still serves the file:
            // it is read until its end (a missing file fails at the open).
            f.size = stat_size_[index];
            open_local_part(f);
            if (f.fd < 0) return fail(f, local_error(f, "Could not write"));
            f.local_created = true;
            send(f, Kind::open, pipe_.open(remote_of(f), SSH_FXF_READ, 0));
        }
    }

    // Issues the file's next requests while the batch has room in flight.
    void feed(File& f) {
        if (f.aborting || f.finished || !f.have_handle || f.close_sent) return;
        if (upload_) {
            while (f.next < f.size && in_flight_ < kBytesInFlight) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_, f.size - f.next));
                const ssize_t got = ::pread(f.fd, buf_.data(), want, static_cast<off_t>(f.next));
                if (got < 0) return fail(f, local_error(f, "Could not read"));
                if (got == 0) {
                    f.size = f.next;  // the local file shrank meanwhile
                    break;
                }
                send(f, Kind::write,
                     pipe_.write(f.handle, f.next, buf_.data(), static_cast<size_t>(got)), f.next,
                     static_cast<uint32_t>(got));
                f.next += static_cast<uint64_t>(got);
            }
            // The server answers in order, so the close may follow the last
            // write at once; a failed write still reports before it.
            if (f.next >= f.size) {
                send(f, Kind::close, pipe_.close(f.handle));
                f.close_sent = true;
                // In order after the writes; the rename waits for its answer.
                if (f.in_place && f.size < f.old_size)
                    send(f, Kind::setstat, pipe_.setstat(f.part_remote, f.size, std::nullopt));
                else if (f.set_mode)
                    send(f, Kind::setstat,
                         pipe_.setstat(f.part_remote, std::nullopt, f.final_mode));
            }
            return;
        }
        while (in_flight_ < kBytesInFlight) {
            uint64_t offset;
            uint32_t length;
            if (!f.retry.empty()) {
                std::tie(offset, length) = f.retry.front();
                f.retry.pop_front();
                if (offset >= f.size) continue;
            } else if (f.next < f.size) {
                offset = f.next;
                length = static_cast<uint32_t>(std::min<uint64_t>(chunk_, f.size - f.next));
                f.next += length;
            } else {
                break;
            }
            send(f, Kind::read, pipe_.read(f.handle, offset, length), offset, length);
        }
        if (f.next >= f.size && f.retry.empty() && f.requests == 0) {
            send(f, Kind::close, pipe_.close(f.handle));
            f.close_sent = true;
        }
    }

    void dispatch(const SftpReply& r) {
        if (r.type == SSH_FXP_VERSION) return;
        if (auto s = stats_.find(r.id); s != stats_.end()) {
            const size_t index = s->second;
            stats_.erase(s);
            // A refused stat leaves the size unknown.
            if (r.type == SSH_FXP_ATTRS && r.has_size) {
                stat_size_[index] = r.size;
                estimates_[index] = r.size;
            }
            return;
        }
        auto it = requests_.find(r.id);
        if (it == requests_.end()) return;  // an answer to a request given up
        const Request q = it->second;
        requests_.erase(it);
        File& f = *q.file;
        --f.requests;
        if (q.kind == Kind::write || q.kind == Kind::read) in_flight_ -= q.length;
        const bool ok_status = r.type == SSH_FXP_STATUS && r.status == SSH_FX_OK;
        // An answer of the wrong kind (or "OK" where a handle or data is due)
        // is a bad message, not a status.
        auto server_error = [&] {
            const int code = r.type == SSH_FXP_STATUS && r.status != SSH_FX_OK
                                 ? static_cast<int>(r.status)
                                 : SSH_FX_BAD_MESSAGE;
            fail(f, std::make_exception_ptr(SftpError(
                        remote_of(f) + ": " + sftp_status_text(code) + in_place_state(f, q.kind),
                        code, remote_of(f))));
        };
        switch (q.kind) {
            case Kind::open:
                if (r.type == SSH_FXP_HANDLE) {
                    f.handle = r.data;
                    f.have_handle = true;
                    if (f.aborting) clean_up_remote(f);
                } else if (upload_ && !f.aborting && !f.direct && !f.set_mode &&
                           r.type == SSH_FXP_STATUS && r.status == SSH_FX_PERMISSION_DENIED) {
                    // A folder that takes no new file may still let the
                    // existing one be rewritten.
                    f.direct = true;
                    f.part_remote = remote_of(f);
                    send(f, Kind::open,
                         pipe_.open(f.part_remote, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC,
                                    mode_));
                } else if (!f.aborting) {
                    return server_error();
                }
                break;
            case Kind::write:
                if (f.aborting) break;
                if (!ok_status) return server_error();
                f.done += q.length;
                done_ += q.length;
                changed_ = true;
                break;
            case Kind::read:
                if (f.aborting) break;
                if (r.type == SSH_FXP_DATA) {
                    const size_t n = r.data.size();
                    // Empty data would ask for the same bytes for ever.
                    if (n > q.length || n == 0) return server_error();
                    if (!write_local(f, r.data.data(), n, q.offset)) return;
                    f.done += n;
                    done_ += n;
                    changed_ = true;
                    if (n < q.length) f.retry.emplace_back(q.offset + n, q.length - n);
                } else if (r.type == SSH_FXP_STATUS && r.status == SSH_FX_EOF) {
                    f.size = std::min(f.size, q.offset);
                } else {
                    return server_error();
                }
                break;
            case Kind::close:
                f.close_answered = true;
                // A refused close of a file being written may mean lost data.
                if (!f.aborting && upload_ && !ok_status) return server_error();
                break;
            case Kind::setstat:
                if (f.aborting) break;
                if (!ok_status) return server_error();
                break;
            case Kind::rename:
                if (f.aborting) break;
                if (ok_status) {
                    f.renamed = true;
                } else if (!pipe_.replaces_on_rename() && !f.replace_tried) {
                    // A plain rename does not replace: the older file goes
                    // first, now that the new one is whole.
                    f.replace_tried = true;
                    send(f, Kind::remove, pipe_.remove(f.target));
                    send(f, Kind::rename, pipe_.rename(f.part_remote, f.target));
                } else {
                    return server_error();
                }
                break;
            case Kind::remove:
                break;
        }
        if (f.aborting || f.finished || !f.close_answered || f.requests > 0) return;
        // Only a file whose every write was confirmed takes the target's
        // name: an answered close says nothing about writes still owed.
        if (upload_ && !f.direct && !f.rename_sent) {
            f.rename_sent = true;
            send(f, Kind::rename, pipe_.rename(f.part_remote, f.target));
            return;
        }
        if (!upload_ || f.direct || f.renamed) finish(f);
    }

    // Answers may come in any order of offsets, so each is written at its own place. pwrite can
    // take less than asked, hence the loop. On false the file has already been failed and must not
    // be counted further.
    bool write_local(File& f, const char* data, size_t n, uint64_t offset) {
        while (n > 0) {
            const ssize_t w = ::pwrite(f.fd, data, n, static_cast<off_t>(offset));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(f, local_error(f, "Could not write"));
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
            offset += static_cast<uint64_t>(w);
        }
        return true;
    }

    // Download: a temporary file beside the target, or the target itself
    // when its folder refuses one. It is the user's alone (0600, a fresh
    // file: O_EXCL follows no link) while partial; when whole it takes the
    // mode of the file it replaces, or a new file's usual mode.
    void open_local_part(File& f) {
        const auto& target = f.item->local;
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            f.final_mode = st.st_mode & 07777;
        } else {
            if (!umask_) umask_ = current_umask();
            f.final_mode = 0666 & ~*umask_;
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            f.part_local = target.parent_path() / ("." + target.filename().string() + part_suffix());
            f.fd = ::open(f.part_local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (f.fd >= 0 || errno != EEXIST) break;
        }
        if (f.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            f.direct = true;
            f.part_local = target;
            // Not through a link at the target's name: the rename would
            // replace the link, so writing through it would be a surprise.
            f.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
        if (f.fd >= 0) f.local_created = true;
    }

    void finish(File& f) {
        const int fd = f.fd;
        f.fd = -1;
        if (fd >= 0 && !upload_ && ::fchmod(fd, f.final_mode) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return fail(f, local_error(f, "Could not write"));
        }
        if (fd >= 0 && ::close(fd) != 0 && !upload_) return fail(f, local_error(f, "Could not write"));
        if (!upload_ && !f.direct && ::rename(f.part_local.c_str(), f.item->local.c_str()) != 0)
            return fail(f, local_error(f, "Could not write"));
        f.finished = true;
        f.local_created = false;
        // The file's real size replaces the estimate in the total.
        total_ = total_ - f.estimate + f.done;
        changed_ = true;
    }

    void fail(File& f, std::exception_ptr error) {
        // The error of the earliest file wins. If file 4 fails while 3 to 5 are active, 5 is
        // aborted and 3 runs on; should 3 fail later, its error replaces that of 4.
        if (!error_ || f.index < error_index_) {
            error_ = std::move(error);
            error_index_ = f.index;
        }
        abort(f);
        for (File* g : active_)
            if (g->index > f.index) abort(*g);
    }

    void cancel() {
        cancelled_ = true;
        cancelled_at_ = SshClock::now();
        for (File* f : active_) abort(*f);
    }

    // Gives a file up: its partial result is removed; its answers still come
    // and are dropped.
    void abort(File& f) {
        if (f.aborting || f.finished) return;
        // Set before the clean-up, so that a second call returns early and dispatch() drops the
        // answers still to come.
        f.aborting = true;
        f.retry.clear();
        drop_local(f);
        // An open still on its way is cleaned up when its handle comes.
        if (f.have_handle) clean_up_remote(f);
    }

    void clean_up_remote(File& f) {
        if (!f.close_sent) {
            send(f, Kind::close, pipe_.close(f.handle));
            f.close_sent = true;
        }
        // A file written in place is the user's own: it stays, whatever it holds.
        if (upload_ && !f.in_place && !f.part_remote.empty())
            send(f, Kind::remove, pipe_.remove(f.part_remote));
    }

    // May run twice for one file, from abort() and the destructor: fd and local_created are reset,
    // so the second call does nothing. Errors of the removal are ignored.
    void drop_local(File& f) {
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
        if (f.local_created) {
            std::error_code ec;
            std::filesystem::remove(f.part_local, ec);
            f.local_created = false;
        }
    }

    SftpPipe& pipe_;
    const std::atomic<bool>& closed_;
    const bool upload_;
    const std::vector<SftpReplacePlan>* plans_;
    const std::vector<SftpBatchItem>& items_;
    const SftpBatchProgress& progress_;
    const uint32_t mode_;
    size_t files_in_flight_;
    const uint32_t chunk_;
    // One buffer serves all uploads, because pipe_.write() has copied the data by the time it
    // returns.
    std::string buf_;

    std::optional<unsigned> umask_;
    std::vector<uint64_t> estimates_;
    std::vector<uint64_t> stat_size_;
    std::unordered_map<uint32_t, size_t> stats_;
    std::vector<std::unique_ptr<File>> files_;
    std::vector<File*> active_;
    std::unordered_map<uint32_t, Request> requests_;
    std::vector<SftpReply> replies_;
    size_t next_start_ = 0;
    size_t in_flight_ = 0;
    uint64_t done_ = 0;
    uint64_t total_ = 0;
    bool changed_ = false;
    bool cancelled_ = false;
    SshClock::time_point cancelled_at_{};
    std::exception_ptr error_;
    size_t error_index_ = 0;
    SshClock::time_point last_asked_ = SshClock::now();
};

}  // namespace

void SftpTransfer::run(Direction direction, const std::vector<SftpBatchItem>& items,
                       const SftpBatchProgress& progress, uint32_t mode, size_t files_in_flight,
                       const std::vector<SftpReplacePlan>* plans) {
    Run r(pipe_, closed_, direction == Direction::upload, items, progress, mode, files_in_flight,
          plans);
    try {
        r.run();
    } catch (const SshError& e) {
        // The link or the channel failed, or the server broke the protocol:
        // the pipe is out of step.
        pipe_usable_ = false;
        partial_remote_ = r.partial_remote();
        const std::string state = r.cancelled_state();
        throw SftpError(r.current_remote() + ": " + e.what() + (state.empty() ? "" : "; " + state),
                        0);
    } catch (...) {
        pipe_usable_ = false;
        partial_remote_ = r.partial_remote();
        throw;
    }
    // Answers still owed would arrive in the next transfer's stead.
    if (r.left_owed()) {
        pipe_usable_ = false;
        partial_remote_ = r.partial_remote();
    }
    if (r.cancelled()) {
        cancelled_ = true;
        const std::string state = r.cancelled_state();
        throw SshError(state.empty() ? "Transfer cancelled." : "Transfer cancelled: " + state);
    }
    if (r.error()) std::rethrow_exception(r.error());
}
