/*
 * Implements the file operations of an SFTP channel that shares one SSH connection with other
 * users. Simple requests go over a libssh handle in short locked exchanges, while bulk transfers
 * and posix_rename use a second data channel, the pipe, which is opened on first use and kept for
 * the next one. Two locks matter: pipe_mutex covers the pipe and is taken first, and the
 * connection's mutex covers libssh and is held briefly inside it. An SftpError with code 0 means
 * here that the link failed rather than that the server refused, and many handlers branch on that.
 * Uploads first ask plan_replace whether an existing file can be replaced by rename or has to be
 * written in place.
 */
#include "protocols/ssh/sftp_channel.h"

#include <fcntl.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "protocols/ssh/sftp_channel_impl.h"
#include "protocols/ssh/sftp_pipe.h"
#include "protocols/ssh/sftp_transfer.h"
#include "protocols/ssh/ssh_connection_impl.h"

namespace {

// Files in flight at once in a batch: enough to hide the round trips of
// opening and closing small files.
constexpr size_t kBatchFilesInFlight = 16;

// The mode's type bits win when the server sent permissions; the protocol's own type field is
// consulted only without them. Permissions of 0040755 give directory, for instance, whatever
// a->type says.
SftpFileType type_of(sftp_attributes a) {
    if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        switch (a->permissions & S_IFMT) {
            case S_IFDIR:
                return SftpFileType::directory;
            case S_IFREG:
                return SftpFileType::file;
            case S_IFLNK:
                return SftpFileType::symlink;
            default:
                return SftpFileType::other;
        }
    }
    switch (a->type) {
        case SSH_FILEXFER_TYPE_DIRECTORY:
            return SftpFileType::directory;
        case SSH_FILEXFER_TYPE_REGULAR:
            return SftpFileType::file;
        case SSH_FILEXFER_TYPE_SYMLINK:
            return SftpFileType::symlink;
        default:
            return SftpFileType::other;
    }
}

// The link count of an "ls -l" style long name: its second field.
uint32_t links_of(const char* longname) {
    // 0 stands for "unknown" throughout, and plan_replace then writes in place because it requires
    // exactly 1.
    if (!longname) return 0;
    const char* p = longname;
    while (*p && *p != ' ') ++p;  // the mode field
    while (*p == ' ') ++p;
    uint64_t n = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) n = n * 10 + (*p - '0');
    // "-rw-r--r--   2 bob" gives 2. No digits, ten or more digits, or a field such as "2x" that
    // does not end at a space or the end of the text give 0, so a long name in another format is
    // not misread as a count.
    if (digits == 0 || digits == 10 || (*p != ' ' && *p != '\0') || n > UINT32_MAX) return 0;
    return static_cast<uint32_t>(n);
}

// Copies everything out of libssh's struct, so the caller can free it straight afterwards.
// fallback_name is used when the reply carries no name.
SftpAttributes convert(sftp_attributes a, const std::string& fallback_name) {
    SftpAttributes r;
    r.name = a->name ? a->name : fallback_name;
    r.type = type_of(a);
    r.size = a->size;
    // mtime64 is preferred; when it is 0 the 32-bit field is used.
    r.mtime = a->mtime64 ? static_cast<int64_t>(a->mtime64) : static_cast<int64_t>(a->mtime);
    r.permissions = a->permissions;
    r.uid = a->uid;
    r.gid = a->gid;
    if (a->owner) r.owner = a->owner;
    if (a->group) r.group = a->group;
    r.links = links_of(a->longname);
    return r;
}

