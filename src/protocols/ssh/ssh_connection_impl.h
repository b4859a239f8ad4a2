#pragma once
// Internal state of SshConnection, shared by the shell and SFTP classes.
#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocols/ssh/ssh_connection.h"

using SshClock = std::chrono::steady_clock;

// A mutex that counts its releases, so a reader can tell without taking it
// that nobody has used the connection since its own last look.
class CountingMutex {
  public:
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() {
        releases_.fetch_add(1, std::memory_order_release);
        mutex_.unlock();
    }
    std::uint64_t releases() const { return releases_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> releases_{0};
};

// The link of a connection that runs over a jump host's forwarded channel
// instead of its own TCP socket.
struct SshTransport {
    virtual ~SshTransport() = default;
    // False once the jump host or its channel no longer carries the link.
    virtual bool up() = 0;
    // Steady seconds of the last byte that came from the server.
    virtual double last_data() const = 0;
    virtual int jump_count() const = 0;
};

// A connection over a jump host's channel that the server closed before it
// sent its banner (sshd does so past MaxStartups): nothing but our version
// line reached it, so it may be tried again.
struct SshClosedBeforeBanner : SshError {
    using SshError::SshError;
};

struct SshConnection::Impl {
    // Guards every libssh call on `session` and on its channels: whoever
    // reads the socket holds it.
    CountingMutex mutex;
    ssh_session session = nullptr;
    int fd = -1;  // our own duplicate of the session's socket
    int timeout_s = 10;
    // Null for a direct TCP connection.
    std::shared_ptr<SshTransport> transport;
    // Bytes libssh took from the socket (it reads at most 4 KiB a time);
    // written by libssh under mutex.
    ssh_counter_struct socket_counter{};

    // Channels still open (shell, exec, SFTP); guarded by mutex. libssh frees
    // every channel in ssh_disconnect, so that call waits until none is left
    // and the link is ended by shutting the socket instead.
    int live_channels = 0;
    bool session_disconnected = false;
    ssh_channel new_channel_locked();
    void free_channel_locked(ssh_channel ch);

    std::atomic<bool> closed{false};  // disconnect() was called
    std::atomic<bool> lost{false};    // the link was found gone

    // Link probing (see check_link): when the oldest unanswered probe, or
    // the request that has been waiting the longest under the lock, began.
    std::mutex probe_mutex;
    double probe_pending_since = 0;        // steady seconds, 0: none
    std::atomic<double> waiting_since{0};  // steady seconds, 0: nobody waits

    std::atomic<int> keepalive_interval_s{0};
    std::atomic<bool> keepalive_running{false};
    std::atomic<double> last_keepalive{0};

    // Throws unless the connection may still be used. Call with mutex held.
    void require_usable() const;
    // Marks the link gone when libssh says so; returns its error text.
    std::string note_error();
    void mark_lost();
    // Takes the lock if it comes free within ms (polling try_lock, which
    // sanitizers follow, unlike timed locks).
    bool try_lock_within(std::unique_lock<CountingMutex>& lock, int ms);
    // Waits up to ms for the socket to become readable, outside the lock.
    void wait_readable(int ms) const;
    // Waits up to ms, outside the lock, until the socket is readable or
    // someone else has had the lock since releases() was looked_at (they may
    // have read what we wait for).
    void wait_for_progress(std::uint64_t looked_at, int ms) const;
    // Sends a keepalive that wants an answer without waiting for it, and
    // records it as a probe. Call with mutex held.
    void send_probe_locked();

    // Runs one libssh step that may answer SSH_AGAIN: non-blocking under the
    // lock, waiting for the socket outside it, until done or the deadline.
    template <class F>
    int run_nonblocking(F&& step, SshClock::time_point deadline, const std::string& what);
};

double ssh_steady_seconds();

// Runs f under the lock in blocking mode, for exchanges of one request and
// its answer (SFTP, writes). Such a wait is visible to check_link through
// waiting_since, so a frozen server is seen even while the lock is held.
template <class F>
auto ssh_locked_exchange(SshConnection::Impl& im, F&& f) {
    std::unique_lock lock(im.mutex);
    im.require_usable();
    struct Waiting {
        SshConnection::Impl& im;
        explicit Waiting(SshConnection::Impl& i) : im(i) {
            im.waiting_since = ssh_steady_seconds();
        }
        ~Waiting() { im.waiting_since = 0; }
    } waiting(im);
    return f();
}

template <class F>
int SshConnection::Impl::run_nonblocking(F&& step, SshClock::time_point deadline,
                                         const std::string& what) {
    // The answer may already sit in libssh's buffers (read with an earlier
    // packet, or by another user of the connection), where the socket no
    // longer shows it: the first looks come soon, then every 20 ms.
    int wait_ms = 1;
    for (;;) {
        int rc;
        std::string error;
        std::uint64_t looked_at;
        {
            std::unique_lock lock(mutex);
            require_usable();
            ssh_set_blocking(session, 0);
            rc = step();
            ssh_set_blocking(session, 1);
            if (rc == SSH_ERROR) error = note_error();
            looked_at = mutex.releases() + 1;  // counting this lock's release
        }
        if (rc == SSH_OK) return rc;
        if (rc != SSH_AGAIN) throw SshError(what + ": " + error);
        if (SshClock::now() >= deadline) throw SshError(what + ": timed out");
        wait_for_progress(looked_at, wait_ms);
        wait_ms = std::min(wait_ms * 2, 20);
    }
}
