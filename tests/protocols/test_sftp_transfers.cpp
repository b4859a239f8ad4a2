// Transfers over the SFTP data channel against a real sshd: exact round
// trips, batches, cancels, failures and other users of the connection.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "ssh_test_util.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/test_account.h"

using namespace std::chrono_literals;
using testsupport::SshdFixture;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The generator is seeded by the caller, so a failing run can be repeated with the same bytes, and
// files made with different seeds can be told apart when they get mixed up.
std::string random_bytes(size_t n, unsigned seed) {
    std::string data(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : data) c = static_cast<char>(rng());
    return data;
}

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// caller goes on. An older file of the name is cut first.
void write_bytes(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// One sshd serves a whole suite, while each test gets its own home, local folder, connection,
// channel and remote folder. The parameterised suites derived from this class run the same suite
// setup and so start a server of their own.
class SftpTransfers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
    static void TearDownTestSuite() {
        // The pointer is static and shared with the derived suites, so it is cleared here and the
        // next suite sets it again.
        delete sshd_;
        sshd_ = nullptr;
    }
    void SetUp() override {
        // The host key has to be in known_hosts before connect, which checks the server against
        // it. home_ is a member and therefore already exists here.
        sshd().trust_host_key(home_.path() / ".ssh" / "known_hosts");
        conn_ = SshConnection::connect(testsupport::key_options(sshd()));
        sftp_ = conn_->open_sftp();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterised test holds a slash, as in
        // FailsWithTheServerStatusAndLeavesNothing/upload. Left in, it would name a folder inside
        // one that does not exist, and mkdir would fail.
        std::replace(name.begin(), name.end(), '/', '_');
        // Tests of a suite share the server, so each works in a folder of its own name. The entry
        // counts below rely on that folder starting empty.
        remote_ = sshd().user_dir().string() + "/" + name;
        sftp_->mkdir(remote_);
    }
    static SshdFixture& sshd() { return *sshd_; }
    // What the server holds, read as the test user outside the client.
    static bool remote_exists(const std::string& path) {
        // The exit status of test is the answer. The single quotes keep blanks in the path
        // together; a path with a single quote in it would break the command.
        return sshd().run_as_user("test -e '" + path + "'") == 0;
    }

    // Members are destroyed from the last to the first, so the fixture lets go of the channel
    // before the connection, and of both before the folders they use.
    testsupport::TempHome home_;
    testsupport::TempDir local_;
    std::shared_ptr<SshConnection> conn_;
    std::shared_ptr<SftpChannel> sftp_;
    std::string remote_;
    static SshdFixture* sshd_;
};
SshdFixture* SftpTransfers::sshd_ = nullptr;

// One request's data: the client asks for 256 KiB, OpenSSH's limit makes it 255 KiB.
constexpr size_t kChunk = 255 * 1024;

}  // namespace

TEST_F(SftpTransfers, RoundTripsAreExactAroundTheChunkEdges) {
    // The sizes cover an empty file, one byte, both sides of a full request, the 256 KiB asked for
    // (one full request and 1 KiB more), many full requests with no rest, and 5 MiB + 333 bytes,
    // which is 20 full requests and a rest of 20813 bytes.
    for (size_t size : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1, size_t{256 * 1024},
                        33 * kChunk, size_t{5 * 1024 * 1024 + 333}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        // The seed follows the size, so each file has its own bytes.
        const std::string data = random_bytes(size, static_cast<unsigned>(size) + 1);
        const auto src = local_.path() / ("src" + std::to_string(size));
        const auto back = local_.path() / ("back" + std::to_string(size));
        write_bytes(src, data);
        const std::string remote = remote_ + "/f " + std::to_string(size);
        // The upload comes first because the download reads back the file it made.
        for (int direction = 0; direction < 2; ++direction) {
            uint64_t last = 0;
            int calls = 0;
            // The rules for progress reports: done never goes back or passes total, and total is
            // the file's size from the first call on. Returning true lets the transfer go on;
            // false cancels it.
            auto progress = [&](uint64_t done, uint64_t total) {
                EXPECT_GE(done, last);
                EXPECT_LE(done, total);
                EXPECT_EQ(total, size);
                last = done;
                ++calls;
                return true;
            };
            if (direction == 0)
                sftp_->upload(src, remote, progress);
            else
                sftp_->download(remote, back, progress);
            // Even the empty file must report once, and the last report must show the full size.
            EXPECT_GE(calls, 1);
            EXPECT_EQ(last, size);
        }
        // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of binary data.
        EXPECT_TRUE(file_text(back) == data);
        EXPECT_EQ(sftp_->stat(remote).size, size);
    }
    // Listings on the same channel still work after the transfers.
    EXPECT_EQ(sftp_->list_dir(remote_).size(), 8u);
}

