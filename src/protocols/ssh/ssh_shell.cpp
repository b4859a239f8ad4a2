#include "protocols/ssh/ssh_shell.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "protocols/ssh/ssh_connection_impl.h"

namespace {
// libssh reopens a channel's whole window (about 1.2 MB) on every read that
// finds it below half, however much it already holds. A reader that takes a
// little at a time from a fast shell would so let the server send without
// end. The shell therefore takes everything libssh holds, but only when what
// it holds itself runs below LOW_WATER: until then the window stays shut and
// the output waits on the server.
constexpr size_t LOW_WATER = 64 * 1024;
constexpr size_t DRAIN_CAP = 4 * 1024 * 1024;
constexpr uint32_t READ_STEP = 64 * 1024;

// Unread input, an error or a hang-up on the socket (true when unsure).
bool has_input(int fd) {
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}
}  // namespace

struct SshShell::Impl {
    ssh_channel channel = nullptr;
    std::atomic<bool> ended{false};
    std::string held;      // taken from libssh, not yet handed out
    size_t held_from = 0;  // start of what is left in held
    size_t held_size() const { return held.size() - held_from; }
    // The connection's lock count after a look that found nothing for this
    // shell: while it stands and the socket holds nothing unread, no one can
    // have taken in output for it. NOT_QUIET: look again.
    static constexpr std::uint64_t NOT_QUIET = UINT64_MAX;
    std::atomic<std::uint64_t> quiet_at{NOT_QUIET};
};

SshShell::SshShell(std::shared_ptr<SshConnection> conn, std::unique_ptr<Impl> impl)
    : conn_(std::move(conn)), impl_(std::move(impl)) {}

SshShell::~SshShell() {
    auto& im = conn_->impl();
    std::lock_guard lock(im.mutex);
    im.free_channel_locked(impl_->channel);
    impl_->channel = nullptr;
}

std::shared_ptr<SshShell> SshConnection::open_shell(const std::string& term, int cols, int rows) {
    Impl& im = *impl_;
    auto shell_impl = std::make_unique<SshShell::Impl>();
    {
        std::lock_guard lock(im.mutex);
        im.require_usable();
        shell_impl->channel = im.new_channel_locked();
        if (!shell_impl->channel) throw SshError("Could not open the shell: " + im.note_error());
    }
    ssh_channel ch = shell_impl->channel;
    // From here the shell object owns the channel and frees it on failure.
    auto shell = std::make_shared<SshShell>(shared_from_this(), std::move(shell_impl));
    const auto deadline = SshClock::now() + std::chrono::seconds(im.timeout_s);
    im.run_nonblocking([&] { return ssh_channel_open_session(ch); }, deadline,
                       "Could not open the shell");
    im.run_nonblocking([&] { return ssh_channel_request_pty_size(ch, term.c_str(), cols, rows); },
                       deadline, "Could not get a terminal");
    im.run_nonblocking([&] { return ssh_channel_request_shell(ch); }, deadline,
                       "Could not start the shell");
    return shell;
}

namespace {
// What take_locked found: data, nothing yet, or the end of the shell.
enum class Take { data, nothing, ended };
}  // namespace

// With the connection's lock held: the next piece of output, if any.
static Take take_locked(SshConnection::Impl& im, SshShell::Impl& me, size_t max_bytes,
                        std::string& out) {
    if (!me.channel || im.closed || im.lost) {
        me.ended = true;
        return Take::ended;
    }
    int n = 0;
    if (me.held_size() < LOW_WATER) {
        if (me.held_from > 0) {
            me.held.erase(0, me.held_from);
            me.held_from = 0;
        }
        // Read into a scratch buffer and keep only what came: growing the
        // held string first would clear READ_STEP bytes for every idle shell
        // at every look.
        thread_local std::unique_ptr<char[]> scratch(new char[READ_STEP]);
        size_t drained = 0;
        while (drained < DRAIN_CAP) {
            n = ssh_channel_read_nonblocking(me.channel, scratch.get(), READ_STEP, 0);
            if (n <= 0) break;
            me.held.append(scratch.get(), static_cast<size_t>(n));
            drained += static_cast<size_t>(n);
        }
        if (me.held.capacity() > 2 * (me.held.size() + LOW_WATER)) me.held.shrink_to_fit();
    }
    if (me.held_size() > 0) {
        me.quiet_at = SshShell::Impl::NOT_QUIET;
        const size_t take = std::min(max_bytes, me.held_size());
        out = me.held.substr(me.held_from, take);
        me.held_from += take;
        if (me.held_from == me.held.size()) {
            me.held.clear();
            me.held_from = 0;
        }
        return Take::data;
    }
    if (n == SSH_ERROR) im.note_error();
    if (n == SSH_ERROR || n == SSH_EOF || ssh_channel_is_closed(me.channel) ||
        (ssh_channel_is_eof(me.channel) && ssh_channel_poll(me.channel, 0) <= 0)) {
        me.ended = true;
        return Take::ended;
    }
    // Counting the release of the lock held now.
    me.quiet_at = im.mutex.releases() + 1;
    return Take::nothing;
}

