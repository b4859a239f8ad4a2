// Time from nothing to an authenticated connection (key login) against the
// test sshd, beside OpenSSH's own client doing the same and running `true`.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "support/process.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "bench_clock.h"

namespace {

// Goes through a floating-point duration, so fractions of a millisecond are kept.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Sorting the copy puts the minimum in front and the maximum at the back. The list must not be
// empty, since front, back and the middle element are read unchecked.
void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-34s n=%zu  median %.1f ms  mean %.1f ms  min %.1f ms  max %.1f ms\n", what,
                v.size(), v[v.size() / 2], sum / v.size(), v.front(), v.back());
}

// Picks the same element as report does, so the ratios at the end match the printed medians. It
// needs at least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    try {
        testsupport::TempHome home;
        testsupport::SshdFixture sshd;
        const auto known_hosts = home.path() / ".ssh" / "known_hosts";
        sshd.trust_host_key(known_hosts);

        SshConnectOptions o = testsupport::key_options(sshd);
        o.allow_host_key_prompt = false;

        // accepted: the channel opened and the command accepted (the steps
        // that wait for the socket between non-blocking tries).
        std::vector<double> ours, ours_exec, ours_accepted, openssh;
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            auto conn = SshConnection::connect(o);
            // t is not reset after this reading, so the next one covers connect and exec together:
            // 30 ms for connect and 5 ms for exec are stored as 30 and 35. The disconnect comes
            // after both and is not counted.
            ours.push_back(ms_since(t));
            const auto r = conn->exec("true");
            ours_exec.push_back(ms_since(t));
            ours_accepted.push_back(r.accepted_ms);
            conn->disconnect();
        }
        const std::string ssh_cmd =
            "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes "
            "-o UserKnownHostsFile=" +
            known_hosts.string() + " -o IdentitiesOnly=yes -i " + sshd.key_path().string() +
            " -p " + std::to_string(sshd.port()) + " " + sshd.user() + "@127.0.0.1 true";
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            // The time includes starting the ssh process. A failure ends the loop without storing
            // its time; if it is the first run, the list stays empty and the comparison is left
            // out below.
            if (testsupport::run_command(ssh_cmd + " 2>/dev/null") != 0) {
                std::printf("ssh failed: %s\n", ssh_cmd.c_str());
                break;
            }
            openssh.push_back(ms_since(t));
        }
        {
            // Command round trips on one open connection.
            auto conn = SshConnection::connect(o);
            std::vector<double> execs, accepted;
            for (int i = 0; i < rounds; ++i) {
                auto t = Clock::now();
                const auto r = conn->exec("true");
                execs.push_back(ms_since(t));
                accepted.push_back(r.accepted_ms);
            }
            report("exec(\"true\") on an open connection", execs);
            report("  of which open + accepted", accepted);
        }
        {
            // SFTP opens while a shell on the same connection prints and its
            // reader takes the socket's data under the lock.
            auto conn = SshConnection::connect(o);
            auto shell = conn->open_shell("dumb", 80, 24);
            // Echo is turned off first, then the endless loop prints a short line every few
            // milliseconds, which keeps the reader busy during the opens.
            shell->write_line("stty -echo; while :; do echo tick; sleep 0.003; done");
            std::atomic<bool> stop{false};
            // Uses shell and stop by reference, so it has to be joined before they leave the
            // scope. It ends when stop is set or a read reports no more.
            std::thread reader([&] {
                while (!stop && shell->read(4096, 5)) {
                }
            });
            std::vector<double> opens;
            for (int i = 0; i < rounds * 3; ++i) {
                auto t = Clock::now();
                auto sftp = conn->open_sftp();
                // Only the open is measured; the channel is closed afterwards, so that channels do
                // not pile up on the connection.
                opens.push_back(ms_since(t));
                sftp->close();
            }
            stop = true;
            reader.join();
            report("open_sftp beside a printing shell", opens);
            std::sort(opens.begin(), opens.end());
            // report sorted its own copy, hence the sort here. With 20 rounds there are 60 opens,
            // and index 54 is the 55th smallest.
            std::printf("  p90 %.1f ms\n", opens[opens.size() * 9 / 10]);
        }
        report("SshConnection::connect (key)", ours);
        report("connect + exec(\"true\")", ours_exec);
        report("  exec's open + accepted", ours_accepted);
        if (!openssh.empty()) {
            report("ssh -o BatchMode=yes ... true", openssh);
            // These are ratios of times, so below 1 means the client is faster: 30 ms against 60
            // ms gives 0.50.
            std::printf("ratio connect / ssh: %.2f   connect+exec / ssh: %.2f\n",
                        median(ours) / median(openssh), median(ours_exec) / median(openssh));
        }
    } catch (const std::exception& e) {
        std::printf("benchmark could not run: %s\n", e.what());
    }
    return 0;
}
