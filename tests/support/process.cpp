/*
 * Starts and ends the child processes that tests use as peers, and offers small helpers for ports,
 * shell commands and thread counts. A Process owns one child: pid_ is positive while the child is
 * still to be reaped and -1 afterwards, and the other methods check it first. Moving hands the
 * child over, and the destructor ends it through stop().
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

Process::Process(const std::vector<std::string>& argv, const std::string& log_path,
                 bool new_process_group)
    : group_(new_process_group) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork: if the parent dies before the child's prctl, no death signal comes,
    // and the changed getppid() is the only sign.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A test or bench that ends without its destructors (_Exit, a crash,
        // kill -9) takes its servers with it: none outlives the run.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // Both child and parent set the group, so it exists whichever runs first and signal() can
        // reach it at once.
        if (group_) setpgid(0, 0);
        if (!log_path.empty()) {
            int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execvp(args[0], args.data());
        // _exit skips the parent's exit handlers and stdio buffers copied by fork. A program that
        // cannot be run thus shows as a child ending with 127, not as an exception.
        _exit(127);
    }
    if (group_) setpgid(pid_, pid_);
}

Process::~Process() { stop(); }

Process::Process(Process&& o) noexcept : pid_(o.pid_), group_(o.group_) { o.pid_ = -1; }
// Ends the child held so far before taking over the other, so that none is left without an owner.
Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = o.pid_;
        group_ = o.group_;
        o.pid_ = -1;
    }
    return *this;
}

bool Process::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // waitpid has reaped the child, so the kernel may give its pid to another process;
        // forgetting it keeps later signals from going there.
        pid_ = -1;
        return false;
    }
    return true;
}

void Process::signal(int sig) {
    // Needed before kill(), where 0 and -1 address whole sets of processes.
    if (pid_ <= 0) return;
    if (group_)
        ::kill(-pid_, sig);
    else
        ::kill(pid_, sig);
}

void Process::stop() {
    if (pid_ <= 0) return;
    // A stopped child would not handle SIGTERM until it is continued.
    signal(SIGCONT);
    signal(SIGTERM);
    // 100 rounds of 20 ms give the child about two seconds to end by itself; then SIGKILL follows,
    // and a blocking wait reaps it.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            if (group_) ::kill(-pid_, SIGKILL);  // stragglers of the group
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    signal(SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice. The socket is closed
// again, so nothing reserves the port until the caller's server binds it.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try uses a new socket, as one whose connect failed cannot portably be used again.
        // The server sees the successful try as a connection that closes at once.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        close(fd);
        if (r == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Captures standard output only; callers add 2>&1 for errors. Returns -1 when the shell cannot be
// started, leaving out untouched, or when it ends by a signal.
int run_command(const std::string& cmd, std::string* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) data.append(buf, n);
    int status = pclose(p);
    if (out) *out = data;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string temp_root() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

std::string require_program(const std::string& name) {
    std::string out;
    run_command("command -v " + name + " 2>/dev/null", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // A name with a slash is a path and may still be accepted here if it is executable, though the
    // shell printed nothing.
    if (out.empty() && name.find('/') != std::string::npos && access(name.c_str(), X_OK) == 0)
        out = name;
    if (out.empty())
        throw std::runtime_error("test peer program missing: " + name +
                                 " (scripts/test installs it)");
    return out;
}

int threads_named(const std::string& prefix) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");  // gone when the thread just ended
        std::string name;
        // The kernel cuts thread names to 15 characters, so a longer prefix matches none.
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

}  // namespace testsupport
