/*
 * Drives an ErrorLogManager through adds, updates and deletes, then compares its entries in memory
 * with the encrypted file, which the fixture decrypts with the same key. The fixture's clock
 * stands still until a test changes it, so ids and fractions of a second can be predicted. A
 * second manager on the same CryptoManager acts as a restart and has to load what the first one
 * saved. Other tests put damaged content in place before the manager is built, or make the file
 * write fail. The last test checks the timestamp text alone, under a fixed time zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/timing.h"
#include "storage/atomic_file.h"
#include "storage/crypto_manager.h"
#include "storage/error_log_manager.h"
#include "storage/json_text.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

class ErrorLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The callback reads the member through this, so a test moves time by changing now_, and
        // the callback must not outlive the fixture.
        set_clock([this] { return now_; });
    }
    void TearDown() override { set_clock({}); }

    // The file's array, decrypted with the same key.
    json file_array() {
        // A missing file fails the check but does not end the helper, so decrypt gets an empty
        // string instead of an empty optional being read.
        auto text = read_file(home_.path() / ".tovarin_error_log.enc");
        EXPECT_TRUE(text.has_value());
        return json_text::parse(crypto_.decrypt(text.value_or("")));
    }
    // The stream is a temporary that closes at the end of the statement, so the bytes are on file
    // before a manager loads them.
    void write_envelope_of(const std::string& plain) {
        std::ofstream(home_.path() / ".tovarin_error_log.enc", std::ios::binary)
            << crypto_.encrypt(plain);
    }
    // Comparing rfind at position 0 with 0 is a prefix test; whatever follows the dash in the name
    // is left open.
    std::vector<fs::path> set_aside() {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(home_.path()))
            if (e.path().filename().string().rfind(".tovarin_error_log.enc.unreadable-", 0) == 0)
                out.push_back(e.path());
        return out;
    }

    // Must stay declared before crypto_, whose initialiser uses its path.
    testsupport::TempHome home_;
    CryptoManager crypto_{home_.path()};
    double now_ = 1780000000.25;
};

TEST_F(ErrorLogTest, NewEntryHasItsFieldsAndStandsFirst) {
    ErrorLogManager log(crypto_);
    EXPECT_EQ(log.log_path, home_.path() / ".tovarin_error_log.enc");
    EXPECT_TRUE(log.get_logs().empty());
    EXPECT_FALSE(fs::exists(log.log_path)) << "nothing is written before the first change";
    EXPECT_EQ(log.add_log("db-1", "Connection lost unexpectedly."), "1780000000-db-1");
    // 1780000000.25 + 7.5 is 1780000007.75: the id keeps the whole seconds, 1780000007, and the
    // timestamp ends in .750000.
    now_ += 7.5;
    EXPECT_EQ(log.add_log("web \xC3\xBC", "Connection lost unexpectedly."),
              "1780000007-web \xC3\xBC");

    const auto& logs = log.get_logs();
    ASSERT_EQ(logs.size(), 2u);
    std::vector<std::string> keys;
    // The ordered JSON type keeps insertion order, so this checks the sequence of the fields as
    // well as their names.
    for (auto& [k, v] : logs[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "session_label", "reason",
                                              "reconnect_attempts", "final_status"}));
    EXPECT_EQ(logs[0]["session_label"], "web \xC3\xBC");
    EXPECT_EQ(logs[0]["reconnect_attempts"], 0);
    EXPECT_EQ(logs[0]["final_status"], "Attempting to reconnect...");
    // Only the fraction is fixed here, because date and hour depend on the time zone of the
    // machine, which this fixture does not set.
    EXPECT_TRUE(std::regex_match(logs[0]["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.750000)")))
        << logs[0]["timestamp"];
    EXPECT_EQ(logs[1]["id"], "1780000000-db-1");

    json arr = file_array();
    ASSERT_TRUE(arr.is_array());
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_EQ(arr[0], logs[0]);
    EXPECT_EQ(arr[1], logs[1]);
    const std::string raw = *read_file(log.log_path);
    EXPECT_EQ(raw.find('\n'), std::string::npos);
    EXPECT_EQ(raw.find("db-1"), std::string::npos) << "the file is sealed";

    // Loads from disk alone, so equality proves that a save and a load lose nothing.
    ErrorLogManager again(crypto_);
    EXPECT_EQ(again.get_logs(), logs);
}

TEST_F(ErrorLogTest, UpdatesChangeOnlyTheNewestEntryWithTheId) {
    ErrorLogManager log(crypto_);
    const std::string id = log.add_log("db-1", "Connection lost unexpectedly.");
    // Each update replaces the value set before it, so one entry ends at 3 and its other fields
    // stay as they were.
    for (int attempt = 1; attempt <= 3; ++attempt)
        log.update_log(id, {{"reconnect_attempts", attempt}});
    EXPECT_EQ(log.get_logs()[0]["reconnect_attempts"], 3);
    EXPECT_EQ(log.get_logs()[0]["final_status"], "Attempting to reconnect...");

    // Same label within the same second: the same id.
    EXPECT_EQ(log.add_log("db-1", "Connection lost unexpectedly."), id);
    log.add_log("other", "x");
    // The list now reads "other", new db-1, old db-1. The update stops at index 1, the newer of
    // the two, and adds "note" as a new key, while index 2 keeps its 3 attempts.
    log.update_log(id, {{"final_status", "Reconnected after 0 attempt(s)."}, {"note", "added"}});
    const auto& logs = log.get_logs();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[1]["final_status"], "Reconnected after 0 attempt(s).");
    EXPECT_EQ(logs[1]["note"], "added");
    EXPECT_EQ(logs[2]["final_status"], "Attempting to reconnect...");
    EXPECT_EQ(logs[2]["reconnect_attempts"], 3);
    EXPECT_EQ(ErrorLogManager(crypto_).get_logs(), logs);

    // Unlike an update, a delete takes out both entries that share the id, so three entries become
    // one.
    log.delete_logs({id});
    ASSERT_EQ(log.get_logs().size(), 1u);
    EXPECT_EQ(log.get_logs()[0]["session_label"], "other");
    EXPECT_EQ(file_array().size(), 1u);
}

TEST_F(ErrorLogTest, UpdateOfAnUnknownIdStillRewritesTheFile) {
    ErrorLogManager log(crypto_);
    log.add_log("a", "r");
    const std::string before = *read_file(log.log_path);
    // A copy, not a reference, so the later comparison is with the state before the updates.
    const auto logs = log.get_logs();
    log.update_log("no-such-id", {{"final_status", "x"}});
    log.update_log(logs[0]["id"], json::array({1, 2}));  // not a map: nothing to set
    EXPECT_EQ(log.get_logs(), logs);
    // The entries are unchanged, so the bytes can differ only because encrypting the same text
    // again gives another envelope.
    EXPECT_NE(*read_file(log.log_path), before) << "a fresh envelope was written";
    EXPECT_EQ(file_array(), json(logs));
}

TEST_F(ErrorLogTest, DeleteKeepsOrderOfTheRest) {
    ErrorLogManager log(crypto_);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(log.add_log("s" + std::to_string(i), "r"));
        // A new second for each entry; the labels differ as well, so the five ids are distinct.
        now_ += 1;
    }
    log.delete_logs({ids[1], ids[3], "unknown"});
    std::vector<std::string> left;
    for (auto& e : log.get_logs()) left.push_back(e["id"]);
    // Newest first, the list was s4, s3, s2, s1, s0. Without s1 and s3 it is s4, s2, s0, and the
    // unknown id changes nothing.
    EXPECT_EQ(left, (std::vector<std::string>{ids[4], ids[2], ids[0]}));
    log.delete_logs({});
    EXPECT_EQ(log.get_logs().size(), 3u);
}

// One damaged file. The content is a function because most cases need the key of the running test,
// which does not exist yet when the table is built. The name becomes part of the test's name, so
// it may hold only letters, digits and underscores.
struct BadFile {
    const char* name;
    std::function<std::string(const CryptoManager&)> content;
    size_t entries_kept;  // of a readable array with stray elements
};

class ErrorLogBadFile : public ErrorLogTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(ErrorLogBadFile, LoadsWhatIsReadableAndNeverOverwritesTheRest) {
    const BadFile& c = GetParam();
    const std::string content = c.content(crypto_);
    std::ofstream(home_.path() / ".tovarin_error_log.enc", std::ios::binary) << content;
    testing::internal::CaptureStdout();
    ErrorLogManager log(crypto_);
    EXPECT_EQ(log.get_logs().size(), c.entries_kept);
    // The add forces a save, the moment at which an unreadable file could be lost.
    log.add_log("new", "Connection lost unexpectedly.");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ErrorLogManager(crypto_).get_logs().size(), c.entries_kept + 1);
    auto aside = set_aside();
    // Content that gave no entries must survive byte for byte under another name. An empty file
    // has nothing to keep, and an array with some usable entries counts as readable, so neither is
    // set aside.
    if (c.entries_kept == 0 && !content.empty()) {
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(*read_file(aside[0]), content);
    } else {
        EXPECT_TRUE(aside.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ErrorLogBadFile,
    ::testing::Values(
        BadFile{"empty", [](const CryptoManager&) { return std::string(); }, 0},
        BadFile{"other_key",
                [](const CryptoManager&) {
                    // "[]" would load as zero entries under the right key too; the copy set aside
                    // is what shows that it did not decrypt.
                    testsupport::TempDir other;
                    return CryptoManager(other.path()).encrypt("[]");
                },
                0},
        BadFile{"not_base64", [](const CryptoManager&) { return std::string("%%%% not it"); }, 0},
        BadFile{"binary", [](const CryptoManager&) { return std::string("\x00\x01\xff\xfe", 4); },
                0},
        BadFile{"truncated",
                [](const CryptoManager& c) {
                    std::string e = c.encrypt("[{\"id\": \"1-a\"}]");
                    return e.substr(0, e.size() / 2);
                },
                0},
        BadFile{"object_not_array",
                [](const CryptoManager& c) { return c.encrypt("{\"id\": \"1-a\"}"); }, 0},
        BadFile{"malformed_json", [](const CryptoManager& c) { return c.encrypt("[{\"id\": "); },
                0},
        BadFile{"not_utf8", [](const CryptoManager& c) { return c.encrypt("[\"\xff\xfe\"]"); }, 0},
        BadFile{"too_deep",
                [](const CryptoManager& c) {
                    return c.encrypt(std::string(5000, '[') + std::string(5000, ']'));
                },
                0},
        BadFile{"stray_elements",
                [](const CryptoManager& c) {
                    // Of six elements the two objects stay, even the one with a number as id and
                    // an array as reason. The number, string, null and inner array are dropped.
                    return c.encrypt(
                        R"([{"id": "1-a"}, 5, "x", null, [], {"id": 7, "reason": ["odd"]}])");
                },
                2}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(ErrorLogTest, EntriesWithOddFieldsAreHandledWithoutFailing) {
    write_envelope_of(
        R"([{"id": 7}, {"reason": "no id"}, {"id": "9-x", "reconnect_attempts": "2"}])");
    ErrorLogManager log(crypto_);
    ASSERT_EQ(log.get_logs().size(), 3u);
    log.update_log("9-x", {{"reconnect_attempts", 3}});
    // The string "7" does not match the number 7, so the first entry is neither updated here nor
    // deleted below; only "9-x" goes, leaving two.
    log.update_log("7", {{"final_status", "x"}});
    EXPECT_EQ(log.get_logs()[2]["reconnect_attempts"], 3);
    EXPECT_FALSE(log.get_logs()[0].contains("final_status"));
    log.delete_logs({"7", "9-x"});
    EXPECT_EQ(log.get_logs().size(), 2u);
}

TEST_F(ErrorLogTest, FailedWriteKeepsEntriesInMemoryAndTheOldFile) {
    ErrorLogManager log(crypto_);
    log.add_log("a", "r");
    const std::string before = *read_file(log.log_path);
    set_atomic_write_failure_after(3);
    testing::internal::CaptureStdout();
    // A failed save does not fail the call: the id still comes back and the entry stays in memory.
    const std::string id = log.add_log("b", "r");
    log.update_log(id, {{"reconnect_attempts", 1}});
    const std::string out = testing::internal::GetCapturedStdout();
    set_atomic_write_failure_after(-1);
    EXPECT_EQ(id, "1780000000-b");
    EXPECT_EQ(log.get_logs().size(), 2u);
    EXPECT_EQ(log.get_logs()[0]["reconnect_attempts"], 1);
    EXPECT_EQ(*read_file(log.log_path), before);
    EXPECT_NE(out.find("Error saving error log: "), std::string::npos) << out;
    // Only one field changes, but the whole list is saved, so entry "b", which had not reached the
    // disk, is now there too.
    log.update_log(id, {{"reconnect_attempts", 2}});  // the next change writes everything
    EXPECT_EQ(ErrorLogManager(crypto_).get_logs(), log.get_logs());
}

TEST(IsoLocalTimestamp, MicrosecondsOnlyWhenNotZero) {
    const char* tz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string old = tz ? tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(iso_local_timestamp(0.0), "1970-01-01T00:00:00");
    EXPECT_EQ(iso_local_timestamp(1780000000.0), "2026-05-28T20:26:40");
    EXPECT_EQ(iso_local_timestamp(1780000000.5), "2026-05-28T20:26:40.500000");
    // The nearest double is about .00012493, so cutting off digits would print .000124; the value
    // has to be rounded.
    EXPECT_EQ(iso_local_timestamp(1780000000.000125), "2026-05-28T20:26:40.000125");
    // An unset TZ means something else than an empty one, so it is removed again, not set to "".
    if (tz)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
