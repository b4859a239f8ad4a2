/*
 * Lets a test play the device behind a serial-like terminal. socat links two raw ptys in a
 * temporary folder; bytes pass between the one the program opens and peer_fd_, the test's end.
 * That descriptor is non-blocking, so reading and writing wait in poll. On destruction the
 * descriptor is closed first, then socat is stopped, and the folder goes last.
 */
#include "support/socat_pty_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

SocatPtyFixture::SocatPtyFixture() {
    const std::string socat = require_program("socat");
    const auto device = dir_.path() / "device";
    const auto peer = dir_.path() / "peer";
    socat_ = Process({socat, "-d", "-d", "pty,raw,echo=0,link=" + device.string(),
                      "pty,raw,echo=0,link=" + peer.string()},
                     (dir_.path() / "socat.log").string());
    // socat makes the links some time after it starts; 250 rounds of 20 ms allow about 5 seconds.
    for (int i = 0; i < 250 && !(std::filesystem::exists(device) && std::filesystem::exists(peer));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!std::filesystem::exists(device) || !std::filesystem::exists(peer))
        throw std::runtime_error("socat did not make its pty pair");
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal; O_CLOEXEC keeps
    // programs started later from holding this end open.
    peer_fd_ = ::open(peer.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer_fd_ < 0) throw std::runtime_error("cannot open the test's end of the pty pair");
    termios t{};
    if (tcgetattr(peer_fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(peer_fd_, TCSANOW, &t);
    }
}

SocatPtyFixture::~SocatPtyFixture() {
    if (peer_fd_ >= 0) ::close(peer_fd_);
}

void SocatPtyFixture::write(const std::string& bytes) {
    size_t done = 0;
    // The pty may take only part: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
    // EAGAIN means its buffer is full.
    while (done < bytes.size()) {
        ssize_t n = ::write(peer_fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{peer_fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        throw std::runtime_error("write to the pty failed");
    }
}

std::string SocatPtyFixture::read_until(const std::string& until,
                                        std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole text is searched, so a match split over two reads is found; bytes behind it
        // are returned too. An empty until never ends the loop early, which read_for() relies on.
        if (!until.empty() && out.find(until) != std::string::npos) break;
        pollfd p{peer_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t n = ::read(peer_fd_, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
    }
    return out;
}

std::string SocatPtyFixture::read_for(std::chrono::milliseconds time) {
    return read_until("", time);
}

void SocatPtyFixture::kill() {
    // SIGKILL goes first, so socat gets no orderly exit; stop() then reaps it.
    socat_.signal(SIGKILL);
    socat_.stop();
}

}  // namespace testsupport
