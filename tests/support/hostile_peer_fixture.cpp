/*
 * Runs a Python peer script as a child process and learns about it through its log alone: the
 * child's output goes to peer.log in a temporary folder, and start-up, port and later events are
 * read back from there. The constructor returns only once the port is known, so a test can connect
 * right away.
 */
#include "support/hostile_peer_fixture.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TOVARIN_HOSTILE_PEER_SCRIPT
#error "TOVARIN_HOSTILE_PEER_SCRIPT must name hostile_peer.py"
#endif

namespace testsupport {

HostilePeerFixture::HostilePeerFixture(const std::vector<std::string>& args) {
    const std::string python = require_program("/usr/bin/python3");
    // -u turns off Python's output buffering, which could otherwise hold log lines back from
    // wait_for_log.
    std::vector<std::string> argv{python, "-u", TOVARIN_HOSTILE_PEER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    // Port 0: the peer takes a free one and logs it, so no other process can
    // take it in between.
    argv.insert(argv.end(), {"--port", "0"});
    peer_ = Process(argv, (dir_.path() / "peer.log").string());
    if (!wait_for_log("listening "))
        throw std::runtime_error("hostile peer did not start: " + log());
    port_ = static_cast<int>(logged_number("listening "));
    if (port_ <= 0) throw std::runtime_error("hostile peer gave no port: " + log());
}

std::string HostilePeerFixture::log() const {
    std::ifstream f(dir_.path() / "peer.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool HostilePeerFixture::wait_for_log(const std::string& text,
                                      std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// With key "listening ", a log line "listening 40123" gives 40123: stoll stops at the first
// non-digit. It throws when no number follows, which becomes -1 too.
long long HostilePeerFixture::logged_number(const std::string& key) const {
    const std::string text = log();
    const auto at = text.find(key);
    if (at == std::string::npos) return -1;
    try {
        return std::stoll(text.substr(at + key.size()));
    } catch (const std::exception&) {
        return -1;
    }
}

// SIGKILL cannot be caught, so the peer closes nothing in good order; stop() then reaps it.
void HostilePeerFixture::kill() {
    peer_.signal(SIGKILL);
    peer_.stop();
}

std::size_t resident_bytes() {
    std::ifstream f("/proc/self/status");
    // "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152.
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace testsupport
