/*
 * Tests the layer that keeps one JSON value in one encrypted file, and how it behaves when that
 * file is damaged. A load reads the bytes, decrypts, checks UTF-8, parses, checks the kind of the
 * top level and may run a reader; a problem at any of these steps gives the Unreadable state with
 * a reason, not an exception. A save over an unreadable file first moves the old bytes to a new
 * name. A save that fails leaves the file as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/atomic_file.h"
#include "storage/crypto_manager.h"
#include "storage/encrypted_json_file.h"
#include "storage/json_text.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using State = EncryptedJsonFile::State;

namespace {

void write_raw(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// The name is a parameter because the copies are called after the file they came from, followed by
// a suffix that is not checked here.
std::vector<fs::path> set_aside(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(name + ".unreadable-", 0) == 0)
            out.push_back(e.path());
    return out;
}

// Builds home first, since crypto keeps its key file there and path lies inside it.
struct Fixture : testing::Test {
    testsupport::TempHome home;
    CryptoManager crypto;
    fs::path path = home.path() / "store.enc";
};

using EncryptedJsonFileTest = Fixture;

TEST_F(EncryptedJsonFileTest, MissingAndEmptyFilesAreTheEmptyValue) {
    EncryptedJsonFile file(crypto, path);
    EXPECT_EQ(file.load().state, State::Missing);
    EXPECT_FALSE(fs::exists(path));
    // A file of zero bytes gives the same state as no file, so nothing would be put aside for it.
    write_raw(path, "");
    EXPECT_EQ(file.load().state, State::Missing);
}

TEST_F(EncryptedJsonFileTest, FileIsOneAsciiEnvelopeOverIndentedEscapedJson) {
    EncryptedJsonFile file(crypto, path);
    const json value = {{"b\xC3\xBCro", json::array({1, "\xF0\x9F\x8C\x8D", true, nullptr})},
                        {"a", json::object()}};
    ASSERT_TRUE(file.save(value));
    const std::string content = *read_file(path);
    EXPECT_EQ(content.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
    // The exact text is pinned: four spaces per level, an empty object on one line, and non-ASCII
    // characters as escapes. The globe character lies above U+FFFF and so needs two escapes, a
    // surrogate pair.
    EXPECT_EQ(crypto.decrypt(content),
              "{\n    \"b\\u00fcro\": [\n        1,\n        \"\\ud83c\\udf0d\",\n        true,\n"
              "        null\n    ],\n    \"a\": {}\n}");
    auto loaded = file.load();
    ASSERT_EQ(loaded.state, State::Value);
    EXPECT_EQ(loaded.value, value);
    EXPECT_EQ(loaded.value.begin().key(), "b\xC3\xBCro");  // member order kept
}

TEST_F(EncryptedJsonFileTest, InvalidUtf8InAStringIsReplacedNotFatal) {
    EncryptedJsonFile file(crypto, path);
    // FF and FE are never valid in UTF-8. Each becomes one U+FFFD, so two bad bytes give two
    // replacement characters, and the rest of the value is saved normally.
    ASSERT_TRUE(file.save(json::array({"name\xFF\xFE", "ok"})));
    auto loaded = file.load();
    ASSERT_EQ(loaded.state, State::Value);
    EXPECT_EQ(loaded.value, json::array({"name\xEF\xBF\xBD\xEF\xBF\xBD", "ok"}));
}

// One kind of damage: how to make the bytes, which top-level kinds the file may hold, and a word
// the reason must contain.
struct BadFile {
    const char* name;
    // Makes the file content from a crypto manager of the same home.
    std::function<std::string(const CryptoManager&)> make;
    EncryptedJsonFile::Accept accept;
    const char* why;  // part of the reason
};
void PrintTo(const BadFile& b, std::ostream* os) {
    *os << b.name;
}

class EncryptedJsonFileBad : public testing::TestWithParam<BadFile> {};

// Every kind of damage loads as unreadable without a throw; the next save sets
// the old bytes aside first and then writes a readable file.
TEST_P(EncryptedJsonFileBad, UnreadableFileIsSetAsideBeforeTheNextSave) {
    testsupport::TempHome home;
    CryptoManager crypto;
    const fs::path path = home.path() / "store.enc";
    const std::string bytes = GetParam().make(crypto);
    // Written directly, without the class under test, so the file holds exactly the bytes compared
    // at the end.
    write_raw(path, bytes);
    EncryptedJsonFile file(crypto, path, GetParam().accept);
    // The capture spans both load and save, because the line naming the new path must be somewhere
    // in that output.
    testing::internal::CaptureStdout();
    auto loaded = file.load();
    ASSERT_EQ(loaded.state, State::Unreadable);
    EXPECT_NE(loaded.error.find(GetParam().why), std::string::npos) << loaded.error;
    EXPECT_TRUE(loaded.value.is_null());
    // The new value has to be of a kind this file accepts, or the final load would call it
    // unreadable too.
    const json fresh =
        GetParam().accept == EncryptedJsonFile::OBJECT ? json::object() : json::array({1});
    EXPECT_TRUE(file.save(fresh));
    const std::string out = testing::internal::GetCapturedStdout();
    auto kept = set_aside(home.path(), "store.enc");
    ASSERT_EQ(kept.size(), 1u) << out;
    EXPECT_EQ(read_file(kept[0]), bytes);
    // The user is told the full path of the copy, not just that one was made.
    EXPECT_NE(out.find(kept[0].string()), std::string::npos) << out;
    EXPECT_EQ(file.load().value, fresh);
}

// Nested empty arrays: deep(3) gives "[[[]]]".
std::string deep(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

std::vector<BadFile> bad_files() {
    using C = const CryptoManager&;
    auto A = EncryptedJsonFile::OBJECT_OR_ARRAY;
    std::string binary;
    for (int i = 0; i < 512; ++i) binary += static_cast<char>(i * 7);
    // The rows follow the steps of a load. The first ones fail at decryption; from the UTF-8 row
    // on, the envelope is valid and the content inside it is refused for its encoding, its syntax,
    // its top-level kind or its depth.
    return {
        {"garbage_text", [](C) { return std::string("hello, not an envelope"); }, A, "Decryption"},
        {"binary", [binary](C) { return binary; }, A, "Decryption"},
        {"truncated_envelope",
         [](C c) {
             auto e = c.encrypt("[1, 2, 3]");
             // Cuts one whole Base64 group, 52 characters down to 48. What remains is still
             // well-formed text of sufficient length, so its form does not give the cut away.
             return e.substr(0, e.size() - 4);
         },
         A, "Decryption"},
        {"trailing_newline", [](C c) { return c.encrypt("[1]") + "\n"; }, A, "Decryption"},
        {"other_key",
         [](C) {
             // The key belongs to another folder, so the envelope is intact but cannot be opened
             // here.
             testsupport::TempDir d;
             return CryptoManager(d.path()).encrypt("[]");
         },
         A, "Decryption"},
        {"huge_garbage", [](C) { return std::string(40 << 20, 'A'); }, A, "Decryption"},
        {"not_utf8", [](C c) { return c.encrypt("[\"\xC3\x28\"]"); }, A, "UTF-8"},
        {"bad_json", [](C c) { return c.encrypt("{\"a\": [1, 2,"); }, A, "parse"},
        {"json_with_trailing_junk", [](C c) { return c.encrypt("[] x"); }, A, "parse"},
        {"lone_surrogate_escape", [](C c) { return c.encrypt("[\"\\ud800\"]"); }, A, "surrogate"},
        {"string_top_level", [](C c) { return c.encrypt("\"text\""); }, A, "string"},
        {"number_top_level", [](C c) { return c.encrypt("42"); }, A, "number"},
        {"null_top_level", [](C c) { return c.encrypt("null"); }, A, "null"},
        {"array_where_object", [](C c) { return c.encrypt("[]"); }, EncryptedJsonFile::OBJECT,
         "array"},
        {"object_where_array", [](C c) { return c.encrypt("{}"); }, EncryptedJsonFile::ARRAY,
         "object"},
        {"too_deep", [](C c) { return c.encrypt(deep(100000)); }, A, "deeper"},
    };
}

INSTANTIATE_TEST_SUITE_P(Damage, EncryptedJsonFileBad, testing::ValuesIn(bad_files()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(JsonText, ParseErrorsNeverQuoteTheDocument) {
    // Each text fails to parse near the word hunter2, where a parser that quotes its input would
    // leak it into logs. The message has to give a column instead.
    for (const char* text :
         {"[\"hunter2\" hunter2]", "{\"pass\": hunter2}", "[\"hunter2\xC3\x28\"]", "[\"hunter2"}) {
        try {
            json_text::parse(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("column"), std::string::npos) << e.what();
        }
    }
}

TEST_F(EncryptedJsonFileTest, DeepestAllowedDocumentRoundTrips) {
    EncryptedJsonFile file(crypto, path);
    // The limit is inclusive: exactly MAX_DEPTH levels must parse, save and load again.
    ASSERT_TRUE(file.save(json_text::parse(deep(json_text::MAX_DEPTH))));
    EXPECT_EQ(file.load().state, State::Value);
}

TEST_F(EncryptedJsonFileTest, ReaderThatThrowsMakesTheFileUnreadable) {
    EncryptedJsonFile plain(crypto, path);
    ASSERT_TRUE(plain.save(json::array({"x"})));
    // The reader runs on the parsed value during a load. It may refuse it by throwing, and it may
    // also change it, since it gets a reference.
    EncryptedJsonFile strict(crypto, path, EncryptedJsonFile::ARRAY, [](json& v) {
        if (v.at(0) != "y") throw std::runtime_error("first item is not y");
        v = json::array({"read"});
    });
    auto loaded = strict.load();
    EXPECT_EQ(loaded.state, State::Unreadable);
    // The text of the reader's exception is passed on unchanged as the reason.
    EXPECT_EQ(loaded.error, "first item is not y");
    testing::internal::CaptureStdout();
    // Decryption and parsing worked for the old file, yet the reader's refusal is enough for this
    // save to put it aside.
    ASSERT_TRUE(strict.save(json::array({"y"})));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(set_aside(home.path(), "store.enc").size(), 1u);
    // The file now holds "y" and the load returns "read": the reader's change reaches the caller
    // on loading, and saving does not apply it.
    EXPECT_EQ(strict.load().value, json::array({"read"}));
}

TEST_F(EncryptedJsonFileTest, FolderInPlaceOfTheFileIsUnreadableNotEmpty) {
    fs::create_directory(path);
    EncryptedJsonFile file(crypto, path);
    // Calling this Missing would suggest an empty store, although something does occupy the path.
    EXPECT_EQ(file.load().state, State::Unreadable);
}

TEST_F(EncryptedJsonFileTest, FailedWriteLeavesTheOldFileWhole) {
    EncryptedJsonFile file(crypto, path);
    ASSERT_TRUE(file.save(json::array({"old"})));
    const std::string before = *read_file(path);
    // Each value places the failure at a different point of the write, and the new content is far
    // longer than the largest of them.
    for (long long at : {0LL, 1LL, 30LL}) {
        set_atomic_write_failure_after(at);
        std::string error;
        EXPECT_FALSE(file.save(json::array({"new", std::string(1000, 'n')}), &error));
        // Turned off again straight after the save, so that it affects no other write.
        set_atomic_write_failure_after(-1);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(*read_file(path), before);
    }
    EXPECT_EQ(file.load().value, json::array({"old"}));
    // The old file was readable throughout, so a failed save gives no reason to put it aside.
    EXPECT_TRUE(set_aside(home.path(), "store.enc").empty());
}

TEST(EncryptedJsonFile, UnusableKeyFailsTheSaveAndSetsNothingAside) {
    testsupport::TempHome home;
    const fs::path path = home.path() / "store.enc";
    // Not an envelope, so a save that got as far as replacing it would first move it aside. The
    // bad key has to stop the save before that.
    write_raw(path, "some earlier content");
    // Has to be in place before crypto is built, which would otherwise make a good key.
    write_raw(home.path() / ".terminal_app.key", std::string(5, 'k'));
    CryptoManager crypto;
    EncryptedJsonFile file(crypto, path);
    std::string error;
    EXPECT_FALSE(file.save(json::array(), &error));
    EXPECT_NE(error.find("not usable"), std::string::npos) << error;
    EXPECT_EQ(*read_file(path), "some earlier content");
    EXPECT_TRUE(set_aside(home.path(), "store.enc").empty());
}

}  // namespace
