// Tunnels: one local forward moving 1 GiB beside OpenSSH's `ssh -N -L` on the
// same sshd and key, then 100 connections at once through one forward (memory
// above idle, the longest states() call a UI would make meanwhile), then 100
// connections whose readers take about 1 MB/s each (memory above idle).
// Usage: bench_ssh_tunnels [MiB per single transfer, default 1024] [rounds, default 5] [single]
// ("single": only the one-forward part, e.g. to profile it)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "bench_tcp.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_tunnels.h"
#include "support/process.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace {

using bench_tcp::drain;
using bench_tcp::rss_kib;
using bench_tcp::Source;

// Measures one forward in three stages: whole transfers taking turns with two ssh processes, 100
// readers at full speed, then 100 slow readers. One Source feeds them all, and its size per
// connection is changed only between stages, when no client is running. In the last two stages a
// sampler thread polls memory and states() until main has joined the clients, sets a flag and
// joins the sampler; only then are the peaks printed. The "single" argument ends the run after the
// first stage, and a standard exception gives exit code 1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 1024;
    const size_t bytes = mib * 1024 * 1024;
    // At least one round runs, so each list of rates has an entry for the medians and ratios.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const bool single_only = argc > 3 && std::string(argv[3]) == "single";
    try {
        testsupport::TempHome home;
        testsupport::SshdFixture sshd;
        const auto known_hosts = home.path() / ".ssh" / "known_hosts";
        sshd.trust_host_key(known_hosts);
        Source source(bytes);

        SshConnectOptions o = testsupport::key_options(sshd);
        o.allow_host_key_prompt = false;
        auto conn = SshConnection::connect(o);
        SshTunnels tunnels;
        tunnels.attach(conn);
        TunnelPlan plan;
        plan.target_host = "127.0.0.1";
        plan.target_port = source.port();
        // The plan sets no listening port, so the bound one is looked up in states() by the id
        // returned here.
        const int id = tunnels.add(plan);
        int ours_port = 0;
        for (auto& s : tunnels.states())
            if (s.id == id) ours_port = s.bound_port;

        // OpenSSH's client with its default cipher, and with the cipher ours prefers.
        auto start_ssh = [&](const std::string& cipher, int lport) {
            // -N runs no remote command, and /dev/null as config keeps the user's settings out.
            // ExitOnForwardFailure makes ssh quit if it cannot listen on lport, instead of staying
            // up without the forward.
            std::vector<std::string> cmd = {
                "ssh",
                "-N",
                "-F",
                "/dev/null",
                "-o",
                "BatchMode=yes",
                "-o",
                "StrictHostKeyChecking=yes",
                "-o",
                "UserKnownHostsFile=" + known_hosts.string(),
                "-o",
                "IdentitiesOnly=yes",
                "-o",
                "ExitOnForwardFailure=yes",
                "-i",
                sshd.key_path().string(),
                "-p",
                std::to_string(sshd.port()),
                "-L",
                "127.0.0.1:" + std::to_string(lport) + ":127.0.0.1:" + std::to_string(source.port())};
            // An empty cipher adds no -c, which leaves the choice to ssh's own negotiation.
            if (!cipher.empty()) {
                cmd.push_back("-c");
                cmd.push_back(cipher);
            }
            cmd.push_back(sshd.user() + "@127.0.0.1");
            testsupport::Process p(cmd);
            // ssh still has to log in before it listens. Without this wait the first drain could
            // find no listener, or the login could slip into the timing.
            testsupport::wait_for_port(lport);
            return p;
        };
        const int ssh_port = testsupport::free_port();
        testsupport::Process ssh_default = start_ssh("", ssh_port);
        const int ssh_gcm_port = testsupport::free_port();
        testsupport::Process ssh_gcm = start_ssh("aes128-gcm@openssh.com", ssh_gcm_port);

        std::vector<double> ours, theirs, theirs_gcm;
        bool complete = true;
        // Decimal megabytes: 1024 MiB is about 1073.7 MB.
        const double mb = bytes / 1e6;
        // The three forwards take turns within each round, so a slow drift in machine load falls
        // on all of them.
        for (int round = 0; round < rounds; ++round) {
            auto t = Clock::now();
            complete = complete && drain(ours_port) == bytes;
            ours.push_back(mb / seconds_since(t));
            t = Clock::now();
            complete = complete && drain(ssh_port) == bytes;
            theirs.push_back(mb / seconds_since(t));
            t = Clock::now();
            complete = complete && drain(ssh_gcm_port) == bytes;
            theirs_gcm.push_back(mb / seconds_since(t));
        }
        std::printf("one local forward, %zu MiB, median of %d rounds (all bytes arrived: %s)\n",
                    mib, rounds, complete ? "yes" : "NO");
        auto list = [](const std::vector<double>& v) {
            std::string out;
            // The cast drops the fraction, so 812.9 appears as 812. Each value brings its own
            // leading space, which is why the format string has none before the lists.
            for (double x : v) out += " " + std::to_string(static_cast<int>(x));
            return out;
        };
        std::printf("  tunnels (aes128-gcm)        %8.1f MB/s\n", median(ours));
        std::printf("  ssh -N -L (its default)     %8.1f MB/s   ratio %.2f\n", median(theirs),
                    median(ours) / median(theirs));
        std::printf("  ssh -N -L -c aes128-gcm     %8.1f MB/s   ratio %.2f\n", median(theirs_gcm),
                    median(ours) / median(theirs_gcm));
        std::printf("  rounds (MB/s): tunnels%s; ssh%s; ssh aes128-gcm%s\n", list(ours).c_str(),
                    list(theirs).c_str(), list(theirs_gcm).c_str());
        // Both ssh clients end here so that they do not run beside the later stages.
        ssh_default.stop();
        ssh_gcm.stop();
        if (single_only) {
            tunnels.close();
            return 0;
        }

        // 100 at once, 16 MiB each.
        constexpr int CLIENTS = 100;
        constexpr size_t EACH = 16 * 1024 * 1024;
        // Replaces the large single-transfer size. The 100 connections together now carry 1600
        // MiB, about 1677.7 MB.
        source.set_bytes(EACH);
        // Taken after the single transfers, so memory the process still holds from them counts as
        // idle and not as growth.
        const long idle = rss_kib();
        // Starting at the idle value keeps the printed difference from going below zero.
        std::atomic<long> peak{idle};
        std::atomic<bool> done{false};
        std::atomic<size_t> moved{0};
        // This and the two peaks below are plain variables: only the sampler touches them while it
        // runs, and main reads them after joining it.
        double worst_states_ms = 0;
        int peak_open = 0;
        std::uint64_t peak_buffered = 0;
        std::thread sampler([&] {
            while (!done) {
                // Loading and storing separately is enough because the sampler is the only thread
                // that writes peak.
                peak = std::max(peak.load(), rss_kib());
                const auto t = Clock::now();
                auto st = tunnels.states();
                worst_states_ms = std::max(worst_states_ms, seconds_since(t) * 1000);
                for (auto& s : st)
                    if (s.id == id) {
                        peak_open = std::max(peak_open, s.open_connections);
                        peak_buffered = std::max(peak_buffered, s.buffered_bytes);
                    }
                // Samples are at least 5 ms apart, so a shorter spike in memory or open
                // connections can go unseen.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto t = Clock::now();
        std::vector<std::thread> clients;
        // Clients add their byte counts to one atomic total, which is compared with CLIENTS * EACH
        // after the joins.
        for (int i = 0; i < CLIENTS; ++i) clients.emplace_back([&] { moved += drain(ours_port); });
        for (auto& c : clients) c.join();
        const double secs = seconds_since(t);
        // Set after the clients are joined and the time is taken, so sampling covers the whole
        // burst and the sampler's last pause is not timed.
        done = true;
        sampler.join();
        std::printf("%d connections at once through one forward, %zu MiB each\n", CLIENTS,
                    EACH >> 20);
        std::printf("  all bytes arrived           %s (%.1f MB in %.2f s, %.1f MB/s)\n",
                    moved == CLIENTS * EACH ? "yes" : "NO", moved / 1e6, secs, moved / 1e6 / secs);
        std::printf("  peak open connections       %d\n", peak_open);
        // The samples are in KiB, so dividing by 1024 gives MiB.
        std::printf("  memory above idle (RSS)     %.1f MiB (idle %.1f MiB)\n",
                    (peak - idle) / 1024.0, idle / 1024.0);
        std::printf("  peak buffered in forward    %.1f MiB\n", peak_buffered / 1048576.0);
        std::printf("  longest states() call       %.2f ms\n", worst_states_ms);

        // 100 at once again, each reader taking 16 KiB every 16 ms for 5 s
        // while the source could send at full speed.
        source.set_bytes(size_t{1} << 30);
        // A new baseline, because memory kept from the burst would otherwise be counted against
        // the slow readers.
        const long idle_slow = rss_kib();
        std::atomic<long> peak_slow{idle_slow};
        std::atomic<bool> slow_done{false};
        std::uint64_t peak_slow_buffered = 0;
        std::atomic<size_t> slow_read{0};
        std::thread slow_sampler([&] {
            while (!slow_done) {
                peak_slow = std::max(peak_slow.load(), rss_kib());
                for (auto& s : tunnels.states())
                    if (s.id == id) peak_slow_buffered = std::max(peak_slow_buffered, s.buffered_bytes);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<std::thread> slow;
        for (int i = 0; i < CLIENTS; ++i)
            slow.emplace_back([&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(ours_port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    char buf[16384];
                    const auto end = Clock::now() + std::chrono::seconds(5);
                    while (Clock::now() < end) {
                        // Does not block: with nothing waiting it returns -1, and the loop sleeps
                        // and tries again, so a stalled forward cannot hold a reader past its 5 s.
                        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                        if (n > 0) slow_read += static_cast<size_t>(n);
                        // 0 means the other side closed the stream, so there is nothing left to
                        // wait for.
                        if (n == 0) break;
                        // Sets the pace: at most 16384 bytes per 16 ms is 1.024 MB/s, so 100
                        // readers take no more than about 512 MB in 5 s.
                        std::this_thread::sleep_for(std::chrono::milliseconds(16));
                    }
                }
                ::close(fd);
            });
        for (auto& c : slow) c.join();
        // The same order as in the burst: join the readers, set the flag, join the sampler, then
        // read its plain counter.
        slow_done = true;
        slow_sampler.join();
        std::printf("%d slow readers at once through one forward, ~1 MB/s each for 5 s\n", CLIENTS);
        std::printf("  read by the clients          %.1f MB\n", slow_read / 1e6);
        std::printf("  memory above idle (RSS)     %.1f MiB (idle %.1f MiB)\n",
                    (peak_slow - idle_slow) / 1024.0, idle_slow / 1024.0);
        std::printf("  peak buffered in forward    %.1f MiB (here and in libssh)\n",
                    peak_slow_buffered / 1048576.0);
        tunnels.close();
    } catch (const std::exception& e) {
        std::printf("bench_ssh_tunnels: %s\n", e.what());
        return 1;
    }
    return 0;
}
