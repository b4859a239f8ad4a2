// Figures against the hostile peers (tests/support/hostile_peer.py): how long
// a Telnet write and close wait while the peer floods option negotiation and
// never reads, the longest read call, and what an FTP listing whose line
// never ends costs in time and memory. Prints figures; never fails.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bench_clock.h"
#include "protocols/ftp/ftp_client.h"
#include "protocols/telnet/telnet_client.h"
#include "support/hostile_peer_fixture.h"

namespace {

constexpr double kGiveUpS = 30;

// Seconds fn took, or -1 when it had not returned after kGiveUpS (it is left
// running: the process ends with _exit).
double timed(std::function<void()> fn) {
    auto task = std::make_shared<std::packaged_task<void()>>([fn] {
        try {
            fn();
        } catch (const std::exception&) {
        }
    });
    auto done = task->get_future();
    auto t0 = Clock::now();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(std::chrono::duration<double>(kGiveUpS)) != std::future_status::ready)
        return -1;
    return seconds_since(t0);
}

void print_wait(const char* what, double s) {
    if (s < 0)
        std::printf("  %s: not done after %.0f s\n", what, kGiveUpS);
    else
        std::printf("  %s: %.3f s\n", what, s);
}

void telnet_flood() {
    testsupport::HostilePeerFixture peer({"telnet-flood"});
    auto c = std::make_shared<telnet::TelnetClient>();
    c->open("127.0.0.1", peer.port(), 5);
    const size_t rss0 = testsupport::resident_bytes();
    std::atomic<bool> stop{false};
    std::atomic<double> longest{0};
    std::atomic<bool> ended{false};
    std::atomic<double> ended_after{0};
    auto reason = std::make_shared<std::string>();
    const auto opened = Clock::now();
    // The session's reader: one round every 100 ms.
    std::thread([c, &stop, &longest, &ended, &ended_after, reason, opened] {
        while (!stop) {
            auto t0 = Clock::now();
            try {
                auto r = c->read_very_eager();
                if (r.end_of_stream) {
                    *reason = r.end_reason;
                    ended_after = seconds_since(opened);
                    ended = true;
                }
            } catch (const std::exception&) {
            }
            longest = std::max(longest.load(), seconds_since(t0));
            if (ended) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("telnet, peer floods DO/WILL and never reads:\n");
    bool open_at_write = c->is_open();
    print_wait("write of one line after 0.2 s of flood", timed([c] { c->write("typed line\n"); }));
    std::printf("  (the connection was %s at the write)\n", open_at_write ? "open" : "closed");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    print_wait("close", timed([c] { c->close(); }));
    stop = true;
    std::printf("  longest read call so far: %.3f s\n", longest.load());
    if (ended)
        std::printf("  the client ended the connection after %.2f s: \"%s\"\n", ended_after.load(),
                    reason->c_str());
    else
        std::printf("  the connection had not ended\n");
    if (peer.wait_for_log("client-closed", std::chrono::seconds(2)))
        std::printf("  the peer sent %.1f MB before it saw the close\n",
                    double(peer.logged_number("sent=")) / 1e6);
    std::printf("  resident memory grew by %.1f MB\n",
                (double(testsupport::resident_bytes()) - double(rss0)) / 1e6);
}

void ftp_endless_line() {
    testsupport::HostilePeerFixture peer({"ftp-list", "--listing", "endless-line"});
    ftp::FtpOptions o;
    o.host = "127.0.0.1";
    o.port = peer.port();
    o.user = "anyone";
    o.secure = false;
    auto c = std::make_shared<ftp::FtpClient>(o);
    c->connect();
    const size_t rss0 = testsupport::resident_bytes();
    size_t lines = 0;
    std::string error;
    std::printf("ftp, LIST line without a line end:\n");
    const double s = timed([&] {
        try {
            c->list("/", [&](const std::string&) { ++lines; });
        } catch (const std::exception& e) {
            error = e.what();
            throw;
        }
    });
    print_wait("listing", s);
    const size_t rss1 = testsupport::resident_bytes();
    if (s < 0) c->quit();  // aborts the listing
    peer.wait_for_log("data-closed", std::chrono::seconds(10));
    std::printf("  lines handed over: %zu; error: %s\n", lines, error.c_str());
    std::printf("  peer sent %.1f MB; resident memory grew by %.1f MB\n",
                double(peer.logged_number("sent=")) / 1e6, (double(rss1) - double(rss0)) / 1e6);
}

}  // namespace

int main() {
    telnet_flood();
    ftp_endless_line();
    std::fflush(stdout);
    _exit(0);  // a call still waiting on a hostile peer must not hold the exit
}
