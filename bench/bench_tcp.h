// Small TCP helpers the tunnel benches share: a source that sends a fixed
// number of bytes to every client, a reader that takes it all, the process's RSS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_tcp {

// A TCP server on 127.0.0.1 that sends `bytes` to every client, then closes.
class Source {
  public:
    explicit Source(size_t bytes) : bytes_(bytes) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 256);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([this, c] {
                    // One block for every sender, so the figures below are the tunnel's.
                    static const std::vector<char> block(256 * 1024, 'x');
                    size_t left = bytes_.load();
                    while (left > 0) {
                        const ssize_t n =
                            ::send(c, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
                        if (n <= 0) break;
                        left -= static_cast<size_t>(n);
                    }
                    ::close(c);
                }).detach();
            }
        }).detach();
    }
    int port() const { return port_; }
    void set_bytes(size_t b) { bytes_ = b; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<size_t> bytes_;
};

// Reads everything 127.0.0.1:port sends; returns the byte count.
inline size_t drain(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    char buf[16384];
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    return total;
}

inline long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace bench_tcp
