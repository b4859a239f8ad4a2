/*
 * Speaks SFTP over a channel of its own: requests are encoded into one output buffer, and the
 * server's bytes are cut into packets and matched to the ids still owed. Set-up opens the channel,
 * sends INIT, waits for VERSION and asks for the server's limits if it offers them. After that a
 * caller queues requests, each returning an id, and calls pump() repeatedly to send, receive and
 * collect answers. A request must be finished before the next is begun or pumped, since they share
 * one buffer and one start offset.
 */
#include "protocols/ssh/sftp_pipe.h"

#include <libssh/sftp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/timing.h"

namespace {

// Most that one pump takes from libssh, so the lock is held only briefly.
constexpr size_t kPumpReadCap = 2 * 1024 * 1024;
// The cap is checked before each step, so one pump can exceed it by just under this much.
constexpr uint32_t kReadStep = 64 * 1024;
// The protocol's own minimum that every server must accept.
constexpr uint32_t kSafeData = 32768;

// SFTP integers are big-endian: bytes 00 01 00 02 give 65538. Nothing is checked here, so four
// bytes must exist at p.
uint32_t get_u32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t get_u64(const unsigned char* p) {
    return (uint64_t{get_u32(p)} << 32) | get_u32(p + 4);
}

// A bounds-checked reader over one packet.
struct Reader {
    const unsigned char* p;
    size_t left;
    // Once false it stays false and left is 0, so later reads give 0 or an empty string. A caller
    // can read several fields and test ok once at the end.
    bool ok = true;
    uint32_t u32() {
        if (left < 4) return fail(), 0;
        uint32_t v = get_u32(p);
        p += 4;
        left -= 4;
        return v;
    }
    uint64_t u64() {
        if (left < 8) return fail(), 0;
        uint64_t v = get_u64(p);
        p += 8;
        left -= 8;
        return v;
    }
    std::string str() {
        uint32_t n = u32();
        // The length comes from the server and is held against what is left before copying: a
        // string claiming 100 bytes with 10 left fails.
        if (!ok || left < n) return fail(), std::string();
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return s;
    }
    void fail() {
        ok = false;
        left = 0;
    }
};

}  // namespace

// Walks the name and data pairs that follow the version number. A name counts only if its data
// string was whole too; a truncated tail ends the loop without an error and keeps what was found
// before it.
SftpVersionInfo sftp_parse_version(const std::string& data) {
    SftpVersionInfo info;
    Reader ext{reinterpret_cast<const unsigned char*>(data.data()), data.size()};
    while (ext.ok && ext.left > 0) {
        std::string name = ext.str();
        ext.str();
        if (ext.ok && name == "limits@openssh.com") info.limits = true;
        if (ext.ok && name == "posix-rename@openssh.com") info.posix_rename = true;
    }
    return info;
}

// The answer holds four 64-bit numbers: packet, read, write and handle limits. With fewer than 32
// bytes the defaults are returned instead of an error.
SftpLimits sftp_parse_limits(const std::string& data) {
    SftpLimits out;
    if (data.size() < 32) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const uint64_t packet = get_u64(p);
    const uint64_t rd = get_u64(p + 8);
    const uint64_t wr = get_u64(p + 16);
    out.max_handles = get_u64(p + 24);
    // Room for the request's own fields within the packet limit.
    auto fit = [&](uint64_t v) {
        // Zero means no stated limit, so the packet limit decides, or 32768 if that is too small
        // to use. With packet 262144, v 0 becomes 261120 and v 65536 stays as it is. The final
        // clamp to at most 16 MiB also keeps the cast to 32 bits lossless.
        if (v == 0) v = packet > 1024 ? packet - 1024 : kSafeData;
        if (packet > 1024) v = std::min<uint64_t>(v, packet - 1024);
        return static_cast<uint32_t>(std::clamp<uint64_t>(v, kSafeData, 1u << 24));
    };
    out.max_read = fit(rd);
    out.max_write = fit(wr);
    return out;
}

void SftpReplyParser::expect_version(SshClock::time_point sent) {
    version_owed_ = !version_seen_;
    version_sent_ = sent;
}

// pending_ holds the send time of each open request; highest_sent_ only helps parse() to word its
// error for an id that is not pending.
void SftpReplyParser::expect(uint32_t id, SshClock::time_point sent) {
    pending_.emplace(id, sent);
    highest_sent_ = any_sent_ ? std::max(highest_sent_, id) : id;
    any_sent_ = true;
}