TEST_F(SftpTransfers, UploadCreatesWithTheModeAndReplacesAnOlderFile) {
    const auto src = local_.path() / "x";
    write_bytes(src, "new");
    const std::string remote = remote_ + "/x";
    // The older file is far longer than the new one, so a write that did not get rid of its end
    // would leave the letters o after "new".
    sftp_->write_file(remote, std::string(300000, 'o'));
    sftp_->upload(src, remote);
    EXPECT_EQ(sftp_->read_file(remote), "new");
    // The empty braces pass no progress callback, so that the mode can be given after it.
    sftp_->upload(src, remote_ + "/y", {}, 0600);
    EXPECT_EQ(sftp_->stat(remote_ + "/y").permissions & 0777, 0600u);
}

// The replacing rename: over an existing file it replaces it in one step;
// a failure carries the server's status in the text the user reads, and the
// channel (listings, transfers, further renames) stays usable.
TEST_F(SftpTransfers, PosixRenameReplacesAndReportsTheServersStatus) {
    // posix_rename needs this extension from the server, so the test stops here if it is not
    // offered.
    ASSERT_TRUE(sftp_->has_extension("posix-rename@openssh.com", "1"));
    const std::string a = remote_ + "/a", b = remote_ + "/b";
    const std::string missing = remote_ + "/missing", nowhere = remote_ + "/no folder/b";
    sftp_->write_file(a, "new");
    sftp_->write_file(b, "old, and longer");
    // The refusal must also leave both files as they were, since the next rename starts from them.
    EXPECT_THROW(sftp_->rename(a, b), SftpError);  // the plain rename refuses
    sftp_->posix_rename(a, b);
    EXPECT_FALSE(remote_exists(a));
    EXPECT_EQ(sftp_->read_file(b), "new");
    struct Case {
        std::string from, to;
        int code;
        std::string text;
    };
    // Code 2 is SFTP's "no such file". The text names the source in both cases, even in the
    // second, where it is the target's folder that is missing.
    const Case cases[] = {
        {missing, b, 2, missing + ": No such file or directory"},
        {b, nowhere, 2, b + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        try {
            sftp_->posix_rename(c.from, c.to);
            // ADD_FAILURE notes the failure and goes on, so the other case still runs.
            ADD_FAILURE() << "the rename succeeded";
        } catch (const SftpError& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(sftp_->read_file(b), "new");
    }
    const auto src = local_.path() / "up";
    const auto back = local_.path() / "back";
    // 3 * 255 KiB + 7 bytes take four requests, the last of them nearly empty.
    write_bytes(src, random_bytes(3 * kChunk + 7, 5));
    sftp_->upload(src, remote_ + "/up");
    sftp_->posix_rename(remote_ + "/up", b);
    sftp_->download(b, back);
    EXPECT_TRUE(file_text(back) == file_text(src));
    // Only b is left: a and up were renamed onto it, and the failed renames and the transfers
    // added nothing.
    EXPECT_EQ(sftp_->list_dir(remote_).size(), 1u);
}

TEST_F(SftpTransfers, CancelledUploadLeavesNoRemoteFile) {
    const auto src = local_.path() / "big";
    write_bytes(src, random_bytes(16 * 1024 * 1024, 3));
    const std::string remote = remote_ + "/big";
    try {
        // The first report of 2 MiB or more returns false, with most of the 16 MiB still to go.
        sftp_->upload(src, remote, [](uint64_t done, uint64_t) { return done < 2 * 1024 * 1024; });
        FAIL() << "should be cancelled";
    } catch (const SshError& e) {
        EXPECT_STREQ(e.what(), "Transfer cancelled.");
    }
    // Asked twice, once by a command on the server and once through the client, so that the
    // client's own view is not the only witness.
    EXPECT_FALSE(remote_exists(remote));
    EXPECT_FALSE(sftp_->exists(remote));
    // The channels are still in step: a new upload goes through whole.
    sftp_->upload(src, remote);
    // The full size shows that nothing of the cancelled transfer got into this one.
    EXPECT_EQ(sftp_->stat(remote).size, 16u * 1024 * 1024);
}

TEST_F(SftpTransfers, CancelledDownloadLeavesNoLocalFile) {
    const std::string remote = remote_ + "/big";
    const std::string data = random_bytes(16 * 1024 * 1024, 4);
    write_bytes(local_.path() / "src", data);
    sftp_->upload(local_.path() / "src", remote);
    const auto target = local_.path() / "got";
    EXPECT_THROW(sftp_->download(remote, target,
                                 [](uint64_t done, uint64_t) { return done < 1024 * 1024; }),
                 SshError);
    // Neither a partial nor an empty file may stand at the target's name after the cancel.
    EXPECT_FALSE(fs::exists(target));
    sftp_->download(remote, target);
    EXPECT_TRUE(file_text(target) == data);
}

// A download's partial file is the user's alone; the whole file takes the
// mode of the file it replaces, or a new file's usual mode, and a link at
// the target's name is replaced, not written through.
TEST_F(SftpTransfers, DownloadIsPrivateWhilePartialThenTakesTheTargetsMode) {
    const std::string remote = remote_ + "/big";
    const std::string data = random_bytes(4 * 1024 * 1024, 6);
    write_bytes(local_.path() / "src", data);
    sftp_->upload(local_.path() / "src", remote);
    // The umask belongs to the whole process, so the old one is kept and put back at the end. With
    // 022 a new file's usual mode is 0666 less 022, which is 0644, whatever the environment had
    // set.
    const mode_t saved_umask = ::umask(022);
    struct Row {
        const char* name;
        int existing;  // mode of a file already at the target; -1: none; -2: a link
        unsigned want;
    };
    for (const Row& row : {Row{"new", -1, 0644}, Row{"replaces-0640", 0640, 0640},
                           Row{"replaces-0600", 0600, 0600}, Row{"replaces-a-link", -2, 0644}}) {
        SCOPED_TRACE(row.name);
        // Each row has a folder of its own, so the count at the end sees only the target and
        // whatever the download left beside it.
        const fs::path dir = local_.path() / row.name;
        fs::create_directory(dir);
        const fs::path target = dir / "got";
        const fs::path outside = local_.path() / (std::string(row.name) + "-outside");
        // The link points to a file outside the folder, whose content later shows whether the
        // download wrote through it.
        if (row.existing == -2) {
            write_bytes(outside, "outside");
            fs::create_symlink(outside, target);
        } else if (row.existing >= 0) {
            write_bytes(target, "older");
            ::chmod(target.c_str(), static_cast<mode_t>(row.existing));
        }
        std::vector<unsigned> part_modes;
        // The progress callback runs while the download is under way, which is the time to look
        // for the partial file. An entry that is gone again between the listing and lstat is
        // passed over.
        sftp_->download(remote, target, [&](uint64_t, uint64_t) {
            for (const auto& e : fs::directory_iterator(dir)) {
                struct stat st {};
                if (e.path().filename().string().find("tovarin-part") != std::string::npos &&
                    ::lstat(e.path().c_str(), &st) == 0)
                    part_modes.push_back(st.st_mode & 07777);
            }
            return true;
        });
        // Without this the loop below would pass with nothing to check.
        ASSERT_FALSE(part_modes.empty()) << "the partial file was never seen";
        for (unsigned m : part_modes) EXPECT_EQ(m, 0600u);
        // lstat looks at the entry itself. stat would follow a link left at the target and report
        // the regular file behind it.
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, row.want);
        EXPECT_TRUE(file_text(target) == data);
        if (row.existing == -2) {
            EXPECT_EQ(file_text(outside), "outside");
        }
        // One entry, the target: the partial file is gone under its own name.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
    ::umask(saved_umask);
}

// An exclusive write makes a new file only: an entry already at the name,
// a link placed there included, is refused and left as it was.
TEST_F(SftpTransfers, AnExclusiveWriteNeverGoesThroughAnEntryAlreadyThere) {
    // The entries are made by a shell on the server, not through the client under test. The link
    // leads to an existing file, so a write through it would change "kept".
    ASSERT_EQ(sshd().run_as_user("printf kept > '" + remote_ + "/target' && ln -s '" + remote_ +
                                 "/target' '" + remote_ + "/link' && printf old > '" + remote_ +
                                 "/plain'"),
              0);
    for (const char* name : {"link", "plain"}) {
        SCOPED_TRACE(name);
        // The last argument asks for the exclusive write; without it write_file replaces an older
        // file, as other tests here rely on.
        EXPECT_THROW(sftp_->write_file(remote_ + "/" + name, "new", 0600, true), SftpError);
    }
    EXPECT_EQ(sftp_->read_file(remote_ + "/target"), "kept");
    EXPECT_EQ(sftp_->read_file(remote_ + "/plain"), "old");
    // lstat again, because stat would describe the file behind the link.
    EXPECT_TRUE(sftp_->lstat(remote_ + "/link").is_link());
    // The same arguments succeed on a free name, so the refusals above come from the entries and
    // not from the mode or the folder.
    sftp_->write_file(remote_ + "/fresh", "new", 0600, true);
    EXPECT_EQ(sftp_->read_file(remote_ + "/fresh"), "new");
    EXPECT_EQ(sftp_->stat(remote_ + "/fresh").permissions & 07777, 0600u);
}

// A transfer that does not finish leaves an older file of the same name as
// it was, and no temporary file beside it; one that finishes replaces it.
TEST_F(SftpTransfers, AnOlderFileOfTheNameSurvivesACancelAndIsReplacedByAWholeOne) {
    const std::string data = random_bytes(16 * 1024 * 1024, 5);
    const auto src = local_.path() / "src";
    write_bytes(src, data);
    const std::string remote = remote_ + "/kept";
    sftp_->write_file(remote, "older remote");
    // 2 << 20 is 2 MiB, so the cancel falls well inside the 16 MiB.
    EXPECT_THROW(sftp_->upload(src, remote, [](uint64_t done, uint64_t) { return done < 2 << 20; }),
                 SshError);
    EXPECT_EQ(sftp_->read_file(remote), "older remote");

    // A folder for the target alone, so that a count of one entry proves no temporary file stayed.
    fs::create_directories(local_.path() / "in");
    const auto target = local_.path() / "in" / "kept";
    write_bytes(target, "older local");
    sftp_->upload(src, remote_ + "/big");
    EXPECT_THROW(sftp_->download(remote_ + "/big", target,
                                 [](uint64_t done, uint64_t) { return done < 1 << 20; }),
                 SshError);
    EXPECT_EQ(file_text(target), "older local");
    EXPECT_EQ(std::distance(fs::directory_iterator(local_.path() / "in"), fs::directory_iterator()), 1);

    // The same names as in the cancelled transfers, this time to the end, so both older files must
    // now give way.
    sftp_->upload(src, remote);
    sftp_->download(remote, target);
    EXPECT_TRUE(sftp_->read_file(remote, 32 << 20) == data);
    EXPECT_TRUE(file_text(target) == data);
    std::vector<std::string> names;
    for (const auto& a : sftp_->list_dir(remote_)) names.push_back(a.name);
    // Sorted because a listing has no promised order. The exact list also shows that no temporary
    // name is left on the server.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big", "kept"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(local_.path() / "in"), fs::directory_iterator()), 1);
}

// Opening a pipe for reading would wait for a writer for ever.
TEST_F(SftpTransfers, APipeIsRefusedAtOnceInsteadOfWaitedOn) {
    const auto fifo = local_.path() / "pipe";
    // No process has the pipe open for writing, so an ordinary blocking open for reading would
    // hang the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        sftp_->upload(fifo, remote_ + "/pipe");
        FAIL() << "a pipe is not a file to upload";
    } catch (const SshError& e) {
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
    // The refusal must come before anything is made on the server.
    EXPECT_FALSE(remote_exists(remote_ + "/pipe"));
}

// name becomes the last part of the test's name, so it may hold only letters, digits and
// underscores.
struct RefusedCase {
    const char* name;
    bool upload;
};

// Takes over the whole setup of SftpTransfers and adds only the parameter.
class SftpRefused : public SftpTransfers, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SftpRefused, FailsWithTheServerStatusAndLeavesNothing) {
    // A folder the test user may not write to, and a file it may not read.
    const std::string locked = remote_ + "/locked";
    // The folder's mode is set last: once it is 555 the user can enter it but make nothing in it,
    // not even the file s. Mode 000 then keeps s from being read, by its owner too.
    ASSERT_EQ(sshd().run_as_user("mkdir '" + locked + "' && echo secret > '" + locked +
                                 "/s' && chmod 000 '" + locked + "/s' && chmod 555 '" + locked + "'"),
              0);
    const auto src = local_.path() / "src";
    write_bytes(src, random_bytes(100000, 5));
    try {
        if (GetParam().upload)
            sftp_->upload(src, locked + "/new");
        else
            sftp_->download(locked + "/s", local_.path() / "s");
        FAIL() << "should fail";
    } catch (const SftpError& e) {
        // Code 3 is SFTP's "permission denied". The text is checked apart because it is what the
        // user reads.
        EXPECT_EQ(e.code, 3) << e.what();
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
    }
    // Both checks run for both cases; the one for the other direction simply holds.
    EXPECT_FALSE(remote_exists(locked + "/new"));
    EXPECT_FALSE(fs::exists(local_.path() / "s"));
    // The channel must still answer after the refusal.
    EXPECT_TRUE(sftp_->is_dir(remote_));
}

INSTANTIATE_TEST_SUITE_P(Cases, SftpRefused,
                         ::testing::Values(RefusedCase{"upload", true},
                                           RefusedCase{"download", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SftpTransfers, BatchesOfSmallFilesRoundTripExactly) {
    std::vector<SftpBatchItem> up, down;
    std::vector<std::string> contents;
    fs::create_directories(local_.path() / "out");
    fs::create_directories(local_.path() / "in");
    std::mt19937 rng(9);
    uint64_t total = 0;
    for (int i = 0; i < 200; ++i) {
        // The first file is empty and the others have 0 to 40959 bytes, so each fits into one
        // request.
        const size_t size = i == 0 ? 0 : rng() % (40 * 1024);
        // The index is the seed, so two files that changed places would not compare equal.
        contents.push_back(random_bytes(size, static_cast<unsigned>(i)));
        total += size;
        // Every seventh name has a blank in it, from "f0 blank" and "f7 blank" on.
        const std::string name = "f" + std::to_string(i) + (i % 7 == 0 ? " blank" : "");
        write_bytes(local_.path() / "out" / name, contents.back());
        up.push_back({local_.path() / "out" / name, remote_ + "/" + name});
        down.push_back({local_.path() / "in" / name, remote_ + "/" + name});
    }
    for (int direction = 0; direction < 2; ++direction) {
        size_t last_index = 0;
        uint64_t last_done = 0, last_total = 0;
        // In a batch done and all count bytes over all files, not within the one at index. Several
        // reports may carry the same index, but it never goes back, so files are reported in the
        // order of the list.
        auto progress = [&](size_t index, uint64_t done, uint64_t all) {
            EXPECT_GE(index, last_index);
            EXPECT_LT(index, 200u);
            EXPECT_GE(done, last_done);
            EXPECT_EQ(all, total);
            last_index = index;
            last_done = done;
            last_total = all;
            return true;
        };
        if (direction == 0)
            sftp_->upload_batch(up, progress);
        else
            sftp_->download_batch(down, progress);
        // The batch must report its last file, number 199, and end with every byte counted.
        EXPECT_EQ(last_index, 199u);
        EXPECT_EQ(last_done, total);
        EXPECT_EQ(last_total, total);
    }
    for (size_t i = 0; i < down.size(); ++i)
        EXPECT_TRUE(file_text(down[i].local) == contents[i]) << down[i].local;
    // One entry for each file, so no temporary one stays.
    EXPECT_EQ(sftp_->list_dir(remote_).size(), 200u);
}

struct StopCase {
    const char* name;
    bool upload;
    bool directory;  // the bad item is a folder instead of a missing file
};

// Each case runs as a test of its own with a fresh remote folder, so what one leaves cannot reach
// the next.
class SftpBatchStop : public SftpTransfers, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SftpBatchStop, AtTheFirstBadFileKeepingTheEarlierOnes) {
    const auto& c = GetParam();
    // The bad item has 12 good ones before it and 17 after it, so the test sees both what was
    // finished and what must not appear.
    constexpr size_t kBad = 12;
    std::vector<SftpBatchItem> items;
    std::vector<std::string> contents;
    fs::create_directories(local_.path() / "d");
    for (size_t i = 0; i < 30; ++i) {
        contents.push_back(random_bytes(20000 + i * 1000, static_cast<unsigned>(i)));
        const auto local = local_.path() / "d" / ("f" + std::to_string(i));
        const std::string remote = remote_ + "/f" + std::to_string(i);
        // For an upload the sources are local, and the bad one is either not made at all or made
        // as a folder. For a download the good files are first put on the server, one by one
        // through the same local file, and the bad one is missing there or is a folder.
        if (c.upload) {
            if (i != kBad)
                write_bytes(local, contents[i]);
            else if (c.directory)
                fs::create_directories(local);
        } else if (i != kBad) {
            write_bytes(local_.path() / "src", contents[i]);
            sftp_->upload(local_.path() / "src", remote);
        } else if (c.directory) {
            sftp_->mkdir(remote);
        }
        // The bad item is listed like the others; the batch has to find out by itself.
        items.push_back({local, remote});
    }
    try {
        if (c.upload)
            sftp_->upload_batch(items);
        else
            sftp_->download_batch(items);
        FAIL() << "should fail";
    } catch (const SshError& e) {
        // rfind with position 0 matches only at the start. The error begins with the remote path
        // of item 12 in both directions, even where an upload fails on its local file.
        EXPECT_EQ(std::string(e.what()).rfind(items[kBad].remote + ": ", 0), 0u) << e.what();
    }
    // Items 0 to 11 must be whole, while 12 and all after it must not exist, even if the batch had
    // already begun on them.
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        if (c.upload) {
            if (i < kBad)
                EXPECT_EQ(sftp_->read_file(items[i].remote), contents[i]);
            else
                EXPECT_FALSE(remote_exists(items[i].remote));
        } else {
            if (i < kBad)
                EXPECT_TRUE(file_text(items[i].local) == contents[i]);
            else
                EXPECT_FALSE(fs::exists(items[i].local));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SftpBatchStop,
                         ::testing::Values(StopCase{"upload_missing", true, false},
                                           StopCase{"upload_folder", true, true},
                                           StopCase{"download_missing", false, false},
                                           StopCase{"download_folder", false, true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SftpTransfers, CancelledBatchKeepsFinishedFilesOnly) {
    std::vector<SftpBatchItem> items;
    fs::create_directories(local_.path() / "d");
    for (int i = 0; i < 100; ++i) {
        const auto local = local_.path() / "d" / ("f" + std::to_string(i));
        write_bytes(local, random_bytes(64 * 1024, static_cast<unsigned>(i)));
        items.push_back({local, remote_ + "/f" + std::to_string(i)});
    }
    // Returns false at the first report for file 40 or a later one, when files 0 to 39 must be
    // finished.
    EXPECT_THROW(sftp_->upload_batch(items, [](size_t index, uint64_t, uint64_t) { return index < 40; }),
                 SshError);
    size_t whole = 0;
    for (const auto& a : sftp_->list_dir(remote_)) {
        EXPECT_EQ(a.size, 64u * 1024) << a.name;  // no partial file stays
        ++whole;
    }
    // A range and not a number, since files after 40 may be complete before the cancel takes hold.
    // Fewer than 100 shows that it did take hold.
    EXPECT_GE(whole, 40u);
    EXPECT_LT(whole, 100u);
}

TEST_F(SftpTransfers, ShellAndExecStayResponsiveDuringTransfers) {
    auto shell = conn_->open_shell();
    // The sum keeps the typed line apart from its result: the terminal may echo READY$((1+1)), but
    // only the shell's output holds READY2.
    shell->write_line("echo READY$((1+1))");
    ASSERT_NE(sshtest::read_until(*shell, "READY2").find("READY2"), std::string::npos);
    const auto src = local_.path() / "big";
    write_bytes(src, random_bytes(64 * 1024 * 1024, 6));
    // The worker thread and this one share these three. They are declared before the future, whose
    // destructor waits for the worker, so they outlive it.
    std::atomic<bool> stop{false};
    std::atomic<int> transfers{0};
    std::atomic<uint64_t> moved{0};
    auto busy = std::async(std::launch::async, [&] {
        // Even rounds upload and odd ones download. Round 0 therefore makes the remote file that
        // round 1 reads.
        for (int i = 0; !stop; ++i) {
            const auto progress = [&](uint64_t done, uint64_t) {
                moved = done;
                return !stop;
            };
            try {
                if (i % 2 == 0)
                    sftp_->upload(src, remote_ + "/big", progress);
                else
                    sftp_->download(remote_ + "/big", local_.path() / "back", progress);
                ++transfers;
            } catch (const SshError& e) {
                // Once stop is set the callback cancels the transfer, and that error is expected.
                // Any other is passed on and comes out of busy.get().
                if (!stop) throw;
            }
        }
    });
    // Wait until data flows, then talk to the shell and run commands beside it.
    while (moved == 0 && busy.wait_for(1ms) == std::future_status::timeout) {
    }
    // The wait above also ends when the worker is finished, so a transfer that fails before its
    // first byte does not leave the test spinning.
    for (int i = 0; i < 10; ++i) {
        // As with READY, the sum marks the output: the line typed is R0-$((2+3)) and the answer
        // looked for is R0-5. The number of the round keeps an earlier answer from matching.
        const std::string marker = "R" + std::to_string(i) + "-$((2+3))";
        shell->write_line("echo " + marker);
        const std::string seen = sshtest::read_until(*shell, "R" + std::to_string(i) + "-5", 5s);
        EXPECT_NE(seen.find("R" + std::to_string(i) + "-5"), std::string::npos) << i;
        // Runs on the same connection as the shell and the transfers; the listing below even
        // shares the SFTP object that is moving data.
        const auto r = conn_->exec("echo e" + std::to_string(i), 5);
        EXPECT_EQ(r.out, "e" + std::to_string(i) + "\n");
        EXPECT_FALSE(sftp_->list_dir(remote_).empty());
    }
    // If the worker had ended early, the rounds above would have shown nothing about a busy
    // connection.
    EXPECT_EQ(busy.wait_for(0s), std::future_status::timeout) << "the transfers should still run";
    // Must come before get(), which waits for a loop that ends only on stop or an error. get()
    // also throws what the worker passed on.
    stop = true;
    busy.get();
    EXPECT_TRUE(conn_->check_link());
}

// batch picks the batch call with a single item instead of the plain one, so both paths meet a
// lost connection.
struct KillCase {
    const char* name;
    bool upload;
    bool batch;
};

// Not built on SftpTransfers: the test kills the server's connections, so it starts a server of
// its own.
class SftpKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(SftpKilled, ServerKilledMidTransferFailsWithoutHanging) {
    const auto& c = GetParam();
    testsupport::TempHome home;
    testsupport::TempDir local;
    SshdFixture sshd;
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    auto conn = SshConnection::connect(testsupport::key_options(sshd));
    auto sftp = conn->open_sftp();
    const auto src = local.path() / "big";
    write_bytes(src, random_bytes(64 * 1024 * 1024, 7));
    const std::string remote = sshd.user_dir().string() + "/big";
    // A download needs the file on the server first; this one runs undisturbed.
    if (!c.upload) sftp->upload(src, remote);
    std::promise<void> flowing;
    std::atomic<bool> told{false};
    const auto target = local.path() / "back";
    auto run = std::async(std::launch::async, [&] {
        // Progress is reported many times, but a promise can be set only once and throws the
        // second time. The exchange lets just the first caller through.
        auto note = [&] {
            if (!told.exchange(true)) flowing.set_value();
        };
        try {
            if (c.batch) {
                std::vector<SftpBatchItem> items{{c.upload ? src : target, remote}};
                auto p = [&](size_t, uint64_t done, uint64_t) {
                    // Tells the main thread after more than 4 of the 64 MiB, so the kill falls in
                    // the middle of the transfer.
                    if (done > 4 * 1024 * 1024) note();
                    return true;
                };
                c.upload ? sftp->upload_batch(items, p) : sftp->download_batch(items, p);
            } else {
                auto p = [&](uint64_t done, uint64_t) {
                    if (done > 4 * 1024 * 1024) note();
                    return true;
                };
                c.upload ? sftp->upload(src, remote, p) : sftp->download(remote, target, p);
            }
        } catch (...) {
            // A transfer that fails before 4 MiB must tell as well, or the main thread would wait
            // for ever below. The error is thrown on, so run.get() still sees it.
            note();
            throw;
        }
    });
    flowing.get_future().wait();
    sshd.kill_connections();
    // The limit is what catches a transfer that hangs on a dead connection; get() alone would wait
    // with it.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_THROW(run.get(), SshError);
    if (!c.upload) {
        // The partial download must be gone even though the connection is.
        EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_FALSE(conn->check_link());
}

INSTANTIATE_TEST_SUITE_P(Cases, SftpKilled,
                         ::testing::Values(KillCase{"upload", true, false},
                                           KillCase{"download", false, false},
                                           KillCase{"upload_batch", true, true},
                                           KillCase{"download_batch", false, true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A server that allows no second channel: uploads go one after another over
// the listing channel, writing an existing file into itself (its inode,
// links and mode stay, a shorter content cuts it) and never removing it; a
// refused or cancelled write says what the file holds.
TEST(SftpOneChannel, UploadsWriteExistingFilesInPlaceAndNeverRemoveThem) {
    // One session for each connection: the listing channel takes it, so the server refuses another
    // for the transfers.
    SshdFixture::Limits limits;
    limits.max_sessions = 1;
    SshdFixture server(limits);
    testsupport::TempHome home;
    testsupport::TempDir local;
    server.trust_host_key(home.path() / ".ssh" / "known_hosts");
    auto conn = SshConnection::connect(testsupport::key_options(server));
    auto sftp = conn->open_sftp();
    const std::string dir = server.user_dir().string();
    // Each file gets a second hard link, through which the test later sees whether the same file
    // was written or a new one put in its place. The big file is 8 MiB of zeros.
    ASSERT_EQ(
        server.run_as_user(
            "cd '" + dir +
            "' && printf 'old, longer content' > a.txt && ln a.txt b.txt"
            " && chmod 0750 a.txt && head -c 8388608 /dev/zero > big.bin && ln big.bin big.link"),
        0);
    struct stat before {};
    // Read from the file system directly, so inode, mode and link count do not depend on what the
    // client reports.
    ASSERT_EQ(::stat((dir + "/a.txt").c_str(), &before), 0);
    write_bytes(local.path() / "a.txt", "new");
    sftp->upload(local.path() / "a.txt", dir + "/a.txt");
    struct stat after {};
    ASSERT_EQ(::stat((dir + "/a.txt").c_str(), &after), 0);
    // A replacement by rename would leave the old text under b.txt. A write that did not cut the
    // file would leave "new, longer content" in both.
    EXPECT_EQ(file_text(dir + "/b.txt"), "new") << "the other link sees it";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    // Both names must still belong to the one file.
    EXPECT_EQ(after.st_nlink, 2u);

    // A new file the usual way.
    sftp->upload(local.path() / "a.txt", dir + "/fresh.txt");
    EXPECT_EQ(file_text(dir + "/fresh.txt"), "new");

    // Cancelled half-way: the file stays, and the error says what it holds.
    write_bytes(local.path() / "big.bin", std::string(8u << 20, 'x'));
    try {
        sftp->upload(local.path() / "big.bin", dir + "/big.bin",
                     [](uint64_t done, uint64_t) { return done < (1u << 20); });
        ADD_FAILURE() << "not cancelled";
    } catch (const SshError& e) {
        const std::string text = e.what();
        // Only the start of the text is compared, since the number after "only the first" depends
        // on how far the writing had got.
        EXPECT_EQ(text.rfind("Transfer cancelled: " + dir +
                                 "/big.bin (the file was written in place and is now incomplete: "
                                 "only the first ",
                             0),
                  0u)
            << text;
    }
    EXPECT_TRUE(fs::exists(dir + "/big.bin"));
    // Seen through the other link the file still has its full 8 MiB, so it was not cut to nothing
    // before the new bytes were written.
    EXPECT_EQ(fs::file_size(dir + "/big.link"), 8u << 20);
    sftp->close();
}

// A disk that fills up: OpenSSH's server answers only "Failure"; the error
// says what happened. The small file system is mounted in a mount namespace
// of this thread alone (the machine's mounts stay as they are); the server
// started after it, from this thread, sees it.
TEST(SftpFullDisk, AnUploadThatFillsTheDiskSaysSoAndLeavesNothing) {
    // Needs the right to mount. Only the calling thread moves to the new namespace, along with the
    // threads and processes it starts afterwards.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // Where mounts are shared, as they are by default on many systems, a mount made here would
    // spread back to the machine. Making the whole tree private stops that, so it has to come
    // before the tmpfs.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    const testsupport::TestAccount& account = testsupport::test_account();
    const fs::path full = account.home / "full-disk";
    fs::create_directories(full);
    // The file system is owned by the test account, since the server writes as that user; with
    // mode 0755 no other ordinary user could. 64k is an eighth of the file to be uploaded.
    const std::string options = "size=64k,mode=0755,uid=" + std::to_string(account.uid) +
                                ",gid=" + std::to_string(account.gid);
    ASSERT_EQ(::mount("tovarin-full", full.c_str(), "tmpfs", 0, options.c_str()), 0)
        << std::strerror(errno);
    {
        // The block ends the connection and the server before the umount below, which would fail
        // as long as something held the file system open.
        SshdFixture server;
        testsupport::TempHome home;
        testsupport::TempDir local;
        server.trust_host_key(home.path() / ".ssh" / "known_hosts");
        auto conn = SshConnection::connect(testsupport::key_options(server));
        auto sftp = conn->open_sftp();
        write_bytes(local.path() / "big.bin", random_bytes(512 * 1024, 7));
        const std::string target = full.string() + "/big.bin";
        try {
            sftp->upload(local.path() / "big.bin", target);
            ADD_FAILURE() << "512 KiB fitted into 64 KiB";
        } catch (const SftpError& e) {
            // The whole text is compared, so the bare "Failure" of the server must not show
            // through.
            EXPECT_EQ(std::string(e.what()), target + ": No space left on device");
        }
        EXPECT_TRUE(fs::is_empty(full)) << "no partial file stays";
        sftp->close();
    }
    EXPECT_EQ(::umount(full.c_str()), 0) << std::strerror(errno);
    // Comes after the umount: a folder that is still a mount point cannot be removed.
    fs::remove(full);
}
