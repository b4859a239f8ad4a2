#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocols/ssh/ssh_error.h"

class SshShell;
class SftpChannel;
struct SshTransport;

enum class SshAuthMethod { password, key, agent };

// Everything one connection attempt needs.
struct SshConnectOptions {
    // What errors and questions call this server when it serves as a jump host.
    std::string label;
    std::string host;
    int port = 22;
    std::string user;
    SshAuthMethod method = SshAuthMethod::password;
    std::string password;        // method password
    std::string key_path;        // method key: private key file (OpenSSH or PEM format)
    std::string key_passphrase;  // method key: given to the key file only when not empty;
                                 // an encrypted key without one asks the passphrase prompt
    // Method key: an OpenSSH certificate for the key. Empty: "{key_path}-cert.pub"
    // when that file exists, otherwise none.
    std::string certificate_path;
    // Method agent: the agent's socket. Empty: SSH_AUTH_SOCK.
    std::string agent_socket;
    int timeout_s = 10;          // TCP connect, key exchange, login, opening channels
    // May the user be asked about an unknown host key? Reconnections pass
    // false: an unknown key then fails the attempt.
    bool allow_host_key_prompt = true;
    // Empty: <home_dir()>/.ssh/known_hosts, the same home the stores use.
    std::filesystem::path known_hosts;
    // Jump hosts, in order: via[0] is reached directly, each next one through
    // the one before, and this server through the last. Each is checked and
    // logged into with its own options alone (their own `via` is not read).
    std::vector<SshConnectOptions> via;
};

// The host key that the server presented and that known_hosts does not hold.
struct HostKeyInfo {
    std::string host;  // as given in the options
    int port = 22;
    std::string key_type;     // ssh_key_type_to_char, e.g. "ssh-ed25519"
    std::string fingerprint;  // SHA-256 of the key, lower-case hex pairs joined by ":"
    // The label of the jump host whose key this is; empty for the server itself.
    std::string jump_label;
};

// Asked on the connecting thread; true accepts the key (it is stored in
// known_hosts), false refuses it. The UI turns this into a question on the UI
// thread and waits for the answer.
using HostKeyPrompt = std::function<bool(const HostKeyInfo&)>;

// An encrypted private key given without its passphrase.
struct KeyPassphraseRequest {
    std::string key_path;
    std::string jump_label;  // empty for the server itself
};
// Asked on the connecting thread, at most once per key and connection
// attempt; nullopt gives up. A caller that wants reconnections not to ask
// again keeps the answer in memory and passes it as key_passphrase.
using KeyPassphrasePrompt =
    std::function<std::optional<std::string>(const KeyPassphraseRequest&)>;

struct SshPrompts {
    HostKeyPrompt host_key;
    KeyPassphrasePrompt passphrase;
};

// Result of one command run on its own channel.
struct SshExecResult {
    int exit_status = -1;    // -1 when the command was killed or no status came
    std::string out;         // standard output, raw bytes
    std::string err;         // standard error, raw bytes
    bool timed_out = false;  // the command was sent KILL and its channel closed
    // Milliseconds from the call until the server had opened the channel and
    // accepted the command: the server's answer time.
    double accepted_ms = 0;
};

// One authenticated SSH connection shared by many users at once: a shell
// reader, command executions, an SFTP channel, keepalives and link checks may
// run on different threads at the same time. Hold it by shared_ptr; shells and
// SFTP channels keep it alive, and it closes with its last user.
//
// Every libssh call on the session runs under one mutex. Reads and channel
// set-up wait for the network outside it; an SFTP request or a write holds it
// for one exchange with the server (milliseconds on a live link), so no user
// stalls the others for long.
class SshConnection : public std::enable_shared_from_this<SshConnection> {
  public:
    // Connects, checks the host key, and only then logs in. Order: TCP and key
    // exchange; host key against known_hosts (OK: go on; unknown: ask through
    // prompt when options.allow_host_key_prompt and a prompt is given,
    // otherwise fail; a key that differs from the stored one: always fail);
    // then password or key login.
    // Throws SshError with the text to show, SSH_REJECTED_BY_USER when the user
    // says no. Blocks the calling thread (never call it on the UI thread).
    //
    // With options.via the jump hosts come first, each in the same order;
    // a jump host already connected with the same options (and the same
    // hosts before it) is shared, not logged into again. Their errors read
    // "Jump host {label} ({host}:{port}): {reason}".
    static std::shared_ptr<SshConnection> connect(const SshConnectOptions& options,
                                                  const HostKeyPrompt& prompt = {});
    static std::shared_ptr<SshConnection> connect(const SshConnectOptions& options,
                                                  const HostKeyPrompt& prompt,
                                                  const KeyPassphrasePrompt& passphrase);
    // Logs in over an already connected socket (the local end of a jump
    // host's forwarded channel), which it takes over. Internal to this folder.
    static std::shared_ptr<SshConnection> connect_over(const SshConnectOptions& options,
                                                       const SshPrompts& prompts, int fd,
                                                       std::shared_ptr<SshTransport> transport,
                                                       const std::string& jump_label);

    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // Closes the link. Idempotent; shells, channels and execs fail from here on.
    void disconnect();

    // Last known state, without any network exchange: false after
    // disconnect() or once a read or check_link() found the link gone.
    bool is_connected() const;

    // The link check. Sees a peer that closed the link (killed server) at once,
    // and a silent link (frozen server, cut cable) once no data came back for
    // timing().silent_link_timeout_s after a probe. Sends a probe (a keepalive
    // that wants an answer) when none is outstanding. Never waits on the
    // network; returns within a few hundred milliseconds. An SFTP request
    // or write left without any answer for that time counts the same, and so
    // does any other user that keeps the connection busy meanwhile. Finding
    // the link gone also ends every exchange still waiting on it. False once
    // the link is gone, then for good.
    bool check_link();

    // Sends a keepalive every interval_s seconds from a background thread while
    // the connection lives (0 stops it). Calling it again changes the interval.
    void set_keepalive(int interval_s);

    // Runs command on a new channel beside every other user. Throws SshError
    // when the channel cannot be opened or the link fails. After timeout_s the
    // command is sent KILL, its channel closed and timed_out set, with the
    // output gathered so far.
    SshExecResult exec(const std::string& command, double timeout_s = 30.0);

    // Opens an interactive shell with a pseudo-terminal of type term.
    // Throws SshError.
    std::shared_ptr<SshShell> open_shell(const std::string& term = "dumb", int cols = 80,
                                         int rows = 24);

    // Opens an SFTP channel. Throws SshError.
    std::shared_ptr<SftpChannel> open_sftp();

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    // How many jump hosts lie between this program and the server.
    int jump_count() const;

    // Internal: shared with the shell and SFTP classes of this folder.
    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    SshConnection();
    std::unique_ptr<Impl> impl_;
    std::string host_;
    int port_ = 22;
    std::string user_;
};

// The fingerprint form used in the host-key question: bytes as lower-case hex
// pairs joined by ":".
std::string ssh_hex_fingerprint(const unsigned char* data, size_t length);
