// Through one jump host, side by side with OpenSSH on the same keys and the
// same servers: connect time (beside `ssh -J bastion target true`), SFTP of a
// large file both ways (beside `sftp -J`), and many targets set up behind one
// bastion (beside as many direct connections). The servers run in network
// namespaces that the benchmark makes: the target is reachable only from the
// bastion.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_hop_pool.h"
#include "support/net_namespaces.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace {

// Times each scenario in turn from main and prints its figures: connects, one SFTP file, then a
// burst of simultaneous sessions. The options for the target carry the bastion's own options in
// their via list, so jump and direct connections share the same settings. Order matters: host keys
// are stored before the first login because prompting is off, and the connect rounds depend on
// whether the shared hop pool is empty or held open. Samples are milliseconds and pass through
// median and report. A standard exception ends the run with a printed message, and the exit code
// is still 0.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's samples in round order. With an even count it picks
// the upper of the two middle values: {1, 2, 3, 4} gives index 4 / 2 = 2, so 3. An empty list
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// An empty list prints nothing, which also keeps the min and max iterators below from being
// dereferenced at end(). That happens with 0 rounds, or when the first ssh run fails.
void report(const char* what, const std::vector<double>& v) {
    if (v.empty()) return;
    std::printf("%-44s n=%zu  median %7.1f ms  min %7.1f ms  max %7.1f ms\n", what, v.size(),
                median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
}

// The options hold only the address of ns, so the namespace has to outlive them. In main, net is
// declared before both fixtures and is therefore destroyed after them.
testsupport::SshdFixture::Options in(const testsupport::NetNamespace& ns, const std::string& addr) {
    testsupport::SshdFixture::Options o;
    o.net = &ns;
    o.listen_address = addr;
    // Both limits sit above the default burst of 200 sessions, so logins that arrive together are
    // not turned away by the server. A fleet argument above 512 can reach them.
    o.limits.max_startups = 512;
    o.limits.max_sessions = 512;
    // sshd logs accepted logins at INFO, and the burst section counts bastion logins from its log.
    o.limits.log_level = "INFO";
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are positional, and atoi turns text that is not a number into 0. With 0 rounds the
    // connect samples stay empty, so their report lines and the ratio are left out.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const int mib = argc > 2 ? std::atoi(argv[2]) : 256;
    const int fleet = argc > 3 ? std::atoi(argv[3]) : 200;
    try {
        testsupport::JumpTopology net;
        testsupport::SshdFixture bastion(in(net.a(), net.a_address()));
        testsupport::SshdFixture target(in(net.b(), net.b_address()));
        testsupport::TempDir local("tovarin-bench-jump");
        const auto known_hosts = local.path() / "known_hosts";
        // Both keys go into one file that this client and OpenSSH share. Neither side may ask
        // about an unknown key here, so a missing entry would end the login.
        bastion.trust_host_key(known_hosts);
        target.trust_host_key(known_hosts);

        SshConnectOptions hop;
        hop.label = "bastion";
        hop.host = bastion.host();
        hop.port = bastion.port();
        hop.user = bastion.user();
        hop.method = SshAuthMethod::key;
        hop.key_path = bastion.key_path().string();
        hop.known_hosts = known_hosts;
        hop.allow_host_key_prompt = false;
        // Starts as a copy of the hop, so user, method, known_hosts and the prompt setting carry
        // over. The hop itself stays unchanged and serves later for the direct connections.
        SshConnectOptions o = hop;
        o.label = "target";
        o.host = target.host();
        o.port = target.port();
        o.key_path = target.key_path().string();
        o.via = {hop};

        // OpenSSH reads the same hosts, keys and known_hosts from a file of
        // its own; -J passes -F on to the jump host's ssh.
        const auto cfg = local.path() / "ssh_config";
        {
            // The enclosing block closes the stream, so the config is fully on disk before ssh
            // reads it.
            std::ofstream c(cfg);
            for (auto [name, s] : {std::pair{"bastion", &bastion}, std::pair{"target", &target}}) {
                // IdentitiesOnly keeps agent keys from being offered, and BatchMode makes ssh fail
                // instead of waiting at a prompt, which would count as connect time.
                c << "Host " << name << "\n  HostName " << s->host() << "\n  Port " << s->port()
                  << "\n  User " << s->user() << "\n  IdentityFile " << s->key_path().string()
                  << "\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking yes\n"
                  << "  UserKnownHostsFile " << known_hosts.string() << "\n";
            }
        }
        const std::string ssh = "ssh -F " + cfg.string() + " -J bastion target true";

        // Connect: a whole login to the bastion and then the target, each round.
        std::vector<double> ours, ours_exec, shared, openssh;
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            auto conn = SshConnection::connect(o);
            ours.push_back(ms_since(t));
            conn->exec("true");
            // Measured from the same start as the connect sample, so it covers login plus command,
            // the same work as the ssh command line.
            ours_exec.push_back(ms_since(t));
            conn.reset();
            // The hop closes on its own thread; wait until it has, so the next
            // round logs in to the bastion again.
            const auto end = Clock::now() + std::chrono::seconds(5);
            // The wait gives up after 5 s, so a hop that stays alive cannot hang the benchmark.
            while (SshHopPool::shared().live_hops() > 0 && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<double> execs;
        {
            auto keep = SshConnection::connect(o);  // holds the bastion open
            for (int i = 0; i < rounds; ++i) {
                auto t = Clock::now();
                auto conn = SshConnection::connect(o);
                // The sample is taken before conn leaves scope, so closing the connection is not
                // part of it.
                shared.push_back(ms_since(t));
            }
            for (int i = 0; i < rounds; ++i) {
                auto t = Clock::now();
                keep->exec("true");
                execs.push_back(ms_since(t));
            }
        }
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            if (testsupport::run_command(ssh + " 2>/dev/null") != 0) {
                std::printf("ssh -J failed: %s\n", ssh.c_str());
                break;
            }
            // Reached only after exit status 0. The first failure leaves the loop, and the samples
            // gathered so far are still reported.
            openssh.push_back(ms_since(t));
        }
        std::printf("== connect through one jump host ==\n");
        report("connect (bastion login + target login)", ours);
        report("connect + exec(\"true\")", ours_exec);
        report("connect with the bastion already open", shared);
        report("exec(\"true\") on an open connection", execs);
        report("ssh -J bastion target true", openssh);
        // The guard avoids dividing by the 0 that median returns for an empty list. Medians of 120
        // ms here and 240 ms for ssh print 0.50, so below 1 means this client was quicker.
        if (!openssh.empty())
            std::printf("ratio connect+exec / ssh -J: %.2f   connect / ssh -J: %.2f\n",
                        median(ours_exec) / median(openssh), median(ours) / median(openssh));

        // SFTP of one large file, both ways.
        const auto src = local.path() / "big.bin";
        {
            std::ofstream out(src, std::ios::binary);
            std::vector<char> block(1 << 20);
            // Spreads the index over the byte values: i = 1 gives 2654435761 >> 13 = 324027, whose
            // low byte is 187.
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
            for (int i = 0; i < mib; ++i) {
                // Makes neighbouring blocks differ in their first byte; the value repeats after
                // 256 blocks.
                block[0] = static_cast<char>(i);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        // Converts MiB to decimal megabytes: 256 MiB is about 268.4 MB.
        const double mb = static_cast<double>(mib) * (1 << 20) / 1e6;
        const std::string remote = (target.user_dir() / "big.bin").string();
        double up = 0, down = 0;
        {
            auto conn = SshConnection::connect(o);
            auto sftp = conn->open_sftp();
            // The clock starts once the login is done and the channel is open, so neither counts
            // in the client's rate.
            auto t = Clock::now();
            sftp->upload(src, remote);
            up = mb / (ms_since(t) / 1000.0);
            t = Clock::now();
            sftp->download(remote, local.path() / "back.bin");
            down = mb / (ms_since(t) / 1000.0);
            sftp->remove(remote);
        }
        const auto put = local.path() / "put.batch";
        const auto get = local.path() / "get.batch";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the batch file before sftp opens it.
        std::ofstream(put) << "put " << src.string() << " " << remote << "\n";
        std::ofstream(get) << "get " << remote << " " << (local.path() / "back2.bin").string() << "\n";
        const std::string sftp = "sftp -q -F " + cfg.string() + " -J bastion -b ";
        auto t = Clock::now();
        const int rc1 = testsupport::run_command(sftp + put.string() + " target >/dev/null 2>&1");
        const double os_up = mb / (ms_since(t) / 1000.0);
        t = Clock::now();
        const int rc2 = testsupport::run_command(sftp + get.string() + " target >/dev/null 2>&1");
        const double os_down = mb / (ms_since(t) / 1000.0);
        std::printf("== SFTP %d MiB through one jump host ==\n", mib);
        std::printf("upload   %8.1f MB/s   sftp -J put %8.1f MB/s (incl. its logins)\n", up, os_up);
        std::printf("download %8.1f MB/s   sftp -J get %8.1f MB/s (incl. its logins)\n", down, os_down);
        if (rc1 == 0 && rc2 == 0)
            std::printf("ratio upload %.2f  download %.2f (client / sftp -J)\n", up / os_up,
                        down / os_down);
        else
            std::printf("OpenSSH sftp -J failed (%d, %d)\n", rc1, rc2);

        // Many targets behind one bastion, started at once, beside as many
        // direct connections to the bastion.
        auto burst = [&](const SshConnectOptions& opts, int n, int* failed) {
            // Sized up front, so each thread writes its own slot without a lock and the vector
            // never moves. Finished connections stay open here until the whole burst returns.
            std::vector<std::shared_ptr<SshConnection>> conns(static_cast<size_t>(n));
            std::vector<std::thread> threads;
            std::atomic<int> bad{0};
            auto start = Clock::now();
            for (int i = 0; i < n; ++i)
                threads.emplace_back([&, i] {
                    try {
                        conns[static_cast<size_t>(i)] = SshConnection::connect(opts);
                    } catch (const std::exception&) {
                        // An exception leaving a thread function would terminate the process, so a
                        // failed login is counted instead.
                        ++bad;
                    }
                });
            for (auto& th : threads) th.join();
            // Read after the last join but before conns is destroyed: the time covers the slowest
            // login and no teardown.
            const double ms = ms_since(start);
            *failed = bad;
            return ms;
        };
        // Earlier sections logged in to the bastion too, so only the difference belongs to this
        // burst: 40 before and 41 after means one login. The second reading has to come before the
        // direct burst, which logs in to the same server.
        const int logins_before = bastion.accepted_logins();
        int failed_jump = 0, failed_direct = 0;
        const double jump_ms = burst(o, fleet, &failed_jump);
        const int bastion_logins = bastion.accepted_logins() - logins_before;
        const double direct_ms = burst(hop, fleet, &failed_direct);
        std::printf("== %d sessions at once ==\n", fleet);
        std::printf("behind one bastion %8.1f ms (%d failed, %d bastion login(s) in its log)\n",
                    jump_ms, failed_jump, bastion_logins);
        std::printf("direct             %8.1f ms (%d failed)\n", direct_ms, failed_direct);
        std::printf("ratio jump / direct: %.2f\n", jump_ms / direct_ms);
    } catch (const std::exception& e) {
        std::printf("benchmark could not run: %s\n", e.what());
    }
    return 0;
}
