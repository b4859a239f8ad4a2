#include "support/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

XvfbDisplay::XvfbDisplay() {
    const std::string xvfb = require_program("Xvfb");
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Only the write end goes to Xvfb.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // -terminate: it also ends when the test process dies without stopping
    // it, as its last client goes away.
    server_ = Process({xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
                       "-nolisten", "tcp", "-terminate"},
                      (dir_.path() / "xvfb.log").string());
    close(fds[1]);

    // Xvfb writes the display number and a newline once it is ready.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    const auto nl = got.find('\n');
    if (nl == std::string::npos || nl == 0) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + got.substr(0, nl);
}

}  // namespace testsupport
