// Moving remote folders into the recycle bin and restoring them, beside
// OpenSSH's `sftp -r get` / `sftp -r put` of the same folders against the same
// test sshd: 1,000 files of 16 KiB, and one file of 256 MiB.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "storage/crypto_manager.h"
#include "support/process.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "bench_clock.h"

int main(int argc, char** argv) {
    const int big_mib = argc > 1 ? std::atoi(argv[1]) : 256;
    try {
        testsupport::TempHome home;
        testsupport::TempDir local;
        testsupport::SshdFixture sshd;
        const auto known_hosts = home.path() / ".ssh" / "known_hosts";
        sshd.trust_host_key(known_hosts);
        CryptoManager crypto(home.path());
        RecycleBinManager bin(crypto, local.path() / "bin");

        SshConnectOptions o = testsupport::key_options(sshd);
        o.allow_host_key_prompt = false;
        auto conn = SshConnection::connect(o);
        auto sftp = conn->open_sftp();
        const std::string user_dir = sshd.user_dir().string();

        struct Case {
            const char* name;
            std::string make;
        } cases[] = {
            {"small", "mkdir small && for i in $(seq 1 1000); do head -c 16384 /dev/urandom > "
                      "small/f$i; done"},
            {"big", "mkdir big && head -c " + std::to_string(big_mib) +
                        "M /dev/urandom > big/one.bin"}};
        const std::string base =
            "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes "
            "-o UserKnownHostsFile=" +
            known_hosts.string() + " -o IdentitiesOnly=yes -i " + sshd.key_path().string() +
            " -P " + std::to_string(sshd.port()) + " -b ";
        const std::string target = " " + sshd.user() + "@127.0.0.1 >/dev/null 2>&1";

        for (const Case& c : cases) {
            const std::string remote = user_dir + "/" + c.name;
            sshd.run_as_user("cd '" + user_dir + "' && rm -rf '" + c.name + "' && " + c.make);

            auto t = Clock::now();
            auto r = bin.add_to_bin(remote, "Folder", true, 0, sftp);
            const double to_bin = seconds_since(t);
            if (r.error) {
                std::printf("%s: add_to_bin failed: %s\n", c.name, r.error->c_str());
                continue;
            }
            t = Clock::now();
            const std::string msg = bin.restore_last({{0, sftp}});
            const double restore = seconds_since(t);

            // OpenSSH: fetch the same folder and put it back under another name.
            const auto got = local.path() / (std::string("got_") + c.name);
            const auto get_batch = local.path() / "get.batch";
            const auto put_batch = local.path() / "put.batch";
            std::ofstream(get_batch) << "get -r " << remote << " " << got.string() << "\n";
            std::ofstream(put_batch) << "put -r " << got.string() << " " << remote << "_put\n";
            t = Clock::now();
            const int rc1 = testsupport::run_command(base + get_batch.string() + target);
            const double os_get = seconds_since(t);
            t = Clock::now();
            const int rc2 = testsupport::run_command(base + put_batch.string() + target);
            const double os_put = seconds_since(t);
            sshd.run_as_user("cd '" + user_dir + "' && rm -rf '" + c.name + "' '" + c.name +
                             "_put'");
            testsupport::run_command("rm -rf '" + got.string() + "'");

            std::printf("%s folder: into the bin %.2f s, restore %.2f s (%s)\n", c.name, to_bin,
                        restore, msg.c_str());
            if (rc1 == 0 && rc2 == 0)
                std::printf("%s folder: sftp -r get %.2f s, sftp -r put %.2f s; ratio bin/get "
                            "%.2f, restore/put %.2f\n",
                            c.name, os_get, os_put, to_bin / os_get, restore / os_put);
            else
                std::printf("%s folder: OpenSSH sftp failed (%d, %d)\n", c.name, rc1, rc2);
        }
    } catch (const std::exception& e) {
        std::printf("benchmark could not run: %s\n", e.what());
    }
    return 0;
}
