#include "protocols/reachability_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <limits>
#include <thread>

#include "common/ip_type.h"
#include "common/timing.h"
#include "common/worker_pool.h"

// Reads " +42\n" as 42; "", "4 2", "+-1", "12x" and values beyond long long give nullopt.
std::optional<long long> read_whole_number(std::string_view text) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Digits only from here: no second sign, no inner blanks.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // The negative side reaches one further: 9223372036854775808 passes only with a minus sign.
    if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
    // Negating while still unsigned avoids signed overflow for the lowest value.
    const long long value =
        negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return value;
}

bool ProbeRound::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void ProbeRound::deliver(int64_t id, const ProbeResult& result) {
    // Under the lock, so that cancel() returning means no report is running.
    std::lock_guard lock(mutex_);
    if (!cancelled_ && report_) report_(id, result);
}

namespace {

using Clock = std::chrono::steady_clock;

// One connection attempt of a round, from the look-up to the report.
struct Attempt {
    std::shared_ptr<ProbeRound> round;
    int64_t id = 0;
    ProbeResult result;
    uint32_t address = 0;
    uint16_t port = 0;  // 0: nothing to connect to, only the report
    int timeout_ms = 0;
};

// The one thread on which every connection attempt of every round waits.
class ConnectLoop {
  public:
    static ConnectLoop& instance() {
        // Never destroyed: the process ends without joining its loop.
        static ConnectLoop* loop = new ConnectLoop;
        return *loop;
    }

    void add(Attempt a) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(a));
        }
        wake();
    }

    // A cancelled round's sockets close at the loop's next turn.
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

  private:
    // Half the open-file limit at most, so a huge store queues its attempts
    // instead of failing them, or the sessions' sockets, for want of files.
    static size_t max_in_flight() {
        rlimit l{};
        if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 1024;
        return std::clamp<size_t>(static_cast<size_t>(l.rlim_cur) / 2, 16, 4096);
    }

    struct Active {
        int fd;
        Clock::time_point deadline;
        Attempt attempt;
    };

    ConnectLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // A loop that lives as long as the process.
        std::thread([this] {
            name_this_thread("reachability");
            run();
        }).detach();
    }

    static void finish(Attempt& a, bool online) {
        a.result.online = online;
        a.round->deliver(a.id, a.result);
    }

    void start(Attempt a) {
        if (a.round->cancelled()) return;
        if (a.port == 0) return a.round->deliver(a.id, a.result);  // nothing to connect to
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return finish(a, false);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(a.port);
        sa.sin_addr.s_addr = htonl(a.address);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            ::close(fd);
            return finish(a, true);
        }
        if (errno != EINPROGRESS) {
            ::close(fd);
            return finish(a, false);
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(a.timeout_ms);
        active_.push_back({fd, deadline, std::move(a)});
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                while (!incoming_.empty()) {
                    waiting_.push_back(std::move(incoming_.front()));
                    incoming_.pop_front();
                }
            }
            std::erase_if(waiting_, [](const Attempt& a) { return a.round->cancelled(); });
            std::erase_if(active_, [](const Active& a) {
                if (!a.attempt.round->cancelled()) return false;
                ::close(a.fd);
                return true;
            });
            while (active_.size() < max_in_flight_ && !waiting_.empty()) {
                Attempt a = std::move(waiting_.front());
                waiting_.pop_front();
                start(std::move(a));
            }

            fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
            auto nearest = Clock::time_point::max();
            for (const Active& a : active_) {
                fds.push_back({a.fd, POLLOUT, 0});
                nearest = std::min(nearest, a.deadline);
            }
            int wait_ms = -1;
            if (!active_.empty()) {
                const auto left = nearest - Clock::now();
                // Rounded up: waking before the deadline only loops once more.
                wait_ms = static_cast<int>(std::max<long long>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            }
            const int n = ::poll(fds.data(), fds.size(), wait_ms);
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
            }
            const auto now = Clock::now();
            // fds[i + 1] belongs to active_[i]: nothing was added since.
            std::vector<Active> still;
            still.reserve(active_.size());
            for (size_t i = 0; i < active_.size(); ++i) {
                Active& a = active_[i];
                const short got = n > 0 ? fds[i + 1].revents : 0;
                if (got) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    const bool ok = ::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                                    err == 0 && (got & POLLOUT) && !(got & (POLLERR | POLLHUP));
                    ::close(a.fd);
                    finish(a.attempt, ok);
                } else if (now >= a.deadline) {
                    ::close(a.fd);
                    finish(a.attempt, false);
                } else {
                    still.push_back(std::move(a));
                }
            }
            active_ = std::move(still);
        }
    }

    const int wake_fd_;
    const size_t max_in_flight_ = max_in_flight();
    std::mutex mutex_;
    std::deque<Attempt> incoming_;  // under mutex_
    // The loop thread's own.
    std::deque<Attempt> waiting_;
    std::vector<Active> active_;
};

// Name look-ups of the rounds: bounded, apart from the shared pool, so a
// resolver that hangs holds neither the sessions' work nor the connects.
WorkerPool& lookup_pool() {
    static WorkerPool* pool = new WorkerPool(8, "probe-lookup");
    return *pool;
}

std::optional<uint32_t> literal_ipv4(const std::string& host) {
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

// The rest of a probe once the host's address is known (or known not to be):
// to the loop, which connects, or only reports when there is no port to try.
void continue_with(Attempt a, std::optional<uint32_t> address,
                   const std::optional<std::string>& port) {
    if (address) {
        a.result.ip_type = classify_ipv4(*address);
        const auto number = port ? read_whole_number(*port) : std::nullopt;
        if (number && *number > 0 && *number <= 65535) {
            a.address = *address;
            a.port = static_cast<uint16_t>(*number);
        }
    }
    ConnectLoop::instance().add(std::move(a));
}

}  // namespace

void ProbeRound::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    ConnectLoop::instance().wake();
}

ProbeRoundHandle start_probe_round(std::vector<ProbeTarget> targets, ProbeReport report,
                                   int timeout_ms) {
    auto round = std::make_shared<ProbeRound>(std::move(report));
    if (timeout_ms < 0) timeout_ms = timing().probe_connect_timeout_ms;
    for (ProbeTarget& t : targets) {
        Attempt a;
        a.round = round;
        a.id = t.id;
        a.timeout_ms = timeout_ms;
        if (t.host.empty()) {
            ConnectLoop::instance().add(std::move(a));
            continue;
        }
        // A literal address needs no look-up, so it never queues behind names.
        if (auto literal = literal_ipv4(t.host)) {
            continue_with(std::move(a), literal, t.port);
            continue;
        }
        run_unowned(
            [a = std::move(a), host = std::move(t.host), port = std::move(t.port)]() mutable {
                if (a.round->cancelled()) return;  // superseded before its turn
                const auto address = resolve_ipv4(host);
                continue_with(std::move(a), address, port);
            },
            lookup_pool());
    }
    return ProbeRoundHandle(std::move(round));
}