// Bytes from in_from_ to in_end_ are received but not yet parsed. They are moved down only after
// more than 1 MiB has been parsed, so that not every packet costs a copy. The pointer holds only
// until the next reserve(), which may move the buffer.
char* SftpReplyParser::reserve(size_t n) {
    if (in_from_ == in_end_) {
        in_from_ = in_end_ = 0;
    } else if (in_from_ > (1u << 20)) {
        in_.erase(0, in_from_);
        in_end_ -= in_from_;
        in_from_ = 0;
    }
    if (in_.size() < in_end_ + n) in_.resize(in_end_ + n);
    return in_.data() + in_end_;
}

void SftpReplyParser::commit(size_t k) {
    in_end_ = std::min(in_.size(), in_end_ + k);
}

// Takes whole packets off the front and leaves a partial one for the next call. in_from_ moves on
// only once a packet is accepted.
bool SftpReplyParser::parse(std::vector<SftpReply>& replies, SshClock::time_point now) {
    bool any = false;
    for (;;) {
        const size_t avail = in_end_ - in_from_;
        if (avail < 5) break;
        const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + in_from_);
        const uint32_t len = get_u32(p);
        // len counts the type byte and what follows but not itself, so len 9 means 13 bytes in
        // all. It is checked before waiting for the rest, so a wild length fails at once instead
        // of making the buffer grow.
        if (len < 1 || len > (1u << 24)) throw SshError("SFTP protocol error: bad packet from the server");
        if (avail < 4 + size_t{len}) break;
        Reader r{p + 4, len};
        SftpReply reply;
        reply.type = p[4];
        r.p++;
        r.left--;
        if (reply.type == SSH_FXP_VERSION) {
            if (!version_owed_)
                throw SshError("SFTP protocol error: a version packet nobody asked for");
            r.u32();
            if (!r.ok) throw SshError("SFTP protocol error: bad packet from the server");
            reply.data.assign(reinterpret_cast<const char*>(r.p), r.left);
            version_owed_ = false;
            version_seen_ = true;
        } else {
            if (version_owed_)
                throw SshError("SFTP protocol error: an answer before the version packet");
            reply.id = r.u32();
            switch (reply.type) {
                case SSH_FXP_STATUS:
                    reply.status = r.u32();
                    break;
                case SSH_FXP_HANDLE:
                case SSH_FXP_DATA:
                    reply.data = r.str();
                    break;
                case SSH_FXP_ATTRS: {
                    // The size comes first when its flag is set, so it can be read without
                    // decoding the other attributes.
                    const uint32_t flags = r.u32();
                    if (flags & SSH_FILEXFER_ATTR_SIZE) {
                        reply.has_size = true;
                        reply.size = r.u64();
                    }
                    break;
                }
                default:
                    reply.data.assign(reinterpret_cast<const char*>(r.p), r.left);
                    break;
            }
            if (!r.ok) throw SshError("SFTP protocol error: bad packet from the server");
            // Only an answer that is owed counts: anything else would let
            // the count of open requests reach 0 while one still waits.
            const auto owed = pending_.find(reply.id);
            if (owed == pending_.end()) {
                // With ids 1 to 5 sent and 3 already answered, another 3 is a second answer, while
                // 9 answers no request.
                if (any_sent_ && reply.id <= highest_sent_)
                    throw SshError("SFTP protocol error: a second answer to request " +
                                   std::to_string(reply.id));
                throw SshError("SFTP protocol error: an answer to no request (id " +
                               std::to_string(reply.id) + ")");
            }
            pending_.erase(owed);
        }
        last_answer_ = now;
        replies.push_back(std::move(reply));
        in_from_ += 4 + size_t{len};
        any = true;
    }
    return any;
}

// Ids are handed out in rising order, so the first map entry is the oldest request. Sent at 0 s,
// with the last answer at 50 s and a limit of 30 s, it is not overdue at 70 s but is at 81 s.
bool SftpReplyParser::overdue(SshClock::time_point now, SshClock::duration limit) const {
    if (outstanding() == 0) return false;
    SshClock::time_point oldest = SshClock::time_point::max();
    if (!pending_.empty()) oldest = pending_.begin()->second;
    if (version_owed_) oldest = std::min(oldest, version_sent_);
    return now - std::max(oldest, last_answer_) > limit;
}

SftpPipe::SftpPipe(SshConnection::Impl& im) : im_(im) {
    {
        std::lock_guard lock(im_.mutex);
        im_.require_usable();
        channel_ = im_.new_channel_locked();
        if (!channel_) throw SshError("Could not open SFTP: " + im_.note_error());
    }
    try {
        // The destructor does not run when a constructor throws, so the catch below frees the
        // channel. The mutex is released first because pump(), called from start(), takes it
        // itself.
        start();
    } catch (...) {
        std::lock_guard lock(im_.mutex);
        im_.free_channel_locked(channel_);
        throw;
    }
}

