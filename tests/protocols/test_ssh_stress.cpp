// One connection, many users at once: a shell reader and writer, several
// command executions, SFTP listings and link checks, for several seconds.
// Also built under ThreadSanitizer (scripts/lib/extra-checks.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs all the users in threads against one connection until a shared deadline, while the main
// thread only waits. The threads record results in atomic counters, and the expectations run on
// the main thread once every thread is joined. The reader ends last: it needs the final marker
// number, so stop is set only after the writer and workers are joined.
TEST(SshStress, ReaderExecsListingsAndChecksShareOneConnection) {
    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    auto conn = SshConnection::connect(testsupport::key_options(sshd));
    conn->set_keepalive(1);
    auto shell = conn->open_shell();
    auto sftp = conn->open_sftp();

    const auto end = Clock::now() + 8s;
    std::atomic<bool> stop{false};
    std::atomic<int> markers_sent{0}, execs_ok{0}, listings_ok{0}, checks_ok{0};
    std::atomic<int> failures{0};
    std::string shell_output;  // reader thread only until joined

    std::thread reader([&] {
        while (!stop) {
            // Only a missing value is a failure. A chunk holding an empty string goes round again,
            // so the loop gets back to checking stop.
            auto chunk = shell->read(4096, 100);
            if (!chunk) {
                ++failures;
                return;
            }
            shell_output += *chunk;
        }
        // Drain what is still on its way.
        const auto drain_end = Clock::now() + 3s;
        // The writer has been joined by now, so markers_sent is final. If it is 50, the drain ends
        // once "M50-7" has arrived, or after 3 s.
        while (Clock::now() < drain_end &&
               shell_output.find("M" + std::to_string(markers_sent.load()) + "-7") ==
                   std::string::npos) {
            auto chunk = shell->read(4096, 100);
            if (!chunk) break;
            shell_output += *chunk;
        }
    });
    std::thread writer([&] {
        for (int i = 1; Clock::now() < end; ++i) {
            try {
                // The shell computes the marker, so the echo of the line does not count.
                shell->write_line("echo M" + std::to_string(i) + "-$((3+4))");
                // Reached only when the write did not throw. If marker 5 fails and 6 succeeds,
                // this holds 6 while at most 5 markers can be seen.
                markers_sent = i;
            } catch (const SshError&) {
                ++failures;
            }
            std::this_thread::sleep_for(150ms);
        }
    });
    std::vector<std::thread> workers;
    // w is copied because the loop variable changes while the threads run; what they capture by
    // reference outlives them through the joins below.
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; Clock::now() < end; ++i) {
                try {
                    // The text is unique per worker and round, so output delivered to the wrong
                    // caller fails the comparison: worker 2 in round 5 accepts only "e2-5\n".
                    auto r = conn->exec("echo e" + std::to_string(w) + "-" + std::to_string(i), 10);
                    if (r.exit_status == 0 &&
                        r.out == "e" + std::to_string(w) + "-" + std::to_string(i) + "\n")
                        ++execs_ok;
                    else
                        ++failures;
                } catch (const SshError&) {
                    ++failures;
                }
            }
        });
    for (int w = 0; w < 2; ++w)
        workers.emplace_back([&] {
            while (Clock::now() < end) {
                try {
                    // An empty listing counts neither as a success nor as a failure.
                    if (!sftp->list_dir("/usr/bin").empty()) ++listings_ok;
                } catch (const SshError&) {
                    ++failures;
                }
            }
        });
    workers.emplace_back([&] {
        while (Clock::now() < end) {
            if (conn->check_link())
                ++checks_ok;
            else
                ++failures;
            // This pause allows about 40 checks in 8 s, against the more than 20 expected below.
            std::this_thread::sleep_for(200ms);
        }
    });
    writer.join();
    for (auto& t : workers) t.join();
    stop = true;
    reader.join();

    int markers_seen = 0;
    // The "M" and "-7" around the number keep marker 1 from matching inside "M11-7".
    for (int i = 1; i <= markers_sent; ++i)
        if (shell_output.find("M" + std::to_string(i) + "-7") != std::string::npos) ++markers_seen;
    std::printf("markers %d/%d, execs %d, listings %d, checks %d, failures %d\n", markers_seen,
                markers_sent.load(), execs_ok.load(), listings_ok.load(), checks_ok.load(),
                failures.load());
    EXPECT_EQ(failures, 0);
    EXPECT_GT(markers_sent, 20);
    EXPECT_EQ(markers_seen, markers_sent);
    EXPECT_GT(execs_ok, 20);
    EXPECT_GT(listings_ok, 10);
    EXPECT_GT(checks_ok, 20);
    EXPECT_TRUE(conn->check_link());
}
