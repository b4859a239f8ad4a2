#pragma once
// A hostile peer of the tests' own (hostile_peer.py, Python 3 standard
// library) on 127.0.0.1: a server that floods, never reads or sends endless
// lines, with one line per event in its log.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_home.h"

namespace testsupport {

class HostilePeerFixture {
  public:
    // subcommand and options as hostile_peer.py takes them, without --port.
    explicit HostilePeerFixture(const std::vector<std::string>& args);
    int port() const { return port_; }
    // Everything the peer has logged so far.
    std::string log() const;
    // Waits until text is in the log; false after the time-out.
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The number after "key=" in the first log line holding it, or -1.
    long long logged_number(const std::string& key) const;
    // The peer dies; its connections end with it.
    void kill();

  private:
    TempDir dir_{"tovarin-hostile"};
    int port_ = 0;
    Process peer_;
};

// This process's resident memory (VmRSS), in bytes.
std::size_t resident_bytes();

}  // namespace testsupport