void SftpPipe::start() {
    const auto deadline = SshClock::now() + std::chrono::seconds(im_.timeout_s);
    ssh_channel ch = channel_;
    im_.run_nonblocking([&] { return ssh_channel_open_session(ch); }, deadline,
                        "Could not open SFTP");
    im_.run_nonblocking([&] { return ssh_channel_request_subsystem(ch, "sftp"); }, deadline,
                        "Could not start SFTP");

    // Version exchange: INIT carries no id; VERSION lists the extensions.
    packet_start_ = out_.size();
    put_u32(0);
    out_.push_back(static_cast<char>(SSH_FXP_INIT));
    put_u32(3);
    finish();
    parser_.expect_version(SshClock::now());
    // VERSION carries no id, so its reply keeps the default 0; request ids start at 1 and cannot
    // be confused with it.
    SftpReply version = wait_for(0);
    const SftpVersionInfo info = sftp_parse_version(version.data);
    posix_rename_ = info.posix_rename;
    if (info.limits) {
        const uint32_t id = next_id_++;
        begin(SSH_FXP_EXTENDED, id);
        put_string(std::string("limits@openssh.com"));
        finish();
        SftpReply r = wait_for(id);
        // If the server answers with another type, such as a STATUS, the 32768 defaults stay in
        // force.
        if (r.type == SSH_FXP_EXTENDED_REPLY) {
            const SftpLimits limits = sftp_parse_limits(r.data);
            max_read_ = limits.max_read;
            max_write_ = limits.max_write;
            max_handles_ = limits.max_handles;
        }
    }
}

SftpPipe::~SftpPipe() {
    std::lock_guard lock(im_.mutex);
    // Requests given up with the pipe are nobody's wait any more.
    if (set_waiting_) im_.waiting_since = 0;
    im_.free_channel_locked(channel_);
}

// The answer is owed from here on, although the packet is only queued: outstanding() counts it
// before a byte is sent. The caller appends the fields and then calls finish().
void SftpPipe::begin(uint8_t type, uint32_t id) {
    packet_start_ = out_.size();
    put_u32(0);  // length, filled in by finish()
    out_.push_back(static_cast<char>(type));
    put_u32(id);
    parser_.expect(id, SshClock::now());
}

void SftpPipe::put_u32(uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    out_.append(b, 4);
}

void SftpPipe::put_u64(uint64_t v) {
    put_u32(static_cast<uint32_t>(v >> 32));
    put_u32(static_cast<uint32_t>(v));
}

void SftpPipe::put_string(const char* data, size_t length) {
    put_u32(static_cast<uint32_t>(length));
    out_.append(data, length);
}

// The length covers all after its own four bytes: a CLOSE with a 4-byte handle has type 1, id 4
// and string 8, so 13.
void SftpPipe::finish() {
    const uint32_t len = static_cast<uint32_t>(out_.size() - packet_start_ - 4);
    out_[packet_start_] = static_cast<char>(len >> 24);
    out_[packet_start_ + 1] = static_cast<char>(len >> 16);
    out_[packet_start_ + 2] = static_cast<char>(len >> 8);
    out_[packet_start_ + 3] = static_cast<char>(len);
}

uint32_t SftpPipe::open(const std::string& path, uint32_t pflags, uint32_t mode) {
    const uint32_t id = next_id_++;
    begin(SSH_FXP_OPEN, id);
    put_string(path);
    put_u32(pflags);
    if (pflags & SSH_FXF_CREAT) {
        put_u32(SSH_FILEXFER_ATTR_PERMISSIONS);
        put_u32(mode);
    } else {
        put_u32(0);
    }
    finish();
    return id;
}

uint32_t SftpPipe::close(const std::string& handle) {
    const uint32_t id = next_id_++;
    begin(SSH_FXP_CLOSE, id);
    put_string(handle);
    finish();
    return id;
}

uint32_t SftpPipe::read(const std::string& handle, uint64_t offset, uint32_t length) {
    const uint32_t id = next_id_++;
    begin(SSH_FXP_READ, id);
    put_string(handle);
    put_u64(offset);
    put_u32(length);
    finish();
    return id;
}

// The data is copied into out_, so the caller may reuse its buffer at once.
uint32_t SftpPipe::write(const std::string& handle, uint64_t offset, const char* data,
                         size_t length) {
    const uint32_t id = next_id_++;
    begin(SSH_FXP_WRITE, id);
    put_string(handle);
    put_u64(offset);
    put_string(data, length);
    finish();
    return id;
}

uint32_t SftpPipe::stat(const std::string& path) {
    const uint32_t id = next_id_++;
    begin(SSH_FXP_STAT, id);
    put_string(path);
    finish();
    return id;
}

