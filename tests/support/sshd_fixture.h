#pragma once
// A real OpenSSH sshd on 127.0.0.1 for tests: own config, host key, client
// keys and authorized_keys in a private folder, a free port. It runs in a
// private mount namespace that holds the test account (support/test_account.h).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_details.h"
#include "support/net_namespaces.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace testsupport {

class SshdFixture {
  public:
    // How many logins may be under way at once, and channels per connection.
    struct Limits {
        int max_startups = 64;
        int max_sessions = 64;
        std::string log_level = "DEBUG1";
    };
    // Starts sshd and waits until it answers. Throws (the test fails) when
    // sshd, ssh-keygen, unshare, setpriv or mount is missing, or when neither
    // root nor sudo -n is at hand.
    struct Options {
        // Sessions of this server find bin_dir() first on their PATH, so a
        // test can stand in its own small programs for server tools (top,
        // systemctl, lsusb, ...) without touching the machine's.
        bool own_bin_dir = false;
        Limits limits{};
        // The command of sshd's "Subsystem sftp" line (options such as
        // "-P stat" make a server that refuses some requests).
        std::string sftp_subsystem = "internal-sftp";
        // Runs the server inside this namespace (support/net_namespaces.h),
        // listening on listen_address there instead of 127.0.0.1.
        const NetNamespace* net = nullptr;
        std::string listen_address = {};
        // More sshd_config lines (TrustedUserCAKeys, ...).
        std::string extra_config = {};
    };
    SshdFixture() : SshdFixture(Options{}) {}
    explicit SshdFixture(Limits limits) : SshdFixture(Options{false, std::move(limits)}) {}
    explicit SshdFixture(const std::string& sftp_subsystem)
        : SshdFixture(Options{false, Limits{}, sftp_subsystem}) {}
    explicit SshdFixture(const Options& options);
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    std::string host() const { return host_; }
    int port() const { return port_; }
    static std::string user() { return test_account_user(); }
    static std::string password() { return test_account_password(); }
    // The test user's home folder (a temporary folder of this process).
    static std::filesystem::path home() { return test_account().home; }
    // Client keys of the test user: one without passphrase, one with.
    std::filesystem::path key_path() const { return dir_->path() / "id_plain"; }
    std::filesystem::path key_with_passphrase_path() const { return dir_->path() / "id_pp"; }
    static std::string key_passphrase() { return "tovarin-key-pp"; }
    // A saved SSH connection to this server that logs in with the test
    // account's password.
    ConnectionDetails login_record(const std::string& label) const;

    // The folder of the server's files (keys, config, log).
    std::filesystem::path dir() const { return dir_->path(); }
    // Logins the server accepted so far, from its log.
    int accepted_logins() const;
    // The server's host key as a known_hosts line ("[host]:port type base64").
    std::string known_hosts_line() const;
    // Writes known_hosts_line() into file (creating folders), so no question comes.
    void trust_host_key(const std::filesystem::path& known_hosts) const;
    // A known_hosts line for this host with a freshly made key of type
    // ("ed25519", "ecdsa", ...): a key the server does not have.
    std::string foreign_known_hosts_line(const std::string& type) const;

    // A folder the test user owns and may write to, empty at start.
    std::filesystem::path user_dir() const { return dir_->path() / "userdir"; }
    // With Options::own_bin_dir: the folder first on the sessions' PATH.
    std::filesystem::path bin_dir() const { return dir_->path() / "bin"; }
    // Writes an executable /bin/sh script named name with body into bin_dir().
    void write_program(const std::string& name, const std::string& body) const;

    // Runs a shell command as the test user on this machine (setup of remote
    // files), in a namespace like the server's, so names resolve alike.
    int run_as_user(const std::string& command, std::string* out = nullptr) const;

    // The listener and every process below it (per-connection sshd, shells).
    pid_t listener_pid() const;
    std::vector<pid_t> connection_pids() const;
    // Kills the processes serving current connections and waits until they
    // have exited; the listener stays.
    void kill_connections();
    // SIGSTOP / SIGCONT of the listener and everything below it.
    void freeze();
    void thaw();
    // Stops everything (connections included); start() brings it back on the same port.
    void stop();
    void start();
    void restart() {
        stop();
        start();
    }
    bool running() const { return listener_.pid() > 0; }
    std::string log() const;
    std::filesystem::path log_path() const;

  private:
    void signal_all(int sig, bool include_listener);
    std::unique_ptr<TempDir> dir_;
    const NetNamespace* net_ = nullptr;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    Process listener_;
};

}  // namespace testsupport
