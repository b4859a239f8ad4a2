/*
 * Checks how saved connections travel from memory to a JSON file in the home directory and back,
 * with secrets encrypted on disk only. Nearly every test works in a temporary home: it saves
 * records or plants raw bytes, then compares the file's text and the reloaded records with what
 * went in. The damaged-file cases share one parameterised test that loads, then saves, then looks
 * for a copy put aside. Console output is captured where a message, or silence, is part of the
 * expected behaviour. Failed writes and an unusable key must leave the earlier state on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/atomic_file.h"
#include "storage/crypto_manager.h"
#include "storage/json_text.h"
#include "storage/session_state_manager.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// GoogleTest permits one stdout capture at a time, so f must not start another. An exception from
// f would leave the capture open.
template <class F>
std::string stdout_of(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// rfind with position 0 can match only at the start of the name, so this is a prefix test.
// Whatever follows the dash is ignored.
std::vector<fs::path> set_aside(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".tovarin_sessions.json.unreadable-", 0) == 0)
            out.push_back(e.path());
    return out;
}

// ordered_json iterates in insertion order, so comparing two of these lists checks the order of
// the keys as well as their names.
std::vector<std::string> keys_of(const json& o) {
    std::vector<std::string> k;
    for (auto& [name, v] : o.items()) k.push_back(name);
    return k;
}

// The password ends in a two-byte UTF-8 letter plus "t". The tests search for the ASCII part
// "s3cr", which would appear unchanged even in escaped JSON.
const json kPassword = {{"protocol", "SSH"},
                        {"host", "10.0.0.5"},
                        {"user", "root"},
                        {"port", 22},
                        {"method", "password"},
                        {"pass", "s3cr\xC3\xABt"},
                        {"label", "root@10.0.0.5:22"}};
const json kKey = {{"protocol", "SSH"},
                   {"host", "h"},
                   {"user", "u"},
                   {"port", 2200},
                   {"method", "key"},
                   {"key_path", "/home/u/.ssh/id_ed25519"},
                   {"key_passphrase", "hush-hush-9"},
                   {"label", "u@h:2200"},
                   // A restored session brings its forwards back.
                   {"tunnels", json::parse(R"([{"kind":"local","bind_address":"127.0.0.1",
                       "bind_port":8080,"target_host":"db.internal","target_port":5432}])")}};
// The empty password is deliberate: an empty string still has to be encrypted, unlike a secret
// that is not text.
const json kFtp = {
    {"protocol", "FTP/FTPS"}, {"host", "ftp.local"},     {"port", 21}, {"user", ""}, {"pass", ""},
    {"secure", true},         {"label", "ftp@ftp.local"}};
const json kSerial = {{"protocol", "Serial (COM)"},
                      {"port_path", "/dev/ttyUSB0"},
                      {"baud", 115200},
                      {"label", "/dev/ttyUSB0 @ 115200"}};
const json kNoLabel = {{"protocol", "Telnet"}, {"host", "127.0.0.1"}, {"port", 23}};

// Members are built in the order declared: the temporary home first, then crypto, which state
// takes in its constructor, and path, which needs home. Destruction runs in reverse, so the home
// outlasts its users.
struct SessionState : testing::Test {
    testsupport::TempHome home;
    CryptoManager crypto;
    SessionStateManager state{crypto};
    fs::path path = home.path() / ".tovarin_sessions.json";
    // A failed ASSERT here returns from this helper only; the calling test is marked failed but
    // carries on.
    void write_raw(const std::string& s) { ASSERT_TRUE(write_file_atomic(path, s)); }
};

TEST_F(SessionState, RecordsRoundTripWithSecretsEnvelopedInTheFile) {
    const std::vector<ConnectionDetails> records{kPassword, kKey, kFtp, kSerial, kNoLabel};
    // Saving encrypts the secrets, and the caller's records must not change with it; this copy is
    // what they are compared with afterwards.
    const auto copy = records;
    EXPECT_EQ(state.session_path(), path);
    state.save_sessions(records);
    EXPECT_EQ(records, copy);

    const std::string text = *read_file(path);
    // Four-space indents, ASCII only, the form a re-dump gives byte for byte.
    const json file = json_text::parse(text);
    EXPECT_EQ(text, json_text::dump(file));
    EXPECT_EQ(text.substr(0, 6), "[\n    ");
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }));
    EXPECT_EQ(text.find("hush-hush"), std::string::npos);
    EXPECT_EQ(text.find("s3cr"), std::string::npos);
    ASSERT_EQ(file.size(), records.size());
    // Record by record, the file must hold the same keys in the same order, with only the two
    // secret fields differing. Those are decrypted with the fixture's own CryptoManager to prove
    // that the original text is recoverable.
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(keys_of(file[i]), keys_of(records[i]));
        for (auto& [k, v] : records[i].items()) {
            if (k == "pass" || k == "key_passphrase") {
                // Must be an ASSERT: get<std::string>() below throws on a value that is not a
                // string.
                ASSERT_TRUE(file[i][k].is_string());
                EXPECT_NE(file[i][k], v);  // the empty FTP password too: it is text
                EXPECT_EQ(crypto.decrypt(file[i][k].get<std::string>()), v.get<std::string>());
            } else {
                EXPECT_EQ(file[i][k], v) << k;  // same JSON types: 22, true, 115200
            }
        }
    }
    EXPECT_EQ(state.load_sessions(), records);
    // Index 1 is kKey, the one record with tunnels.
    EXPECT_EQ(detail_tunnels(state.load_sessions()[1]),
              (std::vector<StoredTunnel>{{"local", "127.0.0.1", 8080, "db.internal", 5432}}));
}

// Plain secrets load unchanged, and the load prints one line for each: kPassword has pass and kKey
// has key_passphrase, hence two newlines. The next save replaces them with encrypted text.
TEST_F(SessionState, PlainTextSecretsOfEarlierFilesAreReadAsSuchAndSealedOnTheNextSave) {
    json old = json::array({kPassword, kKey});
    write_raw(old.dump(4));
    std::vector<ConnectionDetails> loaded;
    const std::string out = stdout_of([&] { loaded = state.load_sessions(); });
    EXPECT_EQ(loaded, (std::vector<ConnectionDetails>{kPassword, kKey}));
    // One decryption line per plain value, never the value itself.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(out.find("s3cr"), std::string::npos);
    EXPECT_EQ(out.find("hush-hush"), std::string::npos);
    state.save_sessions(loaded);
    const std::string text = *read_file(path);
    EXPECT_EQ(text.find("hush-hush"), std::string::npos);
    EXPECT_EQ(state.load_sessions(), loaded);
}

// Only string secrets are encrypted. The number 1234 and the null go to the file as they are, so
// the parsed file can be compared with the record directly.
TEST_F(SessionState, SecretsThatAreNotTextAreKeptAsTheyAre) {
    const json odd = {{"label", "odd"}, {"pass", 1234}, {"key_passphrase", nullptr}};
    state.save_sessions({odd});
    EXPECT_EQ(json_text::parse(*read_file(path))[0], odd);
    EXPECT_EQ(state.load_sessions(), std::vector<ConnectionDetails>{odd});
}

// U+1F30D lies beyond 16 bits and is written as the surrogate pair d83c df0d. The stray byte FF
// cannot be valid UTF-8, so it comes back as U+FFFD, the bytes EF BF BD, and the save still
// succeeds.
TEST_F(SessionState, NonAsciiIsEscapedAndInvalidUtf8DoesNotLoseTheSave) {
    const json named = {{"label", "b\xC3\xBCro \xF0\x9F\x8C\x8D"}, {"host", "bad\xFF"}};
    state.save_sessions({named});
    const std::string text = *read_file(path);
    EXPECT_NE(text.find("\"b\\u00fcro \\ud83c\\udf0d\""), std::string::npos) << text;
    auto loaded = state.load_sessions();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["label"], named["label"]);
    EXPECT_EQ(loaded[0]["host"], "bad\xEF\xBF\xBD");
}

TEST_F(SessionState, ClearRemovesTheFileAndEmptyListsAreKept) {
    state.clear_sessions();  // nothing there: no error
    // Saving no sessions writes an empty array; only clear_sessions removes the file.
    state.save_sessions({});
    EXPECT_EQ(*read_file(path), "[]");
    EXPECT_TRUE(state.load_sessions().empty());
    state.clear_sessions();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(state.load_sessions().empty());
}

struct BadFile {
    const char* name;
    std::string bytes;
    std::vector<ConnectionDetails> expected;
    // True when the next save has to keep the old bytes under another name before writing.
    bool set_aside_on_save;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in BadFile's namespace.
// Without it a failure could dump the raw bytes of a parameter, about 30 MiB for one case.
void PrintTo(const BadFile& b, std::ostream* os) {
    *os << b.name;
}

class SessionStateBadFile : public testing::TestWithParam<BadFile> {};

TEST_P(SessionStateBadFile, LoadsAsDocumentedAndIsNeverLost) {
    testsupport::TempHome home;
    CryptoManager crypto;
    SessionStateManager state(crypto);
    ASSERT_TRUE(write_file_atomic(state.session_path(), GetParam().bytes));
    std::vector<ConnectionDetails> got;
    const std::string out = stdout_of([&] { got = state.load_sessions(); });
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_EQ(out, "");  // nothing offered, no message
    // Whatever the save prints is swallowed and not checked here.
    stdout_of([&] { state.save_sessions({kSerial}); });
    auto kept = set_aside(home.path());
    ASSERT_EQ(kept.size(), GetParam().set_aside_on_save ? 1u : 0u);
    if (!kept.empty()) {
        EXPECT_EQ(read_file(kept[0]), GetParam().bytes);
    }
    EXPECT_EQ(state.load_sessions(), std::vector<ConnectionDetails>{kSerial});
}

std::vector<BadFile> bad_files() {
    std::string binary;
    // 13 is odd, so i * 13 modulo 256 runs through every byte value, four times over 1024 steps.
    for (int i = 0; i < 1024; ++i) binary += static_cast<char>(i * 13);
    const std::string good = json::array({kSerial, kNoLabel}).dump(4);
    // Content that is not a readable array gives no sessions and is put aside. A readable array
    // keeps its objects and drops other elements without being put aside: of the six mixed
    // elements only the "ok" record survives. In not_utf8, C3 needs a continuation byte and 28 is
    // not one. The huge case is 30 << 20 spaces followed by an array that never closes.
    return {
        {"empty", "", {}, false},
        {"truncated", good.substr(0, good.size() / 2), {}, true},
        {"binary", binary, {}, true},
        {"not_utf8", "[{\"label\": \"\xC3\x28\"}]", {}, true},
        {"object_top_level", "{\"label\": \"x\"}", {}, true},
        {"string_top_level", "\"[]\"", {}, true},
        {"too_deep", std::string(5000, '[') + std::string(5000, ']'), {}, true},
        {"huge", "[" + std::string(30 << 20, ' ') + "1,", {}, true},
        {"elements_of_other_types",
         "[1, \"x\", null, [], {\"label\": \"ok\"}, true]",
         {json{{"label", "ok"}}},
         false},
        {"element_without_keys", "[{}]", {json::object()}, false},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, SessionStateBadFile, testing::ValuesIn(bad_files()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SessionState, FailedWriteIsReportedAndLeavesTheOldFileWhole) {
    state.save_sessions({kPassword});
    const std::string before = *read_file(path);
    // The failure setting does not belong to the fixture, so it is switched back with -1 right
    // after the save, before it can affect other writes.
    set_atomic_write_failure_after(10);
    const std::string out = stdout_of([&] { state.save_sessions({kKey, kFtp}); });
    set_atomic_write_failure_after(-1);
    EXPECT_EQ(out.rfind("Error saving session state: ", 0), 0u) << out;
    EXPECT_EQ(*read_file(path), before);
    EXPECT_EQ(state.load_sessions(), std::vector<ConnectionDetails>{kPassword});
}

// Does without the fixture, which would build its CryptoManager before the test body could plant a
// key file. "short" is the 5 bytes named in the expected message.
TEST(SessionStateManager, UnusableKeyIsReportedAndWritesNothing) {
    testsupport::TempHome home;
    std::ofstream(home.path() / ".terminal_app.key") << "short";
    CryptoManager crypto;
    SessionStateManager state(crypto);
    const std::string out = stdout_of([&] { state.save_sessions({kPassword}); });
    EXPECT_EQ(out.rfind("Error saving session state: key of 5 bytes", 0), 0u) << out;
    EXPECT_FALSE(fs::exists(state.session_path()));
    // Records without secrets need no key.
    state.save_sessions({kSerial});
    EXPECT_EQ(state.load_sessions(), std::vector<ConnectionDetails>{kSerial});
}

}  // namespace
