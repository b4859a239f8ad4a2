/*
 * Builds a throwaway sshd setup in a temporary folder, runs the server as a child process and lets
 * a test freeze, kill or restart it along with its connections. The constructor makes the keys
 * first, then authorized_keys, then sshd_config, and finally calls start(), because each step
 * reads files from the ones before. Processes below the listener are found afresh from /proc for
 * each operation, so the listener must still be alive when they are looked up. The log file is
 * shared state: start() can wait on it, and accepted_logins() counts lines in it.
 */
#include "support/sshd_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/ssh_browser_text.h"

namespace testsupport {

namespace {

std::string quote(const std::string& s) {
    return ssh_browser::shell_quote(s);
}

// Stderr is merged into the captured output, so the exception carries the tool's own error
// message.
void must(const std::string& cmd) {
    std::string out;
    if (run_command(cmd + " 2>&1", &out) != 0)
        throw std::runtime_error("sshd fixture: command failed: " + cmd + "\n" + out);
}

// A file that is missing or cannot be opened gives an empty string, not an error.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parent of every process, from /proc.
std::map<pid_t, pid_t> parents() {
    // A snapshot only: processes may start or exit during the scan. One that vanishes before its
    // stat file is read is skipped.
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The name in parentheses may itself hold spaces or a closing parenthesis, so the last one
        // is taken. For "12 (a) b) S 7", the text from two characters after it is "S 7": state S,
        // parent 7.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid) out[std::stoi(name)] = ppid;
    }
    return out;
}

// Walks down from root using one snapshot and leaves root itself out. If 11 is a child of 10 and
// 12 a child of 11, descendants(10) gives 11, 12: a parent comes before its own children. A root
// of 0 or less gives an empty list.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> out;
    if (root <= 0) return out;
    auto pp = parents();
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (const auto& [pid, parent] : pp)
            if (parent == p) {
                out.push_back(pid);
                todo.push_back(pid);
            }
    }
    return out;
}

// True once pid has exited (gone, or a zombie whose descriptors are closed).
bool has_exited(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

// The processes run under other accounts, so a runner without root goes through sudo; -n makes it
// fail instead of asking for a password. The result is ignored, as a process may exit before its
// signal arrives.
void send_signal(pid_t pid, int sig) {
    if (geteuid() == 0)
        ::kill(pid, sig);
    else
        run_command("sudo -n kill -" + std::to_string(sig) + " " + std::to_string(pid));
}

}  // namespace

SshdFixture::SshdFixture(const Options& options) {
    require_program("/usr/sbin/sshd");
    require_program("ssh-keygen");
    require_program("unshare");
    require_program("setpriv");
    require_program("mount");
    dir_ = std::make_unique<TempDir>("tovarin-sshd");
    const auto d = dir_->path();
    // sshd reads authorized_keys as the test user: the folder must be passable.
    std::filesystem::permissions(d, std::filesystem::perms(0755));
    must("ssh-keygen -q -t ed25519 -N '' -C tovarin-host -f " +
         quote((d / "host_ed25519").string()));
    must("ssh-keygen -q -t ed25519 -N '' -C tovarin-plain -f " + quote(key_path().string()));
    must("ssh-keygen -q -t ed25519 -N " + quote(key_passphrase()) + " -C tovarin-pp -f " +
         quote(key_with_passphrase_path().string()));
    {
        // The inner scope closes the stream, so both public keys are on disk before sshd can read
        // them.
        std::ofstream ak(d / "authorized_keys");
        ak << read_all(key_path().string() + ".pub")
           << read_all(key_with_passphrase_path().string() + ".pub");
    }
    std::filesystem::permissions(d / "authorized_keys", std::filesystem::perms(0644));
    std::filesystem::create_directories(user_dir());
    chown_to_test_account(user_dir());

    // Chosen once and written into the config, so a later start() comes back on the same port.
    port_ = free_port();
    net_ = options.net;
    if (!options.listen_address.empty()) host_ = options.listen_address;
    std::ofstream cfg(d / "sshd_config");
    cfg << "Port " << port_ << "\n"
        << "ListenAddress " << host_ << "\n"
        << "HostKey " << (d / "host_ed25519").string() << "\n"
        << "PidFile " << (d / "sshd.pid").string() << "\n"
        << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\n"
        << "StrictModes no\n"
        << "PasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication yes\n"
        << "UsePAM no\n"
        << "PermitRootLogin no\n"
        << "AllowUsers " << user() << "\n"
        << "Subsystem sftp " << options.sftp_subsystem << "\n"
        << "PrintMotd no\n"
        << "UseDNS no\n"
        << "AllowTcpForwarding yes\n"
        << "MaxSessions " << options.limits.max_sessions << "\n"
        << "MaxStartups " << options.limits.max_startups << "\n"
        << "LogLevel " << options.limits.log_level << "\n"
        << options.extra_config << "\n";
    if (options.own_bin_dir) {
        std::filesystem::create_directories(bin_dir());
        std::filesystem::permissions(bin_dir(), std::filesystem::perms(0755));
        cfg << "SetEnv PATH=" << bin_dir().string() << ":/usr/local/bin:/usr/bin:/bin\n";
    }
    // Flushes the config to disk; sshd reads it as soon as start() launches it.
    cfg.close();
    start();
}

