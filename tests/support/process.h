#pragma once
// Starting and stopping the real peers that tests talk to.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// A child process, stopped (SIGTERM, then SIGKILL) by process id on destruction.
class Process {
public:
    Process() = default;
    // argv[0] is looked up on PATH. stdout/stderr go to log_path when given.
    explicit Process(const std::vector<std::string>& argv, const std::string& log_path = {},
                     bool new_process_group = true);
    ~Process();
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Stops the process and its group; waits for it.
    void stop();
    void signal(int sig);  // to the whole group

private:
    pid_t pid_ = -1;
    bool group_ = true;
};

// A TCP port on 127.0.0.1 that nobody listens on right now.
int free_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs a shell command, returns its exit status and fills out with stdout.
int run_command(const std::string& cmd, std::string* out = nullptr);
// The per-test scratch folder root ($TMPDIR or /tmp).
std::string temp_root();
// Fails the calling test (not skips) when a program the fixtures need is missing.
std::string require_program(const std::string& name);
// Threads of this process whose name (/proc/self/task/*/comm) starts with prefix.
int threads_named(const std::string& prefix);

}  // namespace testsupport
