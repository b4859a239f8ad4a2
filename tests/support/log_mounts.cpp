/*
 * Runs the current test binary a second time, as root inside a private mount namespace where two
 * small tmpfs disks are mounted, and collects its exit code and output. Afterwards it counts the
 * mounts of those names visible outside.
 */
#include "support/log_mounts.h"

#include <filesystem>
#include <vector>

#include "support/process.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace fs = std::filesystem;

namespace testsupport {

LogMountsRun run_with_log_mounts(const std::string& gtest_filter, int timeout_s) {
    require_program("unshare");
    require_program("mount");
    TempDir dir("tovarin-log-mounts");
    fs::create_directory(dir.path() / "ro");
    fs::create_directory(dir.path() / "full");
    const std::string d = dir.path().string();
    // The shell gets the binary's path as $0. set -e stops before the tests when a mount fails,
    // and exec lets the tests' exit code become the shell's.
    const std::string script = "set -e; mount -t tmpfs -o ro,size=16k tovarin-log-ro '" + d +
                               "/ro'; mount -t tmpfs -o size=64k,mode=0755 tovarin-log-full '" + d +
                               "/full'; exec \"$0\" --gtest_also_run_disabled_tests "
                               "--gtest_filter=" + gtest_filter;
    std::vector<std::string> argv = root_prefix();
    argv.insert(argv.end(), {"timeout", std::to_string(timeout_s), "unshare", "--mount",
                             "--propagation", "private", "--", "/bin/sh", "-c", script,
                             fs::read_symlink("/proc/self/exe").string()});
    LogMountsRun run;
    run.rc = run_command("TOVARIN_LOG_MOUNTS='" + d + "' " + shell_command(argv) + " 2>&1", &run.out);
    // grep -c prints 0 but exits with 1 when nothing matches, so only its output is kept.
    run_command("grep -c tovarin-log- /proc/self/mounts", &run.left_mounted);
    return run;
}

}  // namespace testsupport