SshdFixture::~SshdFixture() {
    // An exception leaving a destructor would end the whole test program, so errors while stopping
    // are dropped.
    try {
        stop();
    } catch (...) {
    }
    // Files of the test account, which a runner without root cannot remove.
    if (dir_) remove_tree_as_root(user_dir());
}

void SshdFixture::start() {
    if (listener_.pid() > 0) return;
    const auto d = dir_->path();
    // In the namespace that holds the test account; unshare and the
    // script exec, so the listener keeps this process id.
    auto argv =
        in_account_namespace({"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()});
    if (net_) argv = net_->enter(argv);
    // The search below begins at this offset, so a restart does not take the earlier run's
    // listening line for its own.
    const size_t log_before = log().size();
    listener_ = Process(argv, (d / "sshd.log").string());
    if (net_) {
        // Its address may not be reachable from here: its log says when it listens.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log().find("Server listening on", log_before) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("sshd did not start on " + host_ + ":" +
                                         std::to_string(port_) + ":\n" + log());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;
    }
    if (!wait_for_port(port_, std::chrono::seconds(10)))
        throw std::runtime_error("sshd did not start on port " + std::to_string(port_) + ":\n" +
                                 log());
}

pid_t SshdFixture::listener_pid() const {
    // In a namespace, nsenter forks: sshd is its one child.
    if (!net_ || listener_.pid() <= 0) return listener_.pid();
    // If no child can be read, for example before nsenter has forked, the process id of the
    // wrapper itself is returned.
    std::ifstream in("/proc/" + std::to_string(listener_.pid()) + "/task/" +
                     std::to_string(listener_.pid()) + "/children");
    pid_t child = -1;
    in >> child;
    return child > 0 ? child : listener_.pid();
}

// Rereads the whole log on each call, so the count also covers logins from before a restart as far
// as the log still holds them. It depends on a log level at which sshd writes its "Accepted"
// lines.
int SshdFixture::accepted_logins() const {
    const std::string text = log();
    int n = 0;
    for (const char* what : {"Accepted password for ", "Accepted publickey for ",
                             "Accepted keyboard-interactive"})
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
    return n;
}

ConnectionDetails SshdFixture::login_record(const std::string& label) const {
    ConnectionDetails d = ConnectionDetails::object();
    d["protocol"] = "SSH";
    d["label"] = label;
    d["host"] = host();
    d["port"] = port();
    d["user"] = user();
    d["method"] = "password";
    d["pass"] = password();
    return d;
}

// The listener is signalled last, after the processes below it.
void SshdFixture::signal_all(int sig, bool include_listener) {
    for (pid_t p : descendants(listener_pid())) send_signal(p, sig);
    if (include_listener && listener_pid() > 0) send_signal(listener_pid(), sig);
}

std::vector<pid_t> SshdFixture::connection_pids() const {
    return descendants(listener_pid());
}

void SshdFixture::kill_connections() {
    // Per-connection processes live in their own sessions; find them by
    // parent. Stop them first, so that none forks a child that a killed
    // parent would orphan out of reach, then kill them all and wait until
    // they have really exited (their sockets closed).
    std::set<pid_t> found;
    // The second scan always takes place, after a 10 ms pause, to catch children forked just
    // before their parent stopped. With two processes found in round 0 and none new in round 1,
    // the loop ends there; 50 rounds bound it.
    for (int round = 0; round < 50; ++round) {
        bool added = false;
        for (pid_t p : descendants(listener_pid()))
            if (found.insert(p).second) {
                send_signal(p, SIGSTOP);
                added = true;
            }
        if (!added && round > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t p : found) send_signal(p, SIGKILL);
    // One deadline of 10 seconds is shared by all the processes; when it passes, the function
    // returns without an error.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t p : found)
        while (!has_exited(p) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void SshdFixture::freeze() {
    // The listener first, so that it forks no new connection; then rounds
    // until no new process shows up, as a connection process may fork (a
    // command, a shell) while the others are being stopped.
    if (listener_pid() > 0) send_signal(listener_pid(), SIGSTOP);
    // Remembers who was signalled, so a round counts as new only those not seen before. The first
    // round that adds none ends the loop.
    std::set<pid_t> stopped;
    for (int round = 0; round < 50; ++round) {
        bool added = false;
        for (pid_t p : descendants(listener_pid()))
            if (stopped.insert(p).second) {
                send_signal(p, SIGSTOP);
                added = true;
            }
        if (!added) break;
    }
}

void SshdFixture::thaw() {
    signal_all(SIGCONT, true);
}

void SshdFixture::stop() {
    if (listener_.pid() <= 0) return;
    // Wakes a frozen server first, since a stopped process does not act on SIGTERM until it is
    // continued.
    thaw();
    // Must come before the listener stops: once it is gone, its children get another parent and
    // can no longer be found through it.
    kill_connections();
    listener_.stop();
}

std::string SshdFixture::known_hosts_line() const {
    std::istringstream pub(read_all(dir_->path() / "host_ed25519.pub"));
    // Only the first two words of the public key file are used; the trailing key comment is left
    // out.
    std::string type, key;
    pub >> type >> key;
    return "[" + host_ + "]:" + std::to_string(port_) + " " + type + " " + key;
}

void SshdFixture::trust_host_key(const std::filesystem::path& known_hosts) const {
    std::filesystem::create_directories(known_hosts.parent_path());
    // Appends, so entries already in the file stay; a second call adds the same line again.
    std::ofstream out(known_hosts, std::ios::app);
    out << known_hosts_line() << "\n";
}

std::string SshdFixture::foreign_known_hosts_line(const std::string& type) const {
    const auto base = dir_->path() / ("foreign_" + type);
    std::error_code ec;
    // ssh-keygen asks before it overwrites a key file, so leftovers of an earlier call with the
    // same type are removed. Each call therefore yields a new key.
    std::filesystem::remove(base, ec);
    std::filesystem::remove(base.string() + ".pub", ec);
    must("ssh-keygen -q -t " + type + " -N '' -f " + quote(base.string()));
    std::istringstream pub(read_all(base.string() + ".pub"));
    std::string t, key;
    pub >> t >> key;
    return "[" + host_ + "]:" + std::to_string(port_) + " " + t + " " + key;
}

int SshdFixture::run_as_user(const std::string& command, std::string* out) const {
    return run_command(shell_command(as_test_account({"/bin/sh", "-c", command})), out);
}

std::filesystem::path SshdFixture::log_path() const {
    return dir_->path() / "sshd.log";
}

// Needs Options::own_bin_dir, as only then does the constructor create the folder.
void SshdFixture::write_program(const std::string& name, const std::string& body) const {
    const auto path = bin_dir() / name;
    // The temporary file is in the same folder, so the rename stays on one filesystem and replaces
    // an existing program in a single step.
    const auto temp = bin_dir() / ("." + name + ".new");
    {
        std::ofstream out(temp);
        out << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(temp, std::filesystem::perms(0755));
    // Renamed into place, so a session never runs a half-written script.
    std::filesystem::rename(temp, path);
}

std::string SshdFixture::log() const {
    return read_all(dir_->path() / "sshd.log");
}

}  // namespace testsupport
