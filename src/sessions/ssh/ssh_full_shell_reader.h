#pragma once
// Reads one full-terminal shell as fast as its terminal parses: a loop of its
// own (the one long-lived loop of a full SSH shell) that takes what the shell
// holds, up to 64 KiB at a time, and hands it to the terminal's feed. While
// the terminal's backlog is full it stops reading, so the output waits on the
// server (the channel's window shuts) and memory stays bounded. It never
// holds the session or any widget.
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "sessions/full_terminal_adapter.h"

class SshShell;

namespace ssh_full_shell_reader {

struct Reader {
    std::shared_ptr<SshShell> shell;
    FullTerminalFeed feed;
    // Set by its owner: the reader ends within 0.1 s.
    std::shared_ptr<const std::atomic<bool>> stop;
    // While set, output waits in the channel (idle mode).
    std::shared_ptr<const std::atomic<bool>> paused;
    // Runs on the UI thread once the shell has ended (not after stop).
    std::function<void()> on_end;
    // Optional, on the reader's thread: every read as it went to the feed
    // (the session log). It must not wait.
    std::function<void(std::string_view)> tap;
};

void start(Reader reader);

}  // namespace ssh_full_shell_reader
