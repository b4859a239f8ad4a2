/*
 * Finds out what kind of IPv4 address a host has and whether a TCP port on it accepts connections.
 * probe_reachability resolves and classifies the host, reads the port text and then tries to
 * connect; a step that cannot go on returns the result as filled so far. The connection attempt
 * blocks the calling thread until it is decided or the time-out passes.
 */
#include "protocols/reachability_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>

#include "common/ip_type.h"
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

bool tcp_connect_probe(uint32_t address, long long port, int timeout_ms) {
    // Checked before the cast to 16 bits below, which would turn 65616 into port 80.
    if (port <= 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(address);
    bool ok = false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Worked out afresh each round, so a signal that interrupts poll does not extend the
            // whole wait.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() < 0) break;
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                // Being writable means only that the attempt is over; a refused connection gets
                // here too. SO_ERROR holds the outcome, 0 for connected.
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            break;
        }
    }
    ::close(fd);
    return ok;
}

ProbeResult probe_reachability(const std::string& host, const std::optional<std::string>& port,
                               int timeout_ms) {
    ProbeResult result;
    if (host.empty()) return result;
    const auto address = resolve_ipv4(host);
    if (!address) return result;
    result.ip_type = classify_ipv4(*address);
    // Without a usable port the address type is still returned.
    if (!port || port->empty()) return result;
    const auto number = read_whole_number(*port);
    if (!number) return result;
    result.online = tcp_connect_probe(*address, *number, timeout_ms);
    return result;
}

WorkerPool& probe_pool() {
    // Created on first use and never deleted, so no static destructor takes it away at exit while
    // a probe may still be running.
    static WorkerPool* pool = new WorkerPool(8, "reachability");
    return *pool;
}
