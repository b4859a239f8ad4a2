#pragma once
// A pair of connected pseudo-terminals made by socat: the program under test
// opens device_path(); the test holds the other end and reads and writes it.
#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_home.h"

namespace testsupport {

class SocatPtyFixture {
  public:
    SocatPtyFixture();
    ~SocatPtyFixture();
    SocatPtyFixture(const SocatPtyFixture&) = delete;
    SocatPtyFixture& operator=(const SocatPtyFixture&) = delete;

    std::string device_path() const { return (dir_.path() / "device").string(); }
    // Writes bytes from the test's end.
    void write(const std::string& bytes);
    // Reads at the test's end until `until` has been seen or timeout passes;
    // returns everything read.
    std::string read_until(const std::string& until,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything that arrives within the given time.
    std::string read_for(std::chrono::milliseconds time);
    // socat dies: both ends vanish, as when a device is unplugged.
    void kill();

  private:
    TempDir dir_{"tovarin-pty"};
    Process socat_;
    int peer_fd_ = -1;
};

}  // namespace testsupport
