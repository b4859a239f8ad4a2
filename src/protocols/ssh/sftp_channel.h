#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocols/ssh/ssh_error.h"

class SshConnection;

enum class SftpFileType { file, directory, symlink, other };

// One entry of a folder listing, or the result of stat.
struct SftpAttributes {
    std::string name;  // bare name as the server sent it (raw bytes; may be invalid UTF-8)
    SftpFileType type = SftpFileType::other;
    uint64_t size = 0;
    int64_t mtime = 0;         // seconds since the epoch
    uint32_t permissions = 0;  // mode bits incl. type bits (st_mode style)
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string owner;  // names when the server sends them (may be empty)
    std::string group;
    // Hard links, from a listing's long form ("ls -l" style, as OpenSSH
    // sends it); 0 when unknown (stat, or a server without that form).
    uint32_t links = 0;
    bool is_dir() const { return type == SftpFileType::directory; }
    bool is_link() const { return type == SftpFileType::symlink; }
};

// How a write of a whole new content replaces what is at a remote path.
struct SftpReplacePlan {
    // The file written: the path itself, or the file a link there points to.
    std::string target;
    bool exists = false;  // a regular file is there
    // Written into the file itself: a temporary file renamed over it would
    // not keep what the file is (see SftpChannel::plan_replace).
    bool in_place = false;
    uint32_t mode = 0;  // its permission bits
    uint64_t size = 0;
};

// Progress of a transfer: bytes done and the total (0 when unknown). Return
// false to cancel; the transfer then throws SshError("Transfer cancelled.").
using SftpProgress = std::function<bool(uint64_t done, uint64_t total)>;

// One file of a batch transfer. Parent folders must exist already: remote
// ones for upload_batch (create them with mkdir first), local ones for
// download_batch.
struct SftpBatchItem {
    std::filesystem::path local;
    std::string remote;
};

// Progress of a batch: index (into the items) of the first file not yet
// finished, bytes done of all files and the total of all files. Return false
// to cancel; the batch then throws SshError("Transfer cancelled."). The last
// call comes after the last file, with done == total.
using SftpBatchProgress = std::function<bool(size_t index, uint64_t done, uint64_t total)>;

// An SFTP channel on a shared connection. Every call is one or more short
// locked exchanges; any thread may use it, calls are serialised. All calls
// throw SftpError (server status) or SshError (link gone, local file errors).
class SftpChannel : public std::enable_shared_from_this<SftpChannel> {
  public:
    ~SftpChannel();  // closes the channel
    SftpChannel(const SftpChannel&) = delete;
    SftpChannel& operator=(const SftpChannel&) = delete;

    // The server's absolute form of path (realpath); "." gives the login folder.
    std::string normalize(const std::string& path);

    // Entries of a folder in the server's order. "." and ".." are left out
    // unless include_dots. Links are listed as symlink (see stat for targets).
    // At most max_entries come back; the rest of the folder is not read.
    std::vector<SftpAttributes> list_dir(const std::string& path, bool include_dots = false,
                                         size_t max_entries = SIZE_MAX);

    // Attributes of path, following links (stat) or not (lstat).
    SftpAttributes stat(const std::string& path);
    SftpAttributes lstat(const std::string& path);
    // True when path exists and is a folder (following links); false on any error.
    bool is_dir(const std::string& path);
    // True when path exists (without following links); false on any error.
    bool exists(const std::string& path);

    void mkdir(const std::string& path, uint32_t mode = 0755);
    void rmdir(const std::string& path);
    void remove(const std::string& path);
    // Fails when to exists (the server's plain rename).
    void rename(const std::string& from, const std::string& to);
    // Whether the server announced the extension (no request is sent).
    bool has_extension(const std::string& name, const std::string& version);
    // Atomic rename that replaces an existing `to` ("posix-rename@openssh.com";
    // check has_extension first). It is sent on the transfers' data channel
    // (after a transfer of this channel under way) and answered within the
    // connection's time-out.
    void posix_rename(const std::string& from, const std::string& to);
    void chmod(const std::string& path, uint32_t mode);
    // The target of the link at path, as stored (not resolved).
    std::string readlink(const std::string& path);
    // Makes a link at link_path that points to target (libssh puts the
    // arguments in the order OpenSSH's server expects).
    void symlink(const std::string& target, const std::string& link_path);

