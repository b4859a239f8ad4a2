#pragma once
// The session-log tests' hostile disks: a read-only and a nearly full
// file system, mounted in a private mount namespace that vanishes with the
// run, so nothing is mounted on the machine itself.
#include <string>

namespace testsupport {

struct LogMountsRun {
    int rc = -1;
    std::string out;           // the inner run's output
    std::string left_mounted;  // "0\n" when nothing stayed mounted out here
};

// Makes a folder holding ro/ (tmpfs, read-only, 16 KiB) and full/ (tmpfs,
// 64 KiB), names it in TOVARIN_LOG_MOUNTS and runs this test binary again in
// the namespace, only the DISABLED_ test `gtest_filter`, within `timeout_s`.
LogMountsRun run_with_log_mounts(const std::string& gtest_filter, int timeout_s);

}  // namespace testsupport
