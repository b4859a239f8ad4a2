/*
 * Exercises atomic writing, reading and quarantining on real files, with a fresh TempDir for each
 * test. Files are written with write_file_atomic and checked through read_file, stat or a full
 * directory listing, where a leftover temporary file would show. The write failure point and the
 * umask hold for the whole process, so a test that changes one has to put it back before others
 * run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "storage/atomic_file.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Directory order is unspecified, so the names are sorted to make the lists comparable.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The destructor also runs when an ASSERT leaves the test early, so an armed failure does not
// reach the next test; -1 switches it off.
struct FailGuard {
    ~FailGuard() { set_atomic_write_failure_after(-1); }
};

// A full disk at any point of the write leaves the old file whole and no
// temporary file behind.
class AtomicWriteFailure : public testing::TestWithParam<long long> {};

TEST_P(AtomicWriteFailure, OldFileStaysWhole) {
    testsupport::TempDir dir;
    const fs::path p = dir.path() / "store.json";
    const std::string old_content = "old content that must survive";
    // The old content is written before the failure is armed, or there would be nothing to
    // preserve.
    ASSERT_TRUE(write_file_atomic(p, old_content));
    const std::string fresh(4096, 'n');
    FailGuard guard;
    set_atomic_write_failure_after(GetParam());
    std::string error;
    EXPECT_FALSE(write_file_atomic(p, fresh, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_file(p), old_content);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
    // The same write must succeed once the failure is off, so a failed attempt leaves nothing that
    // blocks the next.
    set_atomic_write_failure_after(-1);
    EXPECT_TRUE(write_file_atomic(p, fresh));
    EXPECT_EQ(read_file(p), fresh);
}

// The start, one byte in, the middle and one byte short of the 4096 that the test writes; an
// offset past the end might not fail at all.
INSTANTIATE_TEST_SUITE_P(Offsets, AtomicWriteFailure, testing::Values(0, 1, 2048, 4095));

TEST(AtomicFile, NewFileGetsItsModeWhateverTheUmask) {
    testsupport::TempDir dir;
    // A umask of 0 removes no bits, so the 0600 of "a" has to come from the function's own default
    // mode.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(write_file_atomic(dir.path() / "a", "x"));
    ASSERT_TRUE(write_file_atomic(dir.path() / "b", "x", nullptr,
                                  fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read));
    ::umask(old);
    struct stat st {};
    ::stat((dir.path() / "a").c_str(), &st);
    // The mask strips the file type bits. A failed stat cannot pass: st would still be zero here,
    // and would still hold 0600 at the next check.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::stat((dir.path() / "b").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicFile, RenameOntoAFolderFailsAndLeavesNoTemporaryFile) {
    testsupport::TempDir dir;
    // A file cannot be renamed onto a folder, so the failure comes at the last step, when the
    // temporary file already exists and has to be removed.
    fs::create_directory(dir.path() / "store.json");
    std::string error;
    EXPECT_FALSE(write_file_atomic(dir.path() / "store.json", "data", &error));
    EXPECT_NE(error.find("rename"), std::string::npos) << error;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
    EXPECT_FALSE(write_file_atomic(dir.path() / "absent" / "store.json", "data", &error));
}

TEST(AtomicFile, ReadFileTellsMissingAndFoldersApart) {
    testsupport::TempDir dir;
    std::string error;
    EXPECT_EQ(read_file(dir.path() / "absent", &error), std::nullopt);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_EQ(read_file(dir.path(), &error), std::nullopt);
    EXPECT_NE(error.find("directory"), std::string::npos) << error;
    std::string binary;
    // All 256 byte values and a long run of zeros, 200256 bytes together, catch a reader that
    // stops at a zero byte or after one buffer.
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    binary += std::string(200000, '\0');
    ASSERT_TRUE(write_file_atomic(dir.path() / "bin", binary));
    EXPECT_EQ(read_file(dir.path() / "bin"), binary);
    ASSERT_TRUE(write_file_atomic(dir.path() / "empty", ""));
    // An empty file gives an empty string, which is distinct from the nullopt of a failed read.
    EXPECT_EQ(read_file(dir.path() / "empty"), std::string());
}

TEST(AtomicFile, QuarantineKeepsTheBytesUnderADatedName) {
    testsupport::TempDir dir;
    const fs::path p = dir.path() / "store.enc";
    std::vector<fs::path> kept;
    for (int i = 0; i < 3; ++i) {
        // Quarantining moves the file away, so each round writes it anew, with its number in the
        // text to tell the copies apart.
        ASSERT_TRUE(write_file_atomic(p, "damaged " + std::to_string(i)));
        testing::internal::CaptureStdout();
        kept.push_back(quarantine_unreadable(p, "bad envelope"));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(kept.back().string()), std::string::npos) << out;
        EXPECT_NE(out.find("bad envelope"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(p));
    }
    // store.enc.unreadable-YYYYMMDDTHHMMSSZ, then -1, -2 within the same second
    auto well_named = [](const std::string& n) {
        const std::string prefix = "store.enc.unreadable-";
        // The length is checked first because the stamp is indexed up to 15: digits at 0 to 7, T
        // at 8, digits at 9 to 14, Z at 15.
        if (n.rfind(prefix, 0) != 0 || n.size() < prefix.size() + 16) return false;
        const std::string stamp = n.substr(prefix.size(), 16);
        for (size_t i = 0; i < 16; ++i)
            if (i == 8 ? stamp[i] != 'T' : i == 15 ? stamp[i] != 'Z' : !std::isdigit(stamp[i]))
                return false;
        // Nothing or "-1" passes, a bare "-" does not. The number itself is left open, since the
        // three rounds may fall into different seconds.
        const std::string rest = n.substr(prefix.size() + 16);
        return rest.empty() || (rest.size() > 1 && rest[0] == '-' &&
                                rest.find_first_not_of("0123456789", 1) == std::string::npos);
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(well_named(kept[i].filename().string())) << kept[i];
        EXPECT_EQ(read_file(kept[i]), "damaged " + std::to_string(i));
    }
    testing::internal::CaptureStdout();
    // The last round moved p away, so there is nothing to keep and the result is an empty path.
    EXPECT_EQ(quarantine_unreadable(p, "gone"), fs::path());
    testing::internal::GetCapturedStdout();
}

}  // namespace
