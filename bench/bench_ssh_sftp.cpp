// SFTP throughput of the client (pipelined download, large-write upload)
// beside OpenSSH's own `sftp` on the same file and the same test sshd.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "support/process.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "bench_clock.h"

// Writes a file of pseudo-random data, moves it up and down through the client's SFTP channel,
// then has OpenSSH's sftp make the same two transfers and prints the rates. The client's remote
// copy is removed in between, so the later put creates the file anew. The client's clock runs only
// during a transfer, while each sftp figure spans a whole process with its login. A standard
// exception prints a message, and the exit code stays 0.
int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 128;
    // Decimal megabytes, so 128 MiB counts as about 134.2 MB.
    const double mb = mib * 1048576.0 / 1e6;
    try {
        testsupport::TempHome home;
        testsupport::TempDir local;
        testsupport::SshdFixture sshd;
        const auto known_hosts = home.path() / ".ssh" / "known_hosts";
        sshd.trust_host_key(known_hosts);

        const auto src = local.path() / "src.bin";
        {
            std::ofstream out(src, std::ios::binary);
            // The fixed seed produces the same bytes on every run, which keeps runs comparable.
            std::mt19937_64 rng(7);
            // 1 << 17 words of 8 bytes make 1 MiB, exactly the 1 << 20 bytes written per pass.
            // Change both together.
            std::vector<uint64_t> block(1 << 17);
            for (size_t i = 0; i < mib; ++i) {
                for (auto& w : block) w = rng();
                out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
            }
        }
        SshConnectOptions o = testsupport::key_options(sshd);
        o.allow_host_key_prompt = false;
        auto conn = SshConnection::connect(o);
        auto sftp = conn->open_sftp();
        const std::string remote = sshd.user_dir().string() + "/bench.bin";

        auto t = Clock::now();
        sftp->upload(src, remote);
        const double up = mb / seconds_since(t);
        t = Clock::now();
        sftp->download(remote, local.path() / "back.bin");
        const double down = mb / seconds_since(t);
        // cmp exits with 0 only if both files hold the same bytes. It runs after the download rate
        // is computed, so it adds nothing to that time.
        const bool same = testsupport::run_command("cmp -s '" + src.string() + "' '" +
                                                   (local.path() / "back.bin").string() + "'") == 0;
        sftp->remove(remote);

        // OpenSSH's sftp with a batch file, same key, same server.
        const auto batch_put = local.path() / "put.batch";
        const auto batch_get = local.path() / "get.batch";
        // Each temporary stream closes at the end of its statement, so the batch file is complete
        // before sftp reads it.
        std::ofstream(batch_put) << "put " << src.string() << " " << remote << "\n";
        std::ofstream(batch_get) << "get " << remote << " " << (local.path() / "back2.bin").string()
                                 << "\n";
        // Reading /dev/null as the config keeps the user's own ssh settings out of the comparison.
        // The string ends in -b, so the batch file's path must follow directly, then the target.
        const std::string base =
            "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes "
            "-o UserKnownHostsFile=" +
            known_hosts.string() + " -o IdentitiesOnly=yes -i " + sshd.key_path().string() +
            " -P " + std::to_string(sshd.port()) + " -b ";
        const std::string target = " " + sshd.user() + "@127.0.0.1 >/dev/null 2>&1";
        t = Clock::now();
        int rc1 = testsupport::run_command(base + batch_put.string() + target);
        const double os_up = mb / seconds_since(t);
        t = Clock::now();
        int rc2 = testsupport::run_command(base + batch_get.string() + target);
        const double os_down = mb / seconds_since(t);

        std::printf("file %zu MiB over loopback\n", mib);
        std::printf("client upload    %8.1f MB/s\n", up);
        std::printf("client download  %8.1f MB/s  (content %s)\n", down,
                    same ? "identical" : "DIFFERS");
        // Rates and ratios are shown only when both sftp runs exited with 0.
        if (rc1 == 0 && rc2 == 0) {
            std::printf("sftp put         %8.1f MB/s  (incl. its login)\n", os_up);
            std::printf("sftp get         %8.1f MB/s  (incl. its login)\n", os_down);
            std::printf("ratio upload %.2f  download %.2f (client / sftp)\n", up / os_up,
                        down / os_down);
        } else {
            std::printf("OpenSSH sftp failed (%d, %d)\n", rc1, rc2);
        }
    } catch (const std::exception& e) {
        std::printf("benchmark could not run: %s\n", e.what());
    }
    return 0;
}
