#pragma once
// Batches of uploads or downloads over an SftpPipe: several files and many
// requests of each in flight, answers matched by id.
#include <atomic>
#include <string>
#include <vector>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection_impl.h"

class SftpPipe;

class SftpTransfer {
  public:
    enum class Direction { upload, download };

    SftpTransfer(SftpPipe& pipe, SshConnection::Impl&, const std::atomic<bool>& closed)
        : pipe_(pipe), closed_(closed) {}

    // Runs the whole batch with the semantics of SftpChannel::upload_batch /
    // download_batch. Throws SftpError / SshError.
    // plans (uploads only, one per item, or null): how each existing file
    // is replaced (SftpChannel::plan_replace).
    void run(Direction direction, const std::vector<SftpBatchItem>& items,
             const SftpBatchProgress& progress, uint32_t mode, size_t files_in_flight,
             const std::vector<SftpReplacePlan>* plans = nullptr);

    // False after a failure that left the pipe out of step (link gone,
    // timeout): it must not be used again.
    bool pipe_usable() const { return pipe_usable_; }
    // With the pipe unusable: remote files of the batch that may hold a
    // partial upload; the pipe could not remove them.
    const std::vector<std::string>& partial_remote() const { return partial_remote_; }
    // The run ended by a cancel.
    bool cancelled() const { return cancelled_; }

  private:
    SftpPipe& pipe_;
    const std::atomic<bool>& closed_;
    bool pipe_usable_ = true;
    bool cancelled_ = false;
    std::vector<std::string> partial_remote_;
};

// The process's umask, read without changing it.
unsigned current_umask();

// Text of an SFTP status code ("Permission denied", ...).
std::string sftp_status_text(int code);
