// The test sshd itself: plain libssh logs in by password and by key and runs echo.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <string>

#include "support/sshd_fixture.h"

namespace {

// Logs in to the test sshd with bare libssh calls, once by password and once by private key, and
// checks that a remote echo returns its exact output. Each login gets a fresh session from
// open_session, runs one command through run_echo, and is disconnected and freed by the test
// itself. A second test restarts the fixture and expects the old port number to accept connections
// again.
std::string run_echo(ssh_session s) {
    ssh_channel ch = ssh_channel_new(s);
    EXPECT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(s);
    EXPECT_EQ(ssh_channel_request_exec(ch, "echo harness-ok"), SSH_OK) << ssh_get_error(s);
    std::string out;
    char buf[256];
    int n;
    while ((n = ssh_channel_read(ch, buf, sizeof buf, 0)) > 0) out.append(buf, n);
    ssh_channel_send_eof(ch);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return out;
}

ssh_session open_session(const testsupport::SshdFixture& sshd) {
    ssh_session s = ssh_new();
    // libssh reads these options through untyped pointers: the port as an unsigned int, the
    // timeout as a long. The variable types must match that.
    unsigned port = static_cast<unsigned>(sshd.port());
    long timeout = 10;
    int no = 0;
    // With this off, libssh does not read the ssh config files of the machine, so local settings
    // cannot change the login.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, sshd.host().c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, sshd.user().c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    EXPECT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
    return s;
}

}  // namespace

TEST(SshHarness, PasswordAndKeyLoginRunEcho) {
    testsupport::SshdFixture sshd;

    ssh_session s = open_session(sshd);
    ASSERT_EQ(ssh_userauth_password(s, nullptr, sshd.password().c_str()), SSH_AUTH_SUCCESS)
        << ssh_get_error(s) << "\n"
        << sshd.log();
    EXPECT_EQ(run_echo(s), "harness-ok\n");
    ssh_disconnect(s);
    ssh_free(s);

    s = open_session(sshd);
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_file(sshd.key_path().c_str(), nullptr, nullptr, nullptr, &key),
              SSH_OK);
    ASSERT_EQ(ssh_userauth_publickey(s, nullptr, key), SSH_AUTH_SUCCESS) << ssh_get_error(s) << "\n"
                                                                         << sshd.log();
    ssh_key_free(key);
    EXPECT_EQ(run_echo(s), "harness-ok\n");
    // Asked before ssh_disconnect, while this session still has a server process.
    EXPECT_FALSE(sshd.connection_pids().empty());
    ssh_disconnect(s);
    ssh_free(s);
}

TEST(SshHarness, RestartKeepsThePort) {
    testsupport::SshdFixture sshd;
    const int port = sshd.port();
    sshd.restart();
    EXPECT_EQ(sshd.port(), port);
    EXPECT_TRUE(testsupport::wait_for_port(port));
}