uint32_t SftpPipe::rename(const std::string& from, const std::string& to) {
    const uint32_t id = next_id_++;
    if (posix_rename_) {
        begin(SSH_FXP_EXTENDED, id);
        put_string(std::string("posix-rename@openssh.com"));
    } else {
        begin(SSH_FXP_RENAME, id);
    }
    put_string(from);
    put_string(to);
    finish();
    return id;
}

uint32_t SftpPipe::setstat(const std::string& path, std::optional<uint64_t> size,
                           std::optional<uint32_t> permissions) {
    const uint32_t id = next_id_++;
    begin(SSH_FXP_SETSTAT, id);
    put_string(path);
    // The flags tell the server which fields follow, and the protocol fixes their order: size
    // before permissions.
    put_u32((size ? SSH_FILEXFER_ATTR_SIZE : 0u) |
            (permissions ? SSH_FILEXFER_ATTR_PERMISSIONS : 0u));
    if (size) put_u64(*size);
    if (permissions) put_u32(*permissions);
    finish();
    return id;
}

uint32_t SftpPipe::remove(const std::string& path) {
    const uint32_t id = next_id_++;
    begin(SSH_FXP_REMOVE, id);
    put_string(path);
    finish();
    return id;
}

// Sends, then reads, then parses after releasing the lock. A libssh error is kept and thrown late,
// so that blocking mode and the waiting mark are put right first and the bytes that did arrive are
// still parsed.
bool SftpPipe::pump(std::vector<SftpReply>& replies) {
    bool moved = false;
    bool ended = false;
    std::string error;
    {
        std::lock_guard lock(im_.mutex);
        im_.require_usable();
        ssh_set_blocking(im_.session, 0);
        // What the window takes now; the rest waits for the server's window adjust.
        while (out_from_ < out_.size()) {
            const size_t want = std::min<size_t>(out_.size() - out_from_, 1u << 20);
            const int n = ssh_channel_write(channel_, out_.data() + out_from_,
                                            static_cast<uint32_t>(want));
            if (n < 0) {
                error = im_.note_error();
                break;
            }
            if (n == 0) break;
            out_from_ += static_cast<size_t>(n);
            moved = true;
        }
        size_t taken = 0;
        while (error.empty() && taken < kPumpReadCap) {
            char* at = parser_.reserve(kReadStep);
            const int n = ssh_channel_read_nonblocking(channel_, at, kReadStep, 0);
            parser_.commit(static_cast<size_t>(std::max(0, n)));
            if (n > 0) {
                taken += static_cast<size_t>(n);
                moved = true;
                continue;
            }
            if (n == SSH_ERROR) error = im_.note_error();
            if (n == SSH_EOF) ended = true;
            break;
        }
        if (error.empty() && !ended && ssh_channel_is_closed(channel_)) ended = true;
        ssh_set_blocking(im_.session, 1);
        // A request waiting for its answer lets check_link see a silent server.
        if (parser_.outstanding() > 0) {
            // The mark belongs to the whole connection. It is set only when unset, and
            // set_waiting_ records that, so the pipe does not clear a mark that somebody else
            // made.
            if (im_.waiting_since == 0) {
                im_.waiting_since = ssh_steady_seconds();
                set_waiting_ = true;
            }
        } else if (set_waiting_) {
            im_.waiting_since = 0;
            set_waiting_ = false;
        }
    }
    if (out_from_ == out_.size()) {
        out_.clear();
        out_from_ = 0;
    } else if (out_from_ > (1u << 20)) {
        out_.erase(0, out_from_);
        out_from_ = 0;
    }
    const auto now = SshClock::now();
    const bool parsed = parser_.parse(replies, now);
    if (!error.empty()) throw SshError(error);
    // Answers that arrived together with the end are handed over first; a later pump() reports the
    // closure.
    if (ended && !parsed) throw SshError("The server closed the SFTP channel.");
    const int limit_s = std::max(1, timing().sftp_request_timeout_s);
    if (!parsed && parser_.overdue(now, std::chrono::seconds(limit_s)))
        throw SshError("SFTP: no answer from the server for " + std::to_string(limit_s) + " s");
    return moved;
}

// Replies with other ids are dropped, which suits set-up, where one request is open at a time. It
// waits for the socket only when the last pump moved nothing.
SftpReply SftpPipe::wait_for(uint32_t id) {
    const auto deadline = SshClock::now() + std::chrono::seconds(im_.timeout_s);
    std::vector<SftpReply> replies;
    for (;;) {
        const bool moved = pump(replies);
        for (auto& r : replies)
            if (r.id == id) return std::move(r);
        replies.clear();
        if (SshClock::now() >= deadline) throw SshError("Could not start SFTP: timed out");
        if (!moved) wait(20);
    }
}
