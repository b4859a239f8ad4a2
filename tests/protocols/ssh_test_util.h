#pragma once
// Small helpers shared by the SSH client tests.
#include <chrono>
#include <memory>
#include <string>

#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "support/sshd_fixture.h"

namespace sshtest {

inline SshConnectOptions password_options(const testsupport::SshdFixture& sshd) {
    SshConnectOptions o;
    o.host = sshd.host();
    o.port = sshd.port();
    o.user = sshd.user();
    o.password = sshd.password();
    o.timeout_s = 10;
    return o;
}

inline SshConnectOptions key_options(const testsupport::SshdFixture& sshd) {
    SshConnectOptions o = password_options(sshd);
    o.password.clear();
    o.method = SshAuthMethod::key;
    o.key_path = sshd.key_path().string();
    return o;
}

// Reads the shell until its output holds marker, or the time is up. Returns
// everything read.
inline std::string read_until(SshShell& shell, const std::string& marker,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string all;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && all.find(marker) == std::string::npos) {
        auto chunk = shell.read(4096, 100);
        if (!chunk) break;
        all += *chunk;
    }
    return all;
}

}  // namespace sshtest
