#include "sessions/ssh/ssh_full_shell_reader.h"

#include <chrono>
#include <thread>

#include "common/post_to_ui.h"
#include "common/worker_pool.h"
#include "protocols/ssh/ssh_shell.h"

namespace {
constexpr size_t READ_BYTES = 64 * 1024;
constexpr int WAIT_MS = 100;
}  // namespace

void ssh_full_shell_reader::start(Reader reader) {
    start_long_lived_loop([r = std::move(reader)]() mutable {
        name_this_thread("full-shell");
        auto stopped = [&] { return (r.stop && r.stop->load()) || r.feed.closed(); };
        bool ended = false;
        try {
            while (!stopped()) {
                if (r.paused && r.paused->load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_MS));
                    continue;
                }
                if (!r.feed.wait_for_room(WAIT_MS)) continue;
                std::optional<std::string> got = r.shell->read(READ_BYTES, WAIT_MS);
                if (!got) {
                    ended = true;
                    break;
                }
                if (got->empty()) continue;
                if (!r.feed.write(*got)) break;
                if (r.tap) r.tap(*got);
            }
        } catch (...) {
            ended = true;
        }
        if (ended && !(r.stop && r.stop->load()) && r.on_end) post_to_ui(std::move(r.on_end));
    });
}
