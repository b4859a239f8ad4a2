#pragma once
// A TCP listener on 127.0.0.1 for the probe tests: the kernel answers the
// handshake, and the test can see each probe's connection arrive and close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace conntest {

class Listener {
  public:
    explicit Listener(int backlog = 64) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd_, backlog) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Listener() {
        for (int c : accepted_) ::close(c);
        ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }

    // Accepts count connections and waits until the peer closed each of them
    // (a probe closes right before it reports). False on time-out.
    bool wait_for_closed_connections(int count, int ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto left = [&] {
            return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        };
        for (int i = 0; i < count; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (left() <= 0 || ::poll(&p, 1, left()) <= 0) return false;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return false;
            accepted_.push_back(c);
            pollfd q{c, POLLIN, 0};
            char b;
            if (left() <= 0 || ::poll(&q, 1, left()) <= 0 || ::recv(c, &b, 1, 0) != 0)
                return false;  // anything but a clean close without data
        }
        return true;
    }

    // True when a connection arrives within ms (it is accepted and kept).
    bool connection_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) accepted_.push_back(c);
        return c >= 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// A port on 127.0.0.1 that neither answers nor refuses, as a host that
// swallows packets: a listener that never accepts, its one-place queue full,
// so the kernel drops every further handshake.
class SilentPort {
  public:
    SilentPort() : listener_(0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The first connection fills the queue; then a connection is silent
        // when it is still pending after a while.
        fillers_.push_back(dial());
        wait_writable(fillers_.back(), 2000);
        while (std::chrono::steady_clock::now() < deadline) {
            fillers_.push_back(dial());
            if (!wait_writable(fillers_.back(), 150)) return;
        }
        throw std::runtime_error("the listener's queue does not fill");
    }
    ~SilentPort() {
        for (int fd : fillers_) ::close(fd);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return listener_.port(); }

  private:
    int dial() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(listener_.port()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        return fd;
    }
    static bool wait_writable(int fd, int ms) {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    Listener listener_;
    std::vector<int> fillers_;
};

}  // namespace conntest