// "/srv/a.txt" gives "a.txt" and "a.txt" stays as it is; a path ending in a slash gives an empty
// name.
std::string base_name(const std::string& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

SftpChannel::SftpChannel(std::shared_ptr<SshConnection> conn, std::unique_ptr<Impl> impl)
    : conn_(std::move(conn)), impl_(std::move(impl)) {}

SftpChannel::~SftpChannel() {
    close();
}

// Opens the channel in two stages: the session channel and the "sftp" subsystem are negotiated
// without blocking, then libssh's SFTP handle is built on top in one locked exchange. A failure at
// either stage gives the channel back before throwing.
std::shared_ptr<SftpChannel> SshConnection::open_sftp() {
    Impl& im = *impl_;
    ssh_channel ch;
    {
        std::lock_guard lock(im.mutex);
        im.require_usable();
        ch = im.new_channel_locked();
        if (!ch) throw SshError("Could not open SFTP: " + im.note_error());
    }
    // Takes the connection's mutex itself, so it must be called without that mutex held.
    auto fail_free = [&] {
        std::lock_guard lock(im.mutex);
        im.free_channel_locked(ch);
    };
    // One deadline covers both steps below, so together they get a single time-out rather than one
    // each.
    const auto deadline = SshClock::now() + std::chrono::seconds(im.timeout_s);
    try {
        im.run_nonblocking([&] { return ssh_channel_open_session(ch); }, deadline,
                           "Could not open SFTP");
        im.run_nonblocking([&] { return ssh_channel_request_subsystem(ch, "sftp"); }, deadline,
                           "Could not start SFTP");
    } catch (...) {
        fail_free();
        throw;
    }
    auto impl = std::make_unique<SftpChannel::Impl>();
    // A failure inside the exchange is carried out as text and thrown after it, once the cleanup
    // is done.
    std::string error;
    ssh_locked_exchange(im, [&] {
        impl->sftp = sftp_new_channel(im.session, ch);
        if (!impl->sftp) {
            im.free_channel_locked(ch);
            error = "Could not open SFTP: " + im.note_error();
            return 0;
        }
        if (sftp_init(impl->sftp) != SSH_OK) {
            // The error text is fetched before sftp_free, while the failed handle still exists.
            error = "Could not start SFTP: " + im.note_error();
            sftp_free(impl->sftp);  // frees the channel too
            // The channel goes with sftp_free and not through free_channel_locked, so the count of
            // live channels is lowered by hand.
            --im.live_channels;
            impl->sftp = nullptr;
        }
        return 0;
    });
    if (!error.empty()) throw SshError(error);
    return std::make_shared<SftpChannel>(shared_from_this(), std::move(impl));
}

void SftpChannel::close() {
    // The exchange lets the first caller through and turns later ones away, which makes close
    // idempotent and lets the destructor call it again. The flag is set before any lock is taken,
    // so that a transfer holding pipe_mutex can notice it.
    if (impl_->closed.exchange(true)) return;
    auto& im = conn_->impl();
    {
        // This lock is released before pipe_mutex is taken below. Other methods take pipe_mutex
        // first and this mutex inside it, so holding both here in the opposite order could
        // deadlock.
        std::lock_guard lock(im.mutex);
        if (impl_->sftp) {
            // With the session already disconnected the handle is only forgotten, but the channel
            // still leaves the count.
            if (!im.session_disconnected) sftp_free(impl_->sftp);
            --im.live_channels;
        }
        impl_->sftp = nullptr;
    }
    // A transfer under way sees the closed flag at its next step and ends.
    std::lock_guard pipe_lock(impl_->pipe_mutex);
    impl_->pipe.reset();
}


std::string SftpChannel::normalize(const std::string& path) {
    char* p = SFTP_CALL(path, sftp_canonicalize_path(s, path.c_str()));
    std::string out = p;
    // libssh allocated the string, so it is copied and then released with libssh's own function.
    ssh_string_free_char(p);
    return out;
}

std::vector<SftpAttributes> SftpChannel::list_dir(const std::string& path, bool include_dots,
                                                  size_t max_entries) {
    sftp_dir dir = SFTP_CALL(path, sftp_opendir(s, path.c_str()));
    auto& im = conn_->impl();
    // Closes the folder handle however the loop below ends: end of folder, max_entries reached or
    // an exception. Its destructor takes the connection's mutex, so the function must not return
    // or throw with that mutex held in its own scope.
    struct DirGuard {
        SshConnection::Impl& im;
        sftp_dir dir;
        ~DirGuard() {
            std::lock_guard lock(im.mutex);
            if (!im.closed && !im.lost) sftp_closedir(dir);
            // A dead link leaks the small handle rather than risk a wait.
        }
    } guard{im, dir};
    std::vector<SftpAttributes> entries;
    for (;;) {
        bool eof = false;
        // Each entry is fetched in an exchange of its own, so other users of the connection get
        // their turn during a long listing. The closed flag is checked again every time because
        // close may run between two entries.
        sftp_attributes a = ssh_locked_exchange(im, [&]() -> sftp_attributes {
            if (impl_->closed || !impl_->sftp) throw SshError("The SFTP channel is closed.");
            sftp_attributes r = sftp_readdir(impl_->sftp, dir);
            if (!r) {
                // sftp_readdir returns null both at the end of the folder and on an error; only
                // sftp_dir_eof tells them apart. Without this check a failed read would pass for a
                // complete listing.
                if (sftp_dir_eof(dir)) {
                    eof = true;
                } else {
                    int code = sftp_get_error(impl_->sftp);
                    // The status alone does not show that the connection is gone, so it is checked
                    // here and the loss recorded before the error is thrown; the guard then skips
                    // closing the handle.
                    if (!ssh_is_connected(im.session)) im.mark_lost();
                    throw SftpError(path + ": " + sftp_status_text(code), code);
                }
            }
            return r;
        });
        if (eof) break;
        SftpAttributes e = convert(a, {});
        {
            std::lock_guard lock(im.mutex);
            sftp_attributes_free(a);
        }
        if (!include_dots && (e.name == "." || e.name == "..")) continue;
        entries.push_back(std::move(e));
        if (entries.size() >= max_entries) break;
    }
    return entries;
}

SftpAttributes SftpChannel::stat(const std::string& path) {
    sftp_attributes a = SFTP_CALL(path, sftp_stat(s, path.c_str()));
    // The name comes from the path when the reply has none, as a stat reply describes a file
    // without naming it.
    SftpAttributes r = convert(a, base_name(path));
    std::lock_guard lock(conn_->impl().mutex);
    sftp_attributes_free(a);
    return r;
}

SftpAttributes SftpChannel::lstat(const std::string& path) {
    sftp_attributes a = SFTP_CALL(path, sftp_lstat(s, path.c_str()));
    SftpAttributes r = convert(a, base_name(path));
    std::lock_guard lock(conn_->impl().mutex);
    sftp_attributes_free(a);
    return r;
}

bool SftpChannel::is_dir(const std::string& path) {
    try {
        return stat(path).is_dir();
    } catch (const SshError&) {
        return false;
    }
}

bool SftpChannel::exists(const std::string& path) {
    try {
        lstat(path);
        return true;
    } catch (const SshError&) {
        return false;
    }
}

namespace {
// OpenSSH's server answers a plain "Failure" where the name is taken: an
// existing entry says which.
[[noreturn]] void rethrow_if_taken(const SftpError& e, SftpChannel& ch, const std::string& name) {
    // Asks the server once more whether the name exists, without following links, so a dangling
    // link counts as taken too. If that question fails, exists returns false and the original
    // error is thrown.
    if ((e.code == SSH_FX_FAILURE || e.code == SSH_FX_FILE_ALREADY_EXISTS) && ch.exists(name))
        throw SftpError(name + ": " + sftp_status_text(SSH_FX_FILE_ALREADY_EXISTS),
                        SSH_FX_FILE_ALREADY_EXISTS, name);
    throw e;
}
}  // namespace

void SftpChannel::mkdir(const std::string& path, uint32_t mode) {
    try {
        SFTP_CALL(path, sftp_mkdir(s, path.c_str(), static_cast<mode_t>(mode)));
    } catch (const SftpError& e) {
        rethrow_if_taken(e, *this, path);
    }
}

void SftpChannel::rmdir(const std::string& path) {
    SFTP_CALL(path, sftp_rmdir(s, path.c_str()));
}

void SftpChannel::remove(const std::string& path) {
    SFTP_CALL(path, sftp_unlink(s, path.c_str()));
}

void SftpChannel::rename(const std::string& from, const std::string& to) {
    try {
        SFTP_CALL(from, sftp_rename(s, from.c_str(), to.c_str()));
    } catch (const SftpError& e) {
        // The request's error names the source, but a clash is about the destination, so that is
        // the name checked.
        rethrow_if_taken(e, *this, to);
    }
}

bool SftpChannel::has_extension(const std::string& name, const std::string& version) {
    return SFTP_CALL(name, sftp_extension_supported(s, name.c_str(), version.c_str())) > 0;
}

void SftpChannel::chmod(const std::string& path, uint32_t mode) {
    SFTP_CALL(path, sftp_chmod(s, path.c_str(), static_cast<mode_t>(mode)));
}

std::string SftpChannel::readlink(const std::string& path) {
    char* p = SFTP_CALL(path, sftp_readlink(s, path.c_str()));
    std::string out = p;
    ssh_string_free_char(p);
    return out;
}

void SftpChannel::symlink(const std::string& target, const std::string& link_path) {
    SFTP_CALL(link_path, sftp_symlink(s, target.c_str(), link_path.c_str()));
}

void SftpChannel::posix_rename(const std::string& from, const std::string& to) {
    // libssh 0.10 has no call for this extension: it goes on the transfers'
    // data channel, whose answers are matched by id.
    auto& im = conn_->impl();
    // Held until the answer is in, so this waits for a transfer under way and no other user of the
    // pipe can take the reply. The closed flag is read after the wait, since the channel may have
    // been closed meanwhile.
    std::lock_guard pipe_lock(impl_->pipe_mutex);
    if (impl_->closed) throw SshError("The SFTP channel is closed.");
    {
        std::lock_guard lock(im.mutex);
        im.require_usable();
    }
    // The link failed under the request, or the server answered out of step:
    // the pipe is dropped (the next user opens a fresh one).
    auto failed = [&](const std::string& why) {
        impl_->pipe.reset();
        // Code 0 marks a failure that is not a server status.
        return SftpError(from + ": " + why, 0);
    };
    SftpReply reply;
    try {
        if (!impl_->pipe) impl_->pipe = std::make_unique<SftpPipe>(im);
        SftpPipe& pipe = *impl_->pipe;
        // Thrown directly and not through failed: nothing has been sent, so the pipe is still in
        // step and stays open.
        if (!pipe.replaces_on_rename())
            throw SftpError(from + ": " + sftp_status_text(SSH_FX_OP_UNSUPPORTED),
                            SSH_FX_OP_UNSUPPORTED);
        const uint32_t id = pipe.rename(from, to);
        const auto deadline = SshClock::now() + std::chrono::seconds(im.timeout_s);
        std::vector<SftpReply> replies;
        // Pumps until the reply with this request's id arrives; replies with other ids are
        // discarded. The loop waits only when a pump moved nothing, and the deadline is checked on
        // every round that brings no answer.
        for (bool answered = false; !answered;) {
            const bool moved = pipe.pump(replies);
            for (SftpReply& r : replies)
                if (r.id == id) {
                    reply = std::move(r);
                    answered = true;
                }
            replies.clear();
            if (answered) break;
            // failed destroys the pipe that the local reference points to, so nothing may use that
            // reference afterwards.
            if (SshClock::now() >= deadline) throw failed("timed out");
            if (!moved) pipe.wait(20);
        }
    } catch (const SftpError&) {
        // These errors already carry their code and have dealt with the pipe where needed. Without
        // this clause the handler below would catch them as SshError, drop the pipe and replace
        // the code with 0.
        throw;
    } catch (const SshError& e) {
        throw failed(e.what());
    }
    if (reply.type != SSH_FXP_STATUS) throw SftpError(from + ": Bad message", SSH_FX_BAD_MESSAGE);
    const int code = static_cast<int>(reply.status);
    if (code != SSH_FX_OK) throw SftpError(from + ": " + sftp_status_text(code), code);
}


std::string SftpChannel::read_file(const std::string& path, uint64_t max_bytes) {
    auto& im = conn_->impl();
    RemoteFile f{im, SFTP_CALL(path, sftp_open(s, path.c_str(), O_RDONLY, 0))};
    std::string data;
    std::string buf(64 * 1024, '\0');
    for (;;) {
        ssize_t n = SFTP_CALL(path, sftp_read(f.file, buf.data(), buf.size()));
        if (n == 0) break;
        data.append(buf.data(), static_cast<size_t>(n));
        // Checked after the append, so memory use can pass max_bytes by at most one 64 KiB buffer.
        // A file of exactly max_bytes is accepted.
        if (data.size() > max_bytes)
            throw SshError(path + ": file too large (more than " + std::to_string(max_bytes) +
                           " bytes)");
    }
    return data;
}

void SftpChannel::write_file(const std::string& path, const std::string& data, uint32_t mode,
                             bool exclusive) {
    auto& im = conn_->impl();
    // With exclusive an existing entry makes the open fail; otherwise an existing file is emptied
    // at once, before any new data is sent. Empty data skips the loop and leaves an empty file.
    const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
    RemoteFile f{im, SFTP_CALL(path, sftp_open(s, path.c_str(), flags, static_cast<mode_t>(mode)))};
    size_t done = 0;
    while (done < data.size()) {
        size_t len = std::min(kWriteChunk, data.size() - done);
        ssize_t n = SFTP_CALL(path, sftp_write(f.file, data.data() + done, len));
        // Advances by what was accepted, not by what was offered, so a short write continues at
        // the right byte.
        done += static_cast<size_t>(n);
    }
    // Close explicitly so that a failure to close reports.
    sftp_file file = f.file;
    // Cleared before the close, so that f no longer holds the handle even when the close throws.
    f.file = nullptr;
    SFTP_CALL(path, sftp_close(file));
}

namespace {

// Beyond this many entries a folder is not read for link counts: its files
// are then written in place.
constexpr size_t kPlanListLimit = 10000;

// "a.txt" gives ".", "/a.txt" gives "/" and "/srv/a.txt" gives "/srv".
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string random_tag() {
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string tag;
    for (int i = 0; i < 12; ++i) tag += hex[rng() % 16];
    return tag;
}

}  // namespace

// Finds out by experiment: creates an empty file under a random name, reads its owner and group,
// and removes it. uid and gid mean something only when this returns true. A refusal by the server
// gives false, while a link failure (code 0) is thrown on.
bool SftpChannel::probe_new_file(const std::string& folder, uint32_t& uid, uint32_t& gid) {
    auto& im = conn_->impl();
    const std::string probe = (folder == "/" ? "" : folder) + "/.tovarin-probe-" + random_tag();
    RemoteFile f{im, nullptr};
    try {
        // O_EXCL makes a name that is already taken fail, so the probe cannot open, and later
        // remove, somebody's existing file.
        f.file = SFTP_CALL(probe, sftp_open(s, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    } catch (const SftpError& e) {
        if (e.code == 0) throw;  // the link, not the folder
        return false;
    }
    bool known = false;
    try {
        sftp_attributes a = SFTP_CALL(probe, sftp_fstat(f.file));
        known = (a->flags & SSH_FILEXFER_ATTR_UIDGID) != 0;
        uid = a->uid;
        gid = a->gid;
        std::lock_guard lock(im.mutex);
        sftp_attributes_free(a);
    } catch (const SftpError& e) {
        if (e.code == 0) throw;
    }
    {
        // The lock ends with this block, before remove makes its own request.
        std::lock_guard lock(im.mutex);
        if (!im.closed && !im.lost) sftp_close(f.file);
        f.file = nullptr;
    }
    try {
        remove(probe);
    } catch (const SftpError& e) {
        if (e.code == 0) throw;
    }
    return known;
}

// Lists each folder at most once and probes it at most once, however many paths lie in it. Results
// keep the order of paths, one plan for each.
std::vector<SftpReplacePlan> SftpChannel::plan_replace(const std::vector<std::string>& paths) {
    struct Folder {
        bool complete = false;
        std::map<std::string, SftpAttributes> entries;
        bool probed = false;
        bool takes_new = false;
        uint32_t uid = 0, gid = 0;
    };
    std::map<std::string, Folder> folders;
    auto folder = [&](const std::string& path) -> Folder& {
        auto [it, fresh] = folders.try_emplace(path);
        if (fresh) {
            try {
                // Asking for one entry beyond the limit tells a full folder from a cut one: 10000
                // entries count as complete, 10001 as incomplete.
                auto list = list_dir(path, false, kPlanListLimit + 1);
                it->second.complete = list.size() <= kPlanListLimit;
                for (auto& e : list) it->second.entries.emplace(e.name, std::move(e));
            } catch (const SftpError& e) {
                if (e.code == 0) throw;
                // Not readable: each name is asked for on its own.
            }
        }
        return it->second;
    };
    std::vector<SftpReplacePlan> plans;
    plans.reserve(paths.size());
    for (const std::string& path : paths) {
        SftpReplacePlan plan;
        plan.target = path;
        std::optional<SftpAttributes> found;
        std::string at = path;
        // One hop: the server's realpath resolves every link on the way.
        for (int hop = 0; hop < 2; ++hop) {
            Folder& f = folder(folder_of(at));
            const auto slash = at.find_last_of('/');
            const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
            found.reset();
            if (auto it = f.entries.find(name); it != f.entries.end()) {
                found = it->second;
            } else if (!f.complete) {
                // Asked only when the listing is incomplete or unreadable; in a complete folder a
                // name not listed is taken as absent without a request. lstat brings no link
                // count, so a file found this way has links 0 and ends up written in place.
                try {
                    found = lstat(at);
                } catch (const SftpError& e) {
                    if (e.code != SSH_FX_NO_SUCH_FILE) throw;
                }
            }
            if (!found || !found->is_link() || hop == 1) break;
            try {
                at = normalize(at);
            } catch (const SftpError& e) {
                if (e.code == 0) throw;
                found.reset();  // a dangling link is replaced as a name
                break;
            }
        }
        // Anything but a regular file, including a folder or a missing name, keeps the defaults:
        // target is the path as given and exists is false.
        if (found && found->type == SftpFileType::file) {
            plan.target = at;
            plan.exists = true;
            // Drops the type bits: 0100644 becomes 0644.
            plan.mode = found->permissions & 07777;
            plan.size = found->size;
            Folder& f = folder(folder_of(at));
            // Probing creates a file on the server, so it is put off until a folder is known to
            // hold a file that would be replaced.
            if (!f.probed) {
                f.probed = true;
                f.takes_new = probe_new_file(folder_of(at), f.uid, f.gid);
            }
            // Rename is chosen only when it changes nothing but the content. With 2 links the
            // other name would keep the old text; with an owner of 1000 where new files get 33,
            // the owner would change. The folder's uid and gid are compared only after takes_new
            // has shown them to be valid.
            plan.in_place =
                found->links != 1 || !f.takes_new || found->uid != f.uid || found->gid != f.gid;
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

SftpReplacePlan SftpChannel::plan_replace(const std::string& path) {
    // A new name needs no listing of its folder (which may be large).
    try {
        lstat(path);
    } catch (const SftpError& e) {
        // Any other refusal falls through to the full planning below.
        if (e.code == SSH_FX_NO_SUCH_FILE) return SftpReplacePlan{path};
        if (e.code == 0) throw;
    }
    return plan_replace(std::vector<std::string>{path}).front();
}

// Overwrites from the start, closes, and shortens the file last. Each stage has its own handler,
// because what is left in the file differs from stage to stage and the error text has to say which
// case it is.
void SftpChannel::write_in_place(const std::string& path, const std::string& data,
                                 uint64_t old_size) {
    auto& im = conn_->impl();
    auto state = [&](const SshError& e, const std::string& what) {
        // Keeps the server's status code when there is one; other errors become code 0.
        const auto* se = dynamic_cast<const SftpError*>(&e);
        return SftpError(std::string(e.what()) + " (" + what + ")", se ? se->code : 0, path);
    };
    const std::string unchanged = "nothing was written: the file is as it was";
    RemoteFile f{im, nullptr};
    try {
        // Neither created nor emptied: a refusal leaves the file as it was.
        f.file = SFTP_CALL(path, sftp_open(s, path.c_str(), O_WRONLY, 0));
    } catch (const SshError& e) {
        throw state(e, unchanged);
    }
    size_t done = 0;
    try {
        while (done < data.size()) {
            const size_t len = std::min(kWriteChunk, data.size() - done);
            const ssize_t n = SFTP_CALL(path, sftp_write(f.file, data.data() + done, len));
            done += static_cast<size_t>(n);
        }
    } catch (const SshError& e) {
        if (done == 0) throw state(e, unchanged);
        throw state(e, "the file was written in place and is now incomplete: only the first " +
                           std::to_string(done) + " of " + std::to_string(data.size()) +
                           " bytes of the new text are in it");
    }
    sftp_file file = f.file;
    f.file = nullptr;
    try {
        SFTP_CALL(path, sftp_close(file));
    } catch (const SshError& e) {
        throw state(e,
                    "the new text was written in place, but the server did not confirm that "
                    "all of it reached the file");
    }
    // Only a shorter text leaves old bytes behind. With 100 old and 60 new bytes, the last 40
    // remain until the size is set to 60, and a failure there reports those 40.
    if (data.size() >= old_size) return;
    try {
        sftp_attributes_struct attr{};
        // Only the size is flagged, so the zeroed mode, owner and time fields of the struct are
        // not applied.
        attr.flags = SSH_FILEXFER_ATTR_SIZE;
        attr.size = data.size();
        SFTP_CALL(path, sftp_setstat(s, path.c_str(), &attr));
    } catch (const SshError& e) {
        throw state(e, "the new text was written in place, but the file still ends with the last " +
                           std::to_string(old_size - data.size()) + " bytes of the old text");
    }
}

void SftpChannel::rethrow_upload_failure(const SftpError& e, const std::string& remote,
                                         uint64_t size) {
    if (e.code != SSH_FX_FAILURE) throw e;
    // OpenSSH's server answers a folder in the way, or a full disk, with a
    // plain "Failure".
    const std::string folder = folder_of(remote);
    bool full = false;
    try {
        if (lstat(remote).is_dir())
            throw SftpError(remote + ": a folder of that name already exists",
                            SSH_FX_FILE_ALREADY_EXISTS, remote);
    } catch (const SftpError& taken) {
        // Also catches the error thrown just above and passes it on by its code. A failed lstat
        // has another code and the search for a cause continues.
        if (taken.code == SSH_FX_FILE_ALREADY_EXISTS) throw;
    } catch (const SshError&) {
    }
    try {
        if (has_extension("statvfs@openssh.com", "2")) {
            sftp_statvfs_t v = SFTP_CALL(folder, sftp_statvfs(s, folder.c_str()));
            // Space open to ordinary users: 10 blocks of 4096 bytes are 40960, so a file of 50000
            // counts as not fitting. A fragment size of 0 is treated as 1.
            const uint64_t free_bytes = v->f_bavail * std::max<uint64_t>(1, v->f_frsize);
            // A file system with no file entries left (f_favail) is full too, even with bytes to
            // spare.
            full = free_bytes < size || free_bytes == 0 || v->f_favail == 0;
            std::lock_guard lock(conn_->impl().mutex);
            sftp_statvfs_free(v);
        }
    } catch (const SshError&) {
        // The original failure stands.
    }
    if (full) throw SftpError(remote + ": No space left on device", SSH_FX_FAILURE, remote);
    throw e;
}

namespace {

// A pipe left out of step is closed (the next transfer opens a fresh one);
// what it could not clean up is removed over the listing channel. After a
// cancel that happens on a thread of its own: a server that stopped
// answering would hold each removal for the connection's time-out, and
// Cancel ends the transfer at once.
void remove_partials(SftpChannel& channel, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        try {
            channel.remove(path);
        } catch (const SftpError& e) {
            // A partial file that is already gone is no reason to stop; the remaining ones are
            // still tried.
            if (e.code != SSH_FX_NO_SUCH_FILE) break;  // the link or the server fails: stop
        } catch (const SshError&) {
            break;
        }
    }
}

void drop_unusable(std::unique_ptr<SftpPipe>& pipe, const SftpTransfer& transfer,
                   SftpChannel& channel) {
    if (transfer.pipe_usable()) return;
    pipe.reset();
    const std::vector<std::string>& paths = transfer.partial_remote();
    if (paths.empty()) return;
    if (!transfer.cancelled()) return remove_partials(channel, paths);
    // The thread outlives this call and the transfer, so it holds a shared pointer to the channel
    // and its own copy of the paths.
    std::thread([keep = channel.shared_from_this(), paths] {
        remove_partials(*keep, paths);
    }).detach();
}

}  // namespace

void SftpChannel::run_batch(Direction direction, const std::vector<SftpBatchItem>& items,
                            const SftpBatchProgress& progress, uint32_t mode,
                            size_t files_in_flight) {
    auto& im = conn_->impl();
    // Held for the whole batch, so transfers on one channel run one after another, while listings,
    // which do not need this lock, carry on.
    std::lock_guard pipe_lock(impl_->pipe_mutex);
    if (impl_->closed) throw SshError("The SFTP channel is closed.");
    if (!impl_->pipe) {
        try {
            impl_->pipe = std::make_unique<SftpPipe>(im);
        } catch (const SshError&) {
            // Tells a refused second channel from a dead connection: only the first leaves
            // something to fall back on.
            if (!conn_->is_connected()) throw;
            // The server allows no further channel (MaxSessions): go on with
            // libssh's own calls, one file after another.
        }
    }
    if (!impl_->pipe) {
        uint64_t total = 0;
        for (const auto& item : items) {
            std::error_code ec;
            const uint64_t n = direction == Direction::upload
                                   ? std::filesystem::file_size(item.local, ec)
                                   : stat(item.remote).size;
            // A local file whose size cannot be read is left out of the total; for downloads ec is
            // never set.
            if (!ec) total += n;
        }
        uint64_t before = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            uint64_t last = 0;
            auto each = [&](uint64_t done, uint64_t) {
                last = done;
                // Turns one file's progress into the batch's. With files of 100 and 50 bytes, 20
                // bytes into the second reports (1, 120, 150). The maximum keeps the total from
                // falling below the bytes done when a file has grown since it was measured.
                return !progress || progress(i, before + done, std::max(total, before + done));
            };
            if (direction == Direction::upload)
                upload_plain(items[i].local, items[i].remote, each, mode);
            else
                download_plain(items[i].remote, items[i].local, each);
            before += last;
        }
        // Reports the bytes actually moved as both done and total, so the last call shows
        // completion even when the estimate was off.
        if (progress && !items.empty()) progress(items.size() - 1, before, before);
        return;
    }
    // Existing files keep what they are: each is replaced by rename or
    // written in place, as plan_replace finds.
    std::vector<SftpReplacePlan> plans;
    if (direction == Direction::upload) {
        std::vector<std::string> remotes;
        remotes.reserve(items.size());
        for (const auto& item : items) remotes.push_back(item.remote);
        // The form for one path skips listing the folder when the name is new.
        if (remotes.size() == 1)
            plans.push_back(plan_replace(remotes.front()));
        else
            plans = plan_replace(remotes);
    }
    SftpTransfer transfer(*impl_->pipe, im, impl_->closed);
    try {
        transfer.run(direction == Direction::upload ? SftpTransfer::Direction::upload
                                                    : SftpTransfer::Direction::download,
                     items, progress, mode, files_in_flight,
                     direction == Direction::upload ? &plans : nullptr);
    } catch (const SftpError& e) {
        // Runs before the error is examined further, so a broken pipe is gone before anything is
        // thrown from here.
        drop_unusable(impl_->pipe, transfer, *this);
        // The search for a cause needs the remote path that failed; downloads and errors without a
        // path are passed on unchanged.
        if (direction != Direction::upload || e.path.empty()) throw;
        uint64_t size = 0;
        for (const auto& item : items)
            if (item.remote == e.path) {
                std::error_code ec;
                size = std::filesystem::file_size(item.local, ec);
            }
        rethrow_upload_failure(e, e.path, size);
    } catch (...) {
        drop_unusable(impl_->pipe, transfer, *this);
        throw;
    }
    drop_unusable(impl_->pipe, transfer, *this);
}

void SftpChannel::upload(const std::filesystem::path& local_path, const std::string& remote_path,
                         const SftpProgress& progress, uint32_t mode) {
    SftpBatchProgress each;
    // Left empty when there is no callback, so run_batch can still see that nobody wants progress.
    // The lambda refers to progress, which outlives the blocking call below.
    if (progress) each = [&](size_t, uint64_t done, uint64_t total) { return progress(done, total); };
    // A batch of one, so a single file gets the same planning, fallback and cleanup as many.
    run_batch(Direction::upload, {SftpBatchItem{local_path, remote_path}}, each, mode, 1);
}

void SftpChannel::download(const std::string& remote_path, const std::filesystem::path& local_path,
                           const SftpProgress& progress) {
    SftpBatchProgress each;
    if (progress) each = [&](size_t, uint64_t done, uint64_t total) { return progress(done, total); };
    run_batch(Direction::download, {SftpBatchItem{local_path, remote_path}}, each, 0, 1);
}

void SftpChannel::upload_batch(const std::vector<SftpBatchItem>& items,
                               const SftpBatchProgress& progress, uint32_t mode) {
    run_batch(Direction::upload, items, progress, mode, kBatchFilesInFlight);
}

void SftpChannel::download_batch(const std::vector<SftpBatchItem>& items,
                                 const SftpBatchProgress& progress) {
    // The mode is 0 because download_batch takes none; it matters to uploads.
    run_batch(Direction::download, items, progress, 0, kBatchFilesInFlight);
}
