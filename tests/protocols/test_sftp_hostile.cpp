// Transfers against an SFTP server that answers with ids no request has,
// answers twice or never answers: each ends with a clear error (or with
// Cancel, within a second), leaves no partial file, and the next transfer
// of the same channel works on a fresh data channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/timing.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "support/hostile_sftp.h"
#include "support/ssh_login.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"

using namespace std::chrono_literals;
using testsupport::HostileSftp;
namespace fs = std::filesystem;

namespace {

// Several requests of 255 KiB (OpenSSH's limit), so that the 3rd one is
// well inside the file.
constexpr size_t kBig = 4u << 20;

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Files of the folder whose names are not in keep.
std::vector<std::string> other_files(const fs::path& dir, const std::vector<std::string>& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
    }
    return out;
}

struct Case {
    const char* name;
    const char* op;  // the request type whose answers are mangled
    int after;
    const char* mode;
    bool upload;
    const char* error;  // part of the error text; nullptr: only Cancel ends it
};

// One hostile server per case: the rule counts the answers of each SFTP
// channel from its start, so a fresh channel gets `after` good answers again.
class SftpHostile : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        // Short, so that a dropped answer fails in seconds, not in 30.
        timing().sftp_request_timeout_s = GetParam().error ? 2 : 600;
        server_ = std::make_unique<HostileSftp>(
            std::vector<HostileSftp::Row>{},
            HostileSftp::Replies{GetParam().op, GetParam().after, GetParam().mode});
        server_->server().trust_host_key(home_.path() / ".ssh" / "known_hosts");
        conn_ = SshConnection::connect(testsupport::key_options(server_->server()));
        sftp_ = conn_->open_sftp();
        remote_ = server_->server().user_dir().string();
        ASSERT_EQ(server_->server().run_as_user("head -c " + std::to_string(kBig) +
                                                " /dev/urandom > '" + remote_ + "/big' && printf small > '" +
                                                remote_ + "/small'"),
                  0);
    }

    // Runs the case's transfer of the big file; cancel_at: when (after the
    // start) the progress callback starts answering false.
    void transfer_big(const SftpProgress& progress) {
        if (GetParam().upload)
            sftp_->upload(local_.path() / "big", remote_ + "/up", progress);
        else
            sftp_->download(remote_ + "/big", local_.path() / "big", progress);
    }
    // A small file fits one request, within the answers the rule lets
    // through on a fresh channel; with none let through (after 0) the other
    // direction, which does not use that request, shows the fresh channel.
    void small_transfer_works() {
        if (GetParam().upload == (GetParam().after > 0)) {
            std::ofstream(local_.path() / "small") << "small";
            sftp_->upload(local_.path() / "small", remote_ + "/small-up");
            std::string out;
            ASSERT_EQ(server_->server().run_as_user("cat '" + remote_ + "/small-up'", &out), 0);
            EXPECT_EQ(out, "small");
        } else {
            sftp_->download(remote_ + "/small", local_.path() / "small");
            EXPECT_EQ(file_text(local_.path() / "small"), "small");
        }
    }
    // No partial file on either side.
    void nothing_partial() {
        if (GetParam().upload) {
            std::string out;
            server_->server().run_as_user("ls -A '" + remote_ + "'", &out);
            EXPECT_EQ(out.find("tovarin-part"), std::string::npos) << out;
            EXPECT_EQ(out.find("up\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(other_files(local_.path(), {}), std::vector<std::string>{});
        }
    }

    testsupport::TimingGuard timing_guard_;
    testsupport::TempHome home_;
    testsupport::TempDir local_;
    std::unique_ptr<HostileSftp> server_;
    std::shared_ptr<SshConnection> conn_;
    std::shared_ptr<SftpChannel> sftp_;
    std::string remote_;
};

TEST_P(SftpHostile, EndsWithItsErrorOrCancelAndTheNextTransferWorks) {
    const Case& c = GetParam();
    if (c.upload) {
        std::ofstream out(local_.path() / "big", std::ios::binary);
        out << std::string(kBig, 'u');
    }
    const std::vector<std::string> before = other_files(local_.path(), {});

    std::atomic<bool> cancel{false};
    std::atomic<int> calls_after_cancel{0};
    auto progress = [&](uint64_t, uint64_t) {
        if (cancel) ++calls_after_cancel;
        return !cancel;
    };
    std::string error;
    std::chrono::steady_clock::time_point cancelled_at{};
    const auto start = std::chrono::steady_clock::now();
    std::thread canceller;
    if (!c.error)
        canceller = std::thread([&] {
            // Long enough for the transfer to be stuck on the owed answer.
            std::this_thread::sleep_for(1500ms);
            cancelled_at = std::chrono::steady_clock::now();
            cancel = true;
        });
    try {
        transfer_big(progress);
    } catch (const SshError& e) {
        error = e.what();
    }
    const auto ended = std::chrono::steady_clock::now();
    if (canceller.joinable()) canceller.join();

    if (c.error) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The dropped answer waits out the 2 s; the others fail at once.
        EXPECT_LT(ended - start, 10s);
    } else {
        EXPECT_EQ(error, "Transfer cancelled.");
        ASSERT_TRUE(cancel);
        EXPECT_GE(calls_after_cancel, 1);  // ended because the callback said so
        EXPECT_LT(ended - cancelled_at, 3s);
    }
    nothing_partial();
    if (!c.upload) {
        EXPECT_EQ(other_files(local_.path(), {}), before);
    }

    // The same channel: a fresh data channel serves the next transfer, and
    // the connection and its listing channel are alive.
    small_transfer_works();
    EXPECT_TRUE(conn_->is_connected());
    EXPECT_FALSE(sftp_->list_dir(remote_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SftpHostile,
    ::testing::Values(
        Case{"DownloadWrongId", "READ", 2, "wrong-id", false, "an answer to no request"},
        Case{"DownloadDuplicate", "READ", 2, "duplicate", false, "a second answer to request"},
        Case{"DownloadDrop", "READ", 2, "drop", false, "no answer from the server for 2 s"},
        Case{"DownloadDropCancel", "READ", 2, "drop", false, nullptr},
        Case{"DownloadStatDropCancel", "STAT", 0, "drop", false, nullptr},
        Case{"UploadWrongId", "WRITE", 2, "wrong-id", true, "an answer to no request"},
        Case{"UploadDuplicate", "WRITE", 2, "duplicate", true, "a second answer to request"},
        Case{"UploadDrop", "WRITE", 2, "drop", true, "no answer from the server for 2 s"},
        Case{"UploadDropCancel", "WRITE", 2, "drop", true, nullptr}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The replacing rename goes on the data channel too: an answer with an id no
// request has, or none at all, ends it with an error within the connection's
// time-out (the pipe's first EXTENDED request, limits@openssh.com, is let
// through), and the channel's listings and transfers carry on.
TEST(SftpHostileRename, FailsWithinTheTimeOutAndTheChannelCarriesOn) {
    struct RenameCase {
        const char* mode;
        const char* error;
    };
    for (const RenameCase& c :
         {RenameCase{"wrong-id", "an answer to no request"}, RenameCase{"drop", "timed out"}}) {
        SCOPED_TRACE(c.mode);
        testsupport::TempHome home;
        testsupport::TempDir local;
        HostileSftp server({}, HostileSftp::Replies{"EXTENDED", 1, c.mode});
        server.server().trust_host_key(home.path() / ".ssh" / "known_hosts");
        SshConnectOptions o = testsupport::key_options(server.server());
        o.timeout_s = 2;
        auto conn = SshConnection::connect(o);
        auto sftp = conn->open_sftp();
        const std::string dir = server.server().user_dir().string();
        ASSERT_EQ(server.server().run_as_user("printf new > '" + dir + "/a' && printf old > '" +
                                              dir + "/b'"),
                  0);
        const auto start = std::chrono::steady_clock::now();
        try {
            sftp->posix_rename(dir + "/a", dir + "/b");
            ADD_FAILURE() << "the rename succeeded";
        } catch (const SftpError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(dir + "/a: ", 0), 0u) << text;
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
            EXPECT_EQ(e.code, 0);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
        EXPECT_TRUE(conn->is_connected());
        EXPECT_FALSE(sftp->list_dir(dir).empty());
        // The server renamed (only its answer was mangled); a fresh pipe reads it.
        sftp->download(dir + "/b", local.path() / "b");
        EXPECT_EQ(file_text(local.path() / "b"), "new");
    }
}

}  // namespace
