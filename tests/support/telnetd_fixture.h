#pragma once
// A busybox telnet daemon on 127.0.0.1 whose login program is a small shell
// script of the test's choice (by default a greeting and an interactive sh).
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_home.h"

namespace testsupport {

class TelnetdFixture {
  public:
    // The greeting line the default login program prints first.
    static constexpr const char* READY = "tovarin-telnet-ready";

    // login_script: body of a /bin/sh script run for each connection; empty
    // for the default one.
    explicit TelnetdFixture(const std::string& login_script = {});
    int port() const { return port_; }
    // The daemon dies; its connections end with it.
    void kill();

  private:
    TempDir dir_{"tovarin-telnetd"};
    int port_ = 0;
    Process daemon_;
};

}  // namespace testsupport
