#pragma once
// One thread reads the shells of every SSH session, instead of a thread per
// session: every 0.1 s it takes what each shell holds, without waiting on any
// connection (a shell whose connection is busy is read at the next round), and
// hands it to its terminal on the UI thread. This is the one long-lived loop
// of the SSH sessions; it never keeps a session alive.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

class SshShell;

namespace ssh_shell_readers {

struct Reader {
    std::shared_ptr<SshShell> shell;
    // Set by its owner: the reader ends at the next round.
    std::shared_ptr<const std::atomic<bool>> stop;
    // While set, output waits in the channel (idle mode).
    std::shared_ptr<const std::atomic<bool>> paused;
    // Runs on the reading thread with what came (decoded text, never empty).
    // It must only queue the text, never wait.
    std::function<void(std::string)> deliver;
};

// Starts reading; the reader ends when stop is set, or when its shell ends.
void add(Reader reader);
// Readers running now (all sessions together), and threads serving them.
std::size_t count();

}  // namespace ssh_shell_readers
