#pragma once
// What the files of SftpChannel share: its state, the locked libssh call and
// the remote file handle of libssh's own SFTP layer.
#include <libssh/sftp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/sftp_pipe.h"
#include "protocols/ssh/sftp_transfer.h"
#include "protocols/ssh/ssh_connection_impl.h"

// OpenSSH drops a session on a single write of 256 KiB; stay well below.
inline constexpr size_t kWriteChunk = 128 * 1024;

struct SftpChannel::Impl {
    sftp_session sftp = nullptr;
    std::atomic<bool> closed{false};
    // The data channel of transfers, opened on first use; one transfer at a time.
    std::mutex pipe_mutex;
    std::unique_ptr<SftpPipe> pipe;
};

// One request under the lock; turns a failure into SftpError / SshError.
template <class F>
auto sftp_call(SshConnection::Impl& im, sftp_session& sftp, const std::atomic<bool>& closed,
               const std::string& path, F&& f) {
    return ssh_locked_exchange(im, [&] {
        if (closed || !sftp) throw SshError("The SFTP channel is closed.");
        auto r = f(sftp);
        using R = decltype(r);
        bool failed;
        if constexpr (std::is_pointer_v<R>)
            failed = r == nullptr;
        else
            failed = r < 0;
        if (failed) {
            int code = sftp_get_error(sftp);
            std::string link_error = ssh_get_error(im.session);
            if (!ssh_is_connected(im.session)) im.mark_lost();
            if (code == SSH_FX_OK || im.lost)
                throw SftpError(path + ": " + (link_error.empty() ? "SFTP failure" : link_error),
                                0);
            throw SftpError(path + ": " + sftp_status_text(code), code, path);
        }
        return r;
    });
}

#define SFTP_CALL(path, body)                                  \
    sftp_call(conn_->impl(), impl_->sftp, impl_->closed, path, \
              [&]([[maybe_unused]] sftp_session s) { return body; })

struct RemoteFile {
    SshConnection::Impl& im;
    sftp_file file = nullptr;
    ~RemoteFile() {
        if (!file) return;
        std::lock_guard lock(im.mutex);
        if (!im.closed && !im.lost) sftp_close(file);
    }
};