    // Whether new content for path may go into a temporary file that then
    // replaces it by rename: only when that keeps what the file is (its
    // folder takes new files, it has one link and the owner and group a new
    // file there gets). Otherwise, or when that cannot be told, it is written
    // in place. A link at path is followed: its target is the file written.
    SftpReplacePlan plan_replace(const std::string& path);
    // The same for many paths, each folder listed once.
    std::vector<SftpReplacePlan> plan_replace(const std::vector<std::string>& paths);
    // Writes data into the existing file path itself (no temporary file, so
    // its owner, group, mode and links stay), then cuts it to data's length
    // when it was old_size long. A failure says what state the file is left in.
    void write_in_place(const std::string& path, const std::string& data, uint64_t old_size);

    // Whole small files. read_file throws SshError when the file is larger than max_bytes.
    std::string read_file(const std::string& path, uint64_t max_bytes = 64ull << 20);
    // exclusive: only as a new file (never through an entry already there).
    void write_file(const std::string& path, const std::string& data, uint32_t mode = 0644,
                    bool exclusive = false);

    // Copies a remote file to local_path and a local file to remote_path, with
    // many requests in flight on a data channel of their own (so listings on
    // this channel and every other user of the connection carry on meanwhile).
    // progress gets (bytes of this file done, its size) as answers come in;
    // the last call has done == total. A failed or cancelled download removes
    // the partial local file; a failed or cancelled upload the partial remote
    // file (an existing remote file it was replacing is then gone too).
    void download(const std::string& remote_path, const std::filesystem::path& local_path,
                  const SftpProgress& progress = {});
    void upload(const std::filesystem::path& local_path, const std::string& remote_path,
                const SftpProgress& progress = {}, uint32_t mode = 0644);

    // Many files at once, several in flight (for folders of small files, where
    // one file after another would spend round trips on every file). Files
    // start in the order given. The first file that fails ends the batch with
    // an SftpError (server status) or SshError whose text begins with that
    // file's remote path; files before it are finished first and stay, as do
    // any later ones that were already complete; the failed file and the
    // later ones still under way are removed (remote for uploads, local for
    // downloads). A cancel removes every file still under way and keeps the
    // finished ones. Uploads create files with mode (before the umask);
    // downloads replace existing local files.
    void upload_batch(const std::vector<SftpBatchItem>& items,
                      const SftpBatchProgress& progress = {}, uint32_t mode = 0644);
    void download_batch(const std::vector<SftpBatchItem>& items,
                        const SftpBatchProgress& progress = {});

    // Closes the channel; idempotent. Later calls throw SshError.
    void close();

    const std::shared_ptr<SshConnection>& connection() const { return conn_; }

    // Internal: made by SshConnection::open_sftp.
    struct Impl;
    SftpChannel(std::shared_ptr<SshConnection> conn, std::unique_ptr<Impl> impl);

  private:
    enum class Direction { upload, download };
    void run_batch(Direction direction, const std::vector<SftpBatchItem>& items,
                   const SftpBatchProgress& progress, uint32_t mode, size_t files_in_flight);
    // libssh's own SFTP calls, one file after another: used when the server
    // refuses a second channel (sftp_plain_transfer.cpp).
    void download_plain(const std::string& remote_path, const std::filesystem::path& local_path,
                        const SftpProgress& progress);
    void upload_plain(const std::filesystem::path& local_path, const std::string& remote_path,
                      const SftpProgress& progress, uint32_t mode);
    // Owner and group a new file in folder gets; false when it takes none.
    bool probe_new_file(const std::string& folder, uint32_t& uid, uint32_t& gid);
    // A failed upload's "Failure" told apart: a full disk says so.
    [[noreturn]] void rethrow_upload_failure(const SftpError& e, const std::string& remote,
                                             uint64_t size);

    std::shared_ptr<SshConnection> conn_;
    std::unique_ptr<Impl> impl_;
};
