#pragma once
// The bulk data path of SftpChannel: SFTP version 3 spoken directly over a
// channel of its own (the "sftp" subsystem), so that many requests can be in
// flight and answers are matched by id. libssh's own SFTP layer waits for
// each write's answer before the next one, which halves upload speed.
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/ssh/ssh_connection_impl.h"

// One answer from the server.
struct SftpReply {
    uint8_t type = 0;  // SSH_FXP_STATUS, _HANDLE, _DATA, _ATTRS, _EXTENDED_REPLY
    uint32_t id = 0;
    uint32_t status = 0;  // SSH_FXP_STATUS only
    std::string data;     // the handle (HANDLE), the bytes (DATA)
    bool has_size = false;
    uint64_t size = 0;  // ATTRS with a size
};

// Not thread-safe: one driver at a time (SftpChannel serialises transfers).
// Every libssh call runs under the connection's mutex, never waiting there;
// wait() waits for the socket outside it.
class SftpPipe {
  public:
    // Opens the channel and does the version exchange. Throws SshError.
    explicit SftpPipe(SshConnection::Impl& im);
    ~SftpPipe();  // frees the channel
    SftpPipe(const SftpPipe&) = delete;
    SftpPipe& operator=(const SftpPipe&) = delete;

    // Requests are queued here and go out with the next pump(); each gives its id.
    uint32_t open(const std::string& path, uint32_t pflags, uint32_t mode);
    uint32_t close(const std::string& handle);
    uint32_t read(const std::string& handle, uint64_t offset, uint32_t length);
    uint32_t write(const std::string& handle, uint64_t offset, const char* data, size_t length);
    uint32_t stat(const std::string& path);
    uint32_t remove(const std::string& path);
    // Renames from onto to. With the server's posix-rename extension an
    // existing to is replaced in one step; without it the plain rename fails
    // when to exists.
    uint32_t rename(const std::string& from, const std::string& to);
    bool replaces_on_rename() const { return posix_rename_; }

    // One short exchange under the lock: sends what is queued as far as the
    // channel window allows, takes what has arrived and appends the complete
    // answers to replies. Never waits. True when anything moved. Throws
    // SshError when the link or the channel is gone.
    bool pump(std::vector<SftpReply>& replies);
    // Waits up to ms for the socket outside the lock.
    void wait(int ms) const { im_.wait_readable(ms); }

    // Requests sent or queued and not yet answered.
    size_t outstanding() const { return outstanding_; }
    // Largest data length of one read or write the server accepts.
    uint32_t max_read() const { return max_read_; }
    uint32_t max_write() const { return max_write_; }
    // Open handles the server allows at once (0: no stated limit).
    uint64_t max_handles() const { return max_handles_; }

  private:
    void start();
    void begin(uint8_t type, uint32_t id);
    void put_u32(uint32_t v);
    void put_u64(uint64_t v);
    void put_string(const char* data, size_t length);
    void put_string(const std::string& s) { put_string(s.data(), s.size()); }
    void finish();
    bool parse(std::vector<SftpReply>& replies);
    // Runs the pump until id is answered (set-up only). Throws on timeout.
    SftpReply wait_for(uint32_t id);

    SshConnection::Impl& im_;
    ssh_channel channel_ = nullptr;
    uint32_t next_id_ = 1;
    size_t outstanding_ = 0;
    std::string out_;  // encoded requests not yet handed to libssh
    size_t out_from_ = 0;
    size_t packet_start_ = 0;
    std::string in_;  // bytes from the server not yet parsed
    size_t in_from_ = 0;
    uint32_t max_read_ = 32768;
    uint32_t max_write_ = 32768;
    uint64_t max_handles_ = 0;
    bool posix_rename_ = false;
};
