#pragma once
// Small helpers shared by the SSH client tests; the logins are in
// support/ssh_login.h.
#include <chrono>
#include <string>

#include "protocols/ssh/ssh_shell.h"

namespace sshtest {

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
