// SFTP transfers of the client beside OpenSSH's own `sftp -b` on the same
// test sshd, side by side in one run: one large file up and down, and a
// folder of many small files up and down. Each figure is the median of
// several rounds and includes the login on both sides.
// Usage: bench_sftp_transfers [file MiB = 256] [files = 1000] [file KiB = 16] [rounds = 5]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_connection_impl.h"
#include "support/process.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Sorts its own copy and takes the element at size / 2: the third of five rounds, and for an even
// count the upper of the two middle ones (index 2 of 4), with no averaging. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Writes exactly the asked number of bytes, in blocks of 16384 words of 8 bytes (128 KiB). The
// last write is cut to what is left, so bytes ends at 0 and cannot wrap: a 16 KiB file fills one
// block and writes 16384 bytes of it. The same seed gives the same content in each run.
void fill_random(const fs::path& p, size_t bytes, uint64_t seed) {
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block(1 << 14);
    while (bytes > 0) {
        for (auto& w : block) w = rng();
        const size_t n = std::min(bytes, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        bytes -= n;
    }
}

// diff exits with 0 only when both trees hold the same names with the same content, so a missing
// or extra file counts as a difference too.
bool same_tree(const fs::path& a, const fs::path& b) {
    return testsupport::run_command("diff -r -q '" + a.string() + "' '" + b.string() +
                                    "' >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 256;
    const int files = argc > 2 ? std::atoi(argv[2]) : 1000;
    const size_t file_kib = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 16;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    // Sizes are given in MiB and KiB but speeds are printed in MB of 1e6 bytes: 256 MiB is 268.4
    // MB, and 1000 files of 16 KiB are 16.4 MB.
    const double big_mb = static_cast<double>(mib) * 1048576.0 / 1e6;
    const double tree_mb = files * file_kib * 1024.0 / 1e6;
    try {
        testsupport::TempHome home;
        testsupport::TempDir local;
        testsupport::SshdFixture sshd;
        const auto known_hosts = home.path() / ".ssh" / "known_hosts";
        // Must come before the first login: host key prompts are turned off below and sftp runs
        // with StrictHostKeyChecking=yes, so both sides rely on this known_hosts entry.
        sshd.trust_host_key(known_hosts);
        const std::string rdir = sshd.user_dir().string();

        const auto big = local.path() / "big.bin";
        fill_random(big, mib << 20, 7);
        const auto tree = local.path() / "tree";
        fs::create_directories(tree);
        // Seeds from 100 up give each small file its own content, so files swapped or mixed up in
        // a batch show in the comparison.
        for (int i = 0; i < files; ++i)
            fill_random(tree / ("file" + std::to_string(i) + ".dat"), file_kib * 1024,
                        static_cast<uint64_t>(i) + 100);

        SshConnectOptions o = testsupport::key_options(sshd);
        o.allow_host_key_prompt = false;
        std::string cipher;
        {
            // A connection made only to read the cipher's name. The lock is held while the raw
            // libssh session is used, and it is released before conn goes, since locals are
            // destroyed in reverse order.
            auto conn = SshConnection::connect(o);
            std::lock_guard lock(conn->impl().mutex);
            cipher = ssh_get_cipher_out(conn->impl().session);
        }

        // Writes the batch and returns the command line that runs it. All commands share the one
        // file cmd.batch, so a command has to be run before the next one is built. The temporary
        // stream closes at the end of its statement, which puts the whole batch on disk before
        // sftp starts.
        auto sftp_cmd = [&](const std::string& batch, const std::string& extra) {
            const auto file = local.path() / "cmd.batch";
            std::ofstream(file) << batch;
            return "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes "
                   "-o UserKnownHostsFile=" +
                   known_hosts.string() + " -o IdentitiesOnly=yes -i " +
                   sshd.key_path().string() + " " + extra + " -P " + std::to_string(sshd.port()) +
                   " -b " + file.string() + " " + sshd.user() + "@127.0.0.1 >/dev/null 2>&1";
        };
        auto timed = [](const std::function<void()>& f) {
            const auto t = Clock::now();
            f();
            return seconds_since(t);
        };
        // The * stands outside the quotes so that the shell expands it: the folder's content goes,
        // the folder itself stays for the next upload.
        auto clean_remote = [&] { sshd.run_as_user("rm -rf '" + rdir + "'/*"); };
        bool ok = true;
        // A failed run only clears ok, which is never set again. Its time still enters the
        // figures, and the last line printed tells of the failure.
        auto run_os = [&](const std::string& cmd) {
            if (testsupport::run_command(cmd) != 0) ok = false;
        };

        // Both lists pair a local path with the same remote path, so the download batch fetches
        // what the upload batch has put there. They are built once, outside the timings.
        std::vector<SftpBatchItem> up_items, down_items;
        const auto back_tree = local.path() / "back_tree";
        for (int i = 0; i < files; ++i) {
            const std::string name = "file" + std::to_string(i) + ".dat";
            up_items.push_back({tree / name, rdir + "/tree/" + name});
            down_items.push_back({back_tree / name, rdir + "/tree/" + name});
        }

        std::vector<double> ours_up, ours_down, os_up, os_down, gcm_up, gcm_down;
        std::vector<double> ours_tup, ours_tdown, os_tup, os_tdown;
        bool big_same = true, tree_same = true;
        const std::string gcm = "-c aes128-gcm@openssh.com";
        for (int r = 0; r < rounds; ++r) {
            clean_remote();
            // The connection is made and dropped inside the lambda, so login and release both
            // count, as they do for a whole sftp process.
            ours_up.push_back(timed([&] {
                auto conn = SshConnection::connect(o);
                conn->open_sftp()->upload(big, rdir + "/big.bin");
            }));
            ours_down.push_back(timed([&] {
                auto conn = SshConnection::connect(o);
                conn->open_sftp()->download(rdir + "/big.bin", local.path() / "back.bin");
            }));
            // Once a round has differed, the && skips cmp and the result stays false to the end.
            big_same = big_same && testsupport::run_command("cmp -s '" + big.string() + "' '" +
                                                            (local.path() / "back.bin").string() +
                                                            "'") == 0;
            clean_remote();
            const std::string put = "put " + big.string() + " " + rdir + "/big.bin\n";
            const std::string get =
                "get " + rdir + "/big.bin " + (local.path() / "back2.bin").string() + "\n";
            const std::string put_cmd = sftp_cmd(put, "");
            os_up.push_back(timed([&] { run_os(put_cmd); }));
            // Built only now, after the put has run, because it overwrites the batch file the put
            // was reading.
            const std::string get_cmd = sftp_cmd(get, "");
            os_down.push_back(timed([&] { run_os(get_cmd); }));
            clean_remote();
            const std::string put_gcm = sftp_cmd(put, gcm);
            gcm_up.push_back(timed([&] { run_os(put_gcm); }));
            const std::string get_gcm = sftp_cmd(get, gcm);
            gcm_down.push_back(timed([&] { run_os(get_gcm); }));

            // The folder: ours creates the remote folder, then one batch.
            clean_remote();
            // Without this, files left by an earlier round could pass the comparison in place of
            // ones the batch did not fetch.
            fs::remove_all(back_tree);
            ours_tup.push_back(timed([&] {
                auto conn = SshConnection::connect(o);
                auto sftp = conn->open_sftp();
                // The batch's remote paths all lie in this folder, which clean_remote has just
                // removed, so it has to exist before the upload.
                sftp->mkdir(rdir + "/tree");
                sftp->upload_batch(up_items);
            }));
            ours_tdown.push_back(timed([&] {
                // Making the local folder is timed here because sftp's get -r makes its own within
                // its time.
                fs::create_directories(back_tree);
                auto conn = SshConnection::connect(o);
                conn->open_sftp()->download_batch(down_items);
            }));
            tree_same = tree_same && same_tree(tree, back_tree);
            clean_remote();
            // With the target folders still there, put -r and get -r would copy into them, as
            // tree/tree, instead of creating them, and the comparison would fail.
            fs::remove_all(back_tree);
            const std::string tput_cmd =
                sftp_cmd("put -r " + tree.string() + " " + rdir + "/tree\n", "");
            os_tup.push_back(timed([&] { run_os(tput_cmd); }));
            const std::string tget_cmd =
                sftp_cmd("get -r " + rdir + "/tree " + back_tree.string() + "\n", "");
            os_tdown.push_back(timed([&] { run_os(tget_cmd); }));
            tree_same = tree_same && same_tree(tree, back_tree);
        }

        std::printf("SFTP transfers over loopback, median of %d rounds, login included\n", rounds);
        std::printf("client cipher: %s; OpenSSH sftp: its default (chacha20-poly1305) and -c "
                    "aes128-gcm\n",
                    cipher.c_str());
        auto line = [](const char* what, double s, double mb) {
            // Speed is size over time: 268.4 MB in 0.5 s prints as 536.9 MB/s.
            std::printf("  %-34s %7.3f s  %8.1f MB/s\n", what, s, mb / s);
        };
        std::printf("one file of %zu MiB\n", mib);
        line("client upload", median(ours_up), big_mb);
        line("sftp put", median(os_up), big_mb);
        line("sftp -c aes128-gcm put", median(gcm_up), big_mb);
        line("client download", median(ours_down), big_mb);
        line("sftp get", median(os_down), big_mb);
        line("sftp -c aes128-gcm get", median(gcm_down), big_mb);
        // Both sides move the same bytes, so the ratio of speeds is the inverse ratio of times:
        // sftp 0.6 s over client 0.5 s gives 1.20, and above 1 the client is the faster.
        std::printf("  ratio upload %.2f, download %.2f (client speed / sftp speed)\n",
                    median(os_up) / median(ours_up), median(os_down) / median(ours_down));
        std::printf("  ratio beside sftp -c aes128-gcm: upload %.2f, download %.2f\n",
                    median(gcm_up) / median(ours_up), median(gcm_down) / median(ours_down));
        std::printf("a folder of %d files of %zu KiB\n", files, file_kib);
        line("client upload_batch", median(ours_tup), tree_mb);
        line("sftp put -r", median(os_tup), tree_mb);
        line("client download_batch", median(ours_tdown), tree_mb);
        line("sftp get -r", median(os_tdown), tree_mb);
        std::printf("  ratio upload %.2f, download %.2f (client speed / sftp speed)\n",
                    median(os_tup) / median(ours_tup), median(os_tdown) / median(ours_tdown));
        std::printf("content: file %s, folder %s%s\n", big_same ? "identical" : "DIFFERS",
                    tree_same ? "identical" : "DIFFERS", ok ? "" : "; an OpenSSH sftp run FAILED");
    } catch (const std::exception& e) {
        // An exception from the setup or a client transfer ends up here, with the remaining rounds
        // dropped and no table printed. The exit code is 0 all the same, so a caller has to read
        // the text.
        std::printf("benchmark could not run: %s\n", e.what());
    }
    return 0;
}
