#pragma once
// The bulk data path of SftpChannel: SFTP version 3 spoken directly over a
// channel of its own (the "sftp" subsystem), so that many requests can be in
// flight and answers are matched by id. libssh's own SFTP layer waits for
// each write's answer before the next one, which halves upload speed.
#include <cstdint>
#include <map>
#include <optional>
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

// What the server's bytes say, packet by packet. It knows the ids it is
// owed: an answer to no request, or a second answer to one, is a protocol
// error (SshError), as is a malformed packet; whatever reads the server's
// bytes here goes through Reader-style bounds checks. No libssh, so the
// fuzz target and the unit tests drive it directly.
class SftpReplyParser {
  public:
    // INIT went out: the one VERSION packet is owed.
    void expect_version(SshClock::time_point sent);
    // A request of this id went out (or was queued) at sent.
    void expect(uint32_t id, SshClock::time_point sent);
    // Room for n more bytes from the server; commit(k) keeps the first k.
    char* reserve(size_t n);
    void commit(size_t k);
    // Appends the complete answers to replies; true when there was any.
    // Throws SshError on a bad packet or an answer nobody is owed; the
    // answers before it are in replies.
    bool parse(std::vector<SftpReply>& replies, SshClock::time_point now);
    // Requests (and the VERSION) still owed.
    size_t outstanding() const { return pending_.size() + (version_owed_ ? 1 : 0); }
    // Whether some owed answer has waited longer than limit: a request waits
    // from when it went out or from the server's last answer, whichever is
    // later (pipelined requests queue behind each other on a slow link).
    bool overdue(SshClock::time_point now, SshClock::duration limit) const;

  private:
    std::string in_;
    size_t in_from_ = 0;
    size_t in_end_ = 0;  // bytes committed
    std::map<uint32_t, SshClock::time_point> pending_;
    uint32_t highest_sent_ = 0;
    bool any_sent_ = false;
    bool version_owed_ = false;
    bool version_seen_ = false;
    SshClock::time_point version_sent_{};
    SshClock::time_point last_answer_{};
};

// Extensions of the server's VERSION packet that the pipe uses.
struct SftpVersionInfo {
    bool limits = false;
    bool posix_rename = false;
};
SftpVersionInfo sftp_parse_version(const std::string& data);

// The limits@openssh.com answer, turned into data lengths that fit the
// server's packet limit (lengths start at the protocol's own minimum).
struct SftpLimits {
    uint32_t max_read = 32768;
    uint32_t max_write = 32768;
    uint64_t max_handles = 0;
};
SftpLimits sftp_parse_limits(const std::string& data);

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
    // Sets the size (truncates) and/or the permission bits of path.
    uint32_t setstat(const std::string& path, std::optional<uint64_t> size,
                     std::optional<uint32_t> permissions);
    // Renames from onto to. With the server's posix-rename extension an
    // existing to is replaced in one step; without it the plain rename fails
    // when to exists.
    uint32_t rename(const std::string& from, const std::string& to);
    bool replaces_on_rename() const { return posix_rename_; }

    // One short exchange under the lock: sends what is queued as far as the
    // channel window allows, takes what has arrived and appends the complete
    // answers to replies. Never waits. True when anything moved. Throws
    // SshError when the link or the channel is gone, when the server breaks
    // the protocol (an answer to no request, a second answer, a bad packet)
    // and when an owed answer is overdue (timing().sftp_request_timeout_s):
    // the pipe is then out of step and must not be used again.
    bool pump(std::vector<SftpReply>& replies);
    // Waits up to ms for the socket outside the lock.
    void wait(int ms) const { im_.wait_readable(ms); }

    // Requests sent or queued and not yet answered.
    size_t outstanding() const { return parser_.outstanding(); }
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
    bool parse(std::vector<SftpReply>& replies) { return parser_.parse(replies, SshClock::now()); }
    // Runs the pump until id is answered (set-up only). Throws on timeout.
    SftpReply wait_for(uint32_t id);

    SshConnection::Impl& im_;
    ssh_channel channel_ = nullptr;
    uint32_t next_id_ = 1;
    bool set_waiting_ = false;  // im_.waiting_since is ours to clear
    std::string out_;  // encoded requests not yet handed to libssh
    size_t out_from_ = 0;
    size_t packet_start_ = 0;
    SftpReplyParser parser_;
    uint32_t max_read_ = 32768;
    uint32_t max_write_ = 32768;
    uint64_t max_handles_ = 0;
    bool posix_rename_ = false;
};
