#pragma once
// A vsftpd server on 127.0.0.1 with its own configuration. With tls it
// requires explicit TLS for the login and the data connections, with a
// server certificate for 127.0.0.1 and localhost signed by a test CA that the
// fixture makes; without tls it speaks plain FTP. The account is the test
// account (support/test_account.h), which vsftpd's PAM finds in the private
// mount namespace the server runs in; its login folder, which is also its
// root ("/"), is a folder of files the fixture creates.
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace testsupport {

class VsftpdFixture {
  public:
    static constexpr const char* USER = kTestAccountUser;
    static std::string password() { return test_account_password(); }

    // idle_timeout_s: the server drops a session silent that long.
    explicit VsftpdFixture(bool tls, int idle_timeout_s = 600);
    ~VsftpdFixture();
    VsftpdFixture(const VsftpdFixture&) = delete;
    VsftpdFixture& operator=(const VsftpdFixture&) = delete;
    int port() const { return port_; }
    // The test CA's certificate (PEM); empty without tls.
    std::string ca_file() const { return ca_file_; }
    // The folder the client sees as "/"; tests add files to it.
    std::filesystem::path root() const { return dir_.path() / "root"; }
    // The server log with every request and answer.
    std::string log() const;
    // Number of successful logins so far.
    int login_count() const;
    // The server and its sessions die.
    void kill();

  private:
    TempDir dir_{"tovarin-vsftpd"};
    int port_ = 0;
    std::string ca_file_;
    Process server_;
};

// A TCP relay to a local port that the test can freeze: to the client the
// server then answers nothing, while the server itself is left alone.
class FreezableRelay {
  public:
    // Listens on bind_address (a 127.0.0.0/8 address), relays to 127.0.0.1.
    explicit FreezableRelay(int target_port, const std::string& bind_address = "127.0.0.1");
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    void freeze();
    void thaw();

  private:
    std::string address_;
    int port_ = 0;
    Process relay_;
};

}  // namespace testsupport
