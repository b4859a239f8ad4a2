#include "sessions/ssh/ssh_shell_readers.h"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/worker_pool.h"
#include "core/terminal_text.h"
#include "protocols/ssh/ssh_shell.h"

namespace ssh_shell_readers {
namespace {

constexpr auto ROUND = std::chrono::milliseconds(100);
constexpr size_t CHUNK = 4096;

struct Slot {
    Reader reader;
    bool socket_has_input = true;  // what this round's poll saw
};

struct Hub {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Reader> incoming;  // guarded by mutex
    std::atomic<std::size_t> running{0};
    bool started = false;          // guarded by mutex

    void loop() {
        std::vector<Slot> readers;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                // Nothing to read: sleep until a reader comes.
                wake.wait(lock, [&] { return !readers.empty() || !incoming.empty(); });
                for (Reader& r : incoming) readers.push_back(Slot{std::move(r)});
                incoming.clear();
            }
            const auto round_end = std::chrono::steady_clock::now() + ROUND;
            // One poll for every shell's socket: most shells have nothing
            // each round, and a look at them then costs no system call.
            fds.resize(readers.size());
            for (size_t i = 0; i < readers.size(); ++i)
                fds[i] = pollfd{readers[i].reader.shell->socket_fd(), POLLIN, 0};
            const bool polled = ::poll(fds.data(), fds.size(), 0) >= 0;
            for (size_t i = 0; i < readers.size(); ++i)
                readers[i].socket_has_input = !polled || fds[i].fd < 0 || fds[i].revents != 0;
            std::erase_if(readers, [](Slot& s) { return !serve(s.reader, s.socket_has_input); });
            running = readers.size();
            std::this_thread::sleep_until(round_end);
        }
    }

    // One look at one shell; false when the reader has ended.
    static bool serve(Reader& r, bool socket_has_input) {
        if (r.stop && r.stop->load()) return false;
        if (r.paused && r.paused->load()) return true;
        std::optional<std::string> data;
        try {
            bool busy = false;
            data = r.shell->read_now(CHUNK, &busy, socket_has_input);
        } catch (const std::exception&) {
            return false;
        }
        // The channel ended: a dead link is the link check's to find.
        if (!data) return false;
        if (data->empty()) return true;
        std::string text = terminal_text::decode(*data, TextCoding::Utf8);
        if (!text.empty() && r.deliver) r.deliver(std::move(text));
        return true;
    }
};

Hub& hub() {
    static Hub* h = new Hub;  // never destroyed: the process ends without joining it
    return *h;
}

}  // namespace

void add(Reader reader) {
    Hub& h = hub();
    bool start = false;
    {
        std::lock_guard lock(h.mutex);
        h.incoming.push_back(std::move(reader));
        start = !h.started;
        h.started = true;
    }
    h.wake.notify_one();
    if (start)
        start_long_lived_loop([&h] {
            name_this_thread("ssh-shells");
            h.loop();
        });
}

std::size_t count() {
    return hub().running.load();
}

}  // namespace ssh_shell_readers
