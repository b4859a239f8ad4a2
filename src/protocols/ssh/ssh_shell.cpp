#include "protocols/ssh/ssh_shell.h"

#include "protocols/ssh/ssh_connection_impl.h"

struct SshShell::Impl {
    ssh_channel channel = nullptr;
    std::atomic<bool> ended{false};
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

std::optional<std::string> SshShell::read(size_t max_bytes, int timeout_ms) {
    auto& im = conn_->impl();
    const auto deadline = SshClock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data(std::max<size_t>(1, max_bytes), '\0');
    for (;;) {
        if (impl_->ended) return std::nullopt;
        {
            std::lock_guard lock(im.mutex);
            if (!impl_->channel || im.closed || im.lost) {
                impl_->ended = true;
                return std::nullopt;
            }
            int n = ssh_channel_read_nonblocking(impl_->channel, data.data(),
                                                 static_cast<uint32_t>(data.size()), 0);
            if (n > 0) {
                data.resize(static_cast<size_t>(n));
                return data;
            }
            if (n == SSH_ERROR) im.note_error();
            if (n == SSH_ERROR || n == SSH_EOF || ssh_channel_is_closed(impl_->channel) ||
                (ssh_channel_is_eof(impl_->channel) && ssh_channel_poll(impl_->channel, 0) <= 0)) {
                impl_->ended = true;
                return std::nullopt;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SshClock::now())
                .count();
        if (left <= 0) return std::string();
        // Short waits: another user may pull our data into libssh's buffer.
        im.wait_readable(static_cast<int>(std::min<long long>(left, 20)));
    }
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
    write(line + "\n");
}

void SshShell::send_interrupt() {
    write(std::string(1, '\x03'));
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