std::optional<std::string> SshShell::read(size_t max_bytes, int timeout_ms) {
    auto& im = conn_->impl();
    Impl& me = *impl_;
    const auto deadline = SshClock::now() + std::chrono::milliseconds(timeout_ms);
    max_bytes = std::max<size_t>(1, max_bytes);
    for (;;) {
        if (me.ended) return std::nullopt;
        {
            std::lock_guard lock(im.mutex);
            std::string data;
            const Take t = take_locked(im, me, max_bytes, data);
            if (t == Take::data) return data;
            if (t == Take::ended) return std::nullopt;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SshClock::now())
                .count();
        if (left <= 0) return std::string();
        // Short waits: another user may pull our data into libssh's buffer.
        im.wait_readable(static_cast<int>(std::min<long long>(left, 20)));
    }
}

int SshShell::socket_fd() const {
    return conn_->impl().fd;
}

std::optional<std::string> SshShell::read_now(size_t max_bytes, bool* busy,
                                              std::optional<bool> socket_has_input) {
    auto& im = conn_->impl();
    Impl& me = *impl_;
    if (busy) *busy = false;
    if (me.ended) return std::nullopt;
    // Nobody used the connection since the last empty look and nothing
    // waits in its socket: nothing can have come for this shell, so neither
    // the lock nor libssh is needed.
    if (me.quiet_at == im.mutex.releases() && !im.closed && !im.lost &&
        !socket_has_input.value_or(has_input(im.fd)))
        return std::string();
    std::unique_lock lock(im.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (busy) *busy = true;
        return std::string();
    }
    std::string data;
    const Take t = take_locked(im, me, std::max<size_t>(1, max_bytes), data);
    if (t == Take::ended) return std::nullopt;
    return data;
}

size_t SshShell::held_bytes() const {
    auto& im = conn_->impl();
    std::lock_guard lock(im.mutex);
    size_t n = impl_->held_size();
    if (impl_->channel && !im.closed && !im.lost) {
        const int waiting = ssh_channel_poll(impl_->channel, 0);
        if (waiting > 0) n += static_cast<size_t>(waiting);
    }
    return n;
}

void SshShell::write(const std::string& data) {
    auto& im = conn_->impl();
    ssh_locked_exchange(im, [&] {
        if (!impl_->channel || impl_->ended) throw SshError("The shell is closed.");
        size_t sent = 0;
        while (sent < data.size()) {
            int n = ssh_channel_write(impl_->channel, data.data() + sent,
                                      static_cast<uint32_t>(data.size() - sent));
            if (n == SSH_ERROR) throw SshError("Could not send to the shell: " + im.note_error());
            sent += static_cast<size_t>(n);
        }
        return 0;
    });
}

void SshShell::write_line(const std::string& line) {
    // One line is one command: a break inside would run a second one.
    if (line.find_first_of("\r\n") != std::string::npos)
        throw SshError("The line holds a line break; it was not sent.");
    write(line + "\n");
}

void SshShell::send_interrupt() {
    write(std::string(1, '\x03'));
}

void SshShell::change_size(int cols, int rows) {
    auto& im = conn_->impl();
    cols = std::clamp(cols, 1, 10000);
    rows = std::clamp(rows, 1, 10000);
    ssh_locked_exchange(im, [&] {
        if (!impl_->channel || impl_->ended) throw SshError("The shell is closed.");
        if (ssh_channel_change_pty_size(impl_->channel, cols, rows) != SSH_OK)
            throw SshError("Could not change the terminal size: " + im.note_error());
        return 0;
    });
}

bool SshShell::is_closed() const {
    if (impl_->ended) return true;
    auto& im = conn_->impl();
    std::lock_guard lock(im.mutex);
    if (!impl_->channel || im.closed || im.lost) return true;
    return ssh_channel_is_closed(impl_->channel) ||
           (ssh_channel_is_eof(impl_->channel) && ssh_channel_poll(impl_->channel, 0) <= 0);
}

void SshShell::close() {
    impl_->ended = true;
    auto& im = conn_->impl();
    std::lock_guard lock(im.mutex);
    if (impl_->channel) {
        if (!im.closed && !im.lost) ssh_channel_close(impl_->channel);
        im.free_channel_locked(impl_->channel);
        impl_->channel = nullptr;
    }
}
