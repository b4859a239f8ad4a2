#pragma once
// How a test logs in to the test sshd, in one place: the client's options
// and the saved records, by password or by the fixture's key.
#include <string>

#include "core/connection_details.h"
#include "protocols/ssh/ssh_connection.h"
#include "support/sshd_fixture.h"

namespace testsupport {

inline SshConnectOptions password_options(const SshdFixture& sshd) {
    SshConnectOptions o;
    o.host = sshd.host();
    o.port = sshd.port();
    o.user = sshd.user();
    o.password = sshd.password();
    o.timeout_s = 10;
    return o;
}

// The key without a passphrase.
inline SshConnectOptions key_options(const SshdFixture& sshd) {
    SshConnectOptions o = password_options(sshd);
    o.password.clear();
    o.method = SshAuthMethod::key;
    o.key_path = sshd.key_path().string();
    return o;
}

// A saved SSH connection that logs in with the key without a passphrase.
inline ConnectionDetails key_login_record(const SshdFixture& sshd, const std::string& label) {
    ConnectionDetails d = sshd.login_record(label);
    d["method"] = "key";
    d["pass"] = "";
    d["key_path"] = sshd.key_path().string();
    d["key_passphrase"] = "";
    return d;
}

}  // namespace testsupport
