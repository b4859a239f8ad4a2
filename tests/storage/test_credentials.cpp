/*
 * Runs the saved-connections store against a temporary home and looks at it from two sides. A
 * store goes through CredentialsManager to disk and back, while raw() and write_raw() open or
 * forge the same file with the shared CryptoManager, which shows what is sealed and lets tests
 * plant forms that a save would not write. Encryption has two layers: one envelope around the
 * whole JSON text, and inner envelopes around single login fields. Unreadable files load as the
 * default store with a line on standard output, and the next save moves the old bytes aside before
 * it writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/atomic_file.h"
#include "storage/credentials_manager.h"
#include "storage/crypto_manager.h"
#include "storage/json_text.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Rebuilds the groups as one ordered object. Comparing two of these counts the order of groups and
// of keys as well as the values.
json as_json(const SavedConnections& s) {
    json out = json::object();
    for (const auto& [name, entries] : s) out[name] = json(entries);
    return out;
}

// Finds the copies made of unreadable files by the fixed start of their names; whatever follows
// that start is not checked. Directory order is unspecified, so callers index the result only
// after checking that it holds one path.
std::vector<fs::path> set_aside(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".terminal_creds.enc.unreadable-", 0) == 0)
            out.push_back(e.path());
    return out;
}

// GoogleTest allows one capture of standard output at a time, so f must not call this helper
// itself. An exception leaving f would skip the last line and leave the capture running.
template <class F>
std::string stdout_of(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// What a load gives when there is nothing to read or nothing readable: one group named Default
// with no entries.
const json kDefault = {{"Default", json::array()}};

// Declaration order is construction order: the key file is looked up under home, and creds works
// with the same crypto that raw(), write_raw() and seal() use.
struct Creds : testing::Test {
    testsupport::TempHome home;
    CryptoManager crypto;
    CredentialsManager creds{crypto};
    fs::path path = home.path() / ".terminal_creds.enc";

    // The file's JSON, with the inner envelopes as they are.
    json raw() { return json_text::parse(crypto.decrypt(read_file(path).value())); }
    // Adds only the outer envelope, so inner fields land in the file exactly as the test made
    // them. The fatal check ends this helper, not the test that called it.
    void write_raw(const json& value) {
        ASSERT_TRUE(write_file_atomic(path, crypto.encrypt(json_text::dump(value))));
    }
    // Makes an inner envelope, the form a single login field has inside the JSON.
    std::string seal(const std::string& s) { return crypto.encrypt(s); }
};

// Covers two-byte UTF-8 characters in clear and sealed fields, a numeric port and a nested key
// that the store has to carry along untouched.
const json kSsh = {{"label", "web b\xC3\xBCro"},
                   {"protocol", "SSH"},
                   {"host", "10.0.0.7"},
                   {"user", "r\xC3\xB6ot"},
                   {"port", 22},
                   {"method", "password"},
                   {"pass", "p\xC3\xA4ss word"},
                   {"extra", {{"kept", 1}}}};
const json kKey = {{"label", "key login"},
                   {"protocol", "SSH"},
                   {"host", "h"},
                   {"user", "u"},
                   {"port", 2222},
                   {"method", "key"},
                   {"key_path", "/k/id_rsa"},
                   {"key_passphrase", "phrase"}};
// Here the port is text, while the SSH entries hold a number; a round trip has to keep each type
// as it was.
const json kTelnet = {
    {"label", "switch"}, {"protocol", "Telnet"}, {"host", "192.168.1.2"}, {"port", "23"}};
// An empty password is kept as an empty string and is not turned into an envelope.
const json kEmptyPass = {{"label", "nopass"}, {"protocol", "SSH"}, {"host", "h2"},
                         {"user", "u2"},      {"port", 22},        {"method", "password"},
                         {"pass", ""}};

TEST_F(Creds, NoFileGivesTheEmptyDefaultGroupAndCreatesNothing) {
    EXPECT_EQ(creds.data_path(), path);
    EXPECT_EQ(as_json(creds.load_credentials()), kDefault);
    EXPECT_FALSE(fs::exists(path));
    // A file of zero bytes counts as no file: the default comes back and nothing is reported,
    // unlike a damaged file.
    std::ofstream(path).close();  // empty file
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(as_json(creds.load_credentials()), kDefault); }), "");
}

TEST_F(Creds, SecretsAndLoginAreSealedOneByOneEverythingElseInTheClear) {
    SavedConnections in;
    in["Zeta"] = {kSsh, kEmptyPass};
    in["Alpha"] = {kKey, kTelnet};
    in["Empty"] = {};
    // Kept to show that saving seals a copy and leaves the caller's store in plain text.
    const SavedConnections copy = in;
    creds.save_credentials(in);
    EXPECT_EQ(as_json(in), as_json(copy));

    const json file = raw();
    EXPECT_EQ(file,
              json({{"Zeta", file["Zeta"]}, {"Alpha", file["Alpha"]}, {"Empty", json::array()}}));
    std::vector<std::string> groups;
    for (auto& [k, v] : file.items()) groups.push_back(k);
    EXPECT_EQ(groups, (std::vector<std::string>{"Zeta", "Alpha", "Empty"}));
    // Both lists are flattened in the same order, so index i pairs an original entry with its
    // stored form.
    const json plain_entries = json::array({kSsh, kEmptyPass, kKey, kTelnet});
    const json stored =
        json::array({file["Zeta"][0], file["Zeta"][1], file["Alpha"][0], file["Alpha"][1]});
    for (size_t i = 0; i < stored.size(); ++i) {
        const json& want = plain_entries[i];
        const json& got = stored[i];
        std::vector<std::string> want_keys, got_keys;
        for (auto& [k, v] : want.items()) want_keys.push_back(k);
        for (auto& [k, v] : got.items()) got_keys.push_back(k);
        // Sealing must replace values in place; removing a key and adding it again would move it
        // to the end of the entry.
        EXPECT_EQ(got_keys, want_keys);
        for (auto& [k, v] : want.items()) {
            // The rule for sealing: one of four keys, a text, and not empty. In kSsh this picks
            // host, user and pass but leaves port 22 alone; in kEmptyPass it picks host and user
            // but not the empty pass.
            const bool sealed =
                (k == "pass" || k == "key_passphrase" || k == "host" || k == "user") &&
                v.is_string() && !v.get<std::string>().empty();
            if (sealed) {
                // Being different from the plain text is not enough, so the next check opens the
                // inner envelope with the same key and compares the contents.
                EXPECT_NE(got[k], v) << k;
                EXPECT_EQ(crypto.decrypt(got[k].get<std::string>()), v.get<std::string>()) << k;
            } else {
                EXPECT_EQ(got[k], v) << k;  // label, protocol, port, key_path, "" ...
            }
        }
    }
    EXPECT_EQ(as_json(creds.load_credentials()), as_json(copy));
}

TEST_F(Creds, SessionLogChoiceSurvivesInTheClearAndOlderEntriesHaveNone) {
    json on = kSsh, off = kTelnet;
    on["session_log"] = true;
    off["session_log"] = false;
    SavedConnections in;
    in["G"] = {on, off, kKey};
    creds.save_credentials(in);
    const json file = raw();
    EXPECT_EQ(file["G"][0]["session_log"], true);
    EXPECT_EQ(file["G"][1]["session_log"], false);
    const SavedConnections back = creds.load_credentials();
    ASSERT_EQ(back.at("G").size(), 3u);
    EXPECT_EQ(detail_session_log(back.at("G")[0]), true);
    EXPECT_EQ(detail_session_log(back.at("G")[1]), false);
    // An entry without the key reads as no choice made, which callers can tell apart from an
    // explicit false.
    EXPECT_EQ(detail_session_log(back.at("G")[2]), std::nullopt);
    EXPECT_EQ(as_json(back), as_json(in));
}

// The older form is a bare list of entries without groups. Loading it puts them under Ungrouped
// and also writes the file in the grouped form, without waiting for a save.
TEST_F(Creds, LegacyListIsReadAsUngroupedAndRewrittenAtOnce) {
    json legacy = json::array();
    for (json e : {kSsh, kTelnet}) {
        // Seals only the fields an entry has: kTelnet has a host but neither user nor pass. The
        // passphrase is not listed because neither entry holds one.
        for (const char* f : {"pass", "host", "user"})
            if (e.contains(f)) e[f] = seal(e[f].get<std::string>());
        legacy.push_back(e);
    }
    // The load below returns two entries while the rewritten file holds three: a placeholder is
    // hidden from the caller, but the conversion does not delete it.
    legacy.push_back({{"placeholder", true}, {"label", "(empty)"}});
    write_raw(legacy);
    const json want = {{"Ungrouped", json::array({kSsh, kTelnet})}};
    EXPECT_EQ(as_json(creds.load_credentials()), want);
    const json file = raw();
    ASSERT_TRUE(file.is_object());
    ASSERT_EQ(file.size(), 1u);
    ASSERT_EQ(file["Ungrouped"].size(), 3u);  // the rewrite keeps every entry
    // The password must still be sealed after the rewrite, while the label next to it stays
    // readable.
    EXPECT_NE(file["Ungrouped"][0]["pass"], kSsh["pass"]);
    EXPECT_EQ(file["Ungrouped"][0]["label"], kSsh["label"]);
    // This second load reads the grouped form and has to give the same result as the conversion
    // did.
    EXPECT_EQ(as_json(creds.load_credentials()), want);
    // Converting is not a failure to read, so no copy is put aside.
    EXPECT_TRUE(set_aside(home.path()).empty());
}

TEST_F(Creds, PlaceholdersAreDroppedAndGroupsStay) {
    SavedConnections in;
    // The presence of the key marks a placeholder, not its value: null here and false in the next
    // group both cause the entry to be dropped.
    in["Lab"] = {json{{"placeholder", nullptr}}, kTelnet};
    in["Only placeholder"] = {json{{"placeholder", false}, {"label", "x"}}};
    creds.save_credentials(in);
    SavedConnections out = creds.load_credentials();
    EXPECT_EQ(as_json(out),
              json({{"Lab", json::array({kTelnet})}, {"Only placeholder", json::array()}}));
    // Saving the loaded store is what removes placeholders from disk: Lab goes from two entries to
    // one, and the other group stays as an empty list.
    creds.save_credentials(out);
    EXPECT_EQ(raw()["Lab"].size(), 1u);
    EXPECT_EQ(raw()["Only placeholder"], json::array());
}

TEST_F(Creds, StoreUnderAnotherKeyIsReportedReadEmptyAndKeptAside) {
    creds.save_credentials(SavedConnections{{"G", {kSsh}}});
    const std::string old_bytes = *read_file(path);
    // Without its key file, the next CryptoManager makes a new key. The fixture's crypto is not
    // used again in this test.
    fs::remove(crypto.key_path());
    CryptoManager new_crypto;
    CredentialsManager fresh(new_crypto);
    const std::string out =
        stdout_of([&] { EXPECT_EQ(as_json(fresh.load_credentials()), kDefault); });
    EXPECT_NE(out.find("Could not load credentials, file might be corrupt: "), std::string::npos)
        << out;
    // The report must not carry any of the stored password.
    EXPECT_EQ(out.find("p\xC3\xA4ss"), std::string::npos);
    // The first save after the failed load is the step that puts the old file aside; the load
    // alone only reports it.
    stdout_of([&] { fresh.save_credentials(SavedConnections{{"New", {kTelnet}}}); });
    EXPECT_EQ(as_json(fresh.load_credentials()), json({{"New", json::array({kTelnet})}}));
    auto kept = set_aside(home.path());
    ASSERT_EQ(kept.size(), 1u);
    // The copy is the old file byte for byte, so it still opens for whoever has the earlier key.
    EXPECT_EQ(read_file(kept[0]), old_bytes);
}

// One form of the file's JSON together with what loading it should give. The content is made by a
// function because sealed fields need the key of the home that the running test creates.
struct Shape {
    const char* name;
    // The file's JSON, given a sealing function.
    std::function<json(std::function<std::string(const std::string&)>)> make;
    json expected;  // null: unreadable, reported, empty store
};
// GoogleTest calls this when it prints a parameter, so messages show the short name.
void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.name;
}

class CredsShape : public testing::TestWithParam<Shape> {};

// Plants the shape inside a valid outer envelope, which means that a rejection comes from the
// JSON's structure or its inner fields. It then loads, compares, and saves what was loaded.
TEST_P(CredsShape, LoadsAsDocumented) {
    testsupport::TempHome home;
    CryptoManager crypto;
    CredentialsManager creds(crypto);
    const fs::path path = home.path() / ".terminal_creds.enc";
    auto seal = [&](const std::string& s) { return crypto.encrypt(s); };
    const json file = GetParam().make(seal);
    ASSERT_TRUE(write_file_atomic(path, crypto.encrypt(json_text::dump(file))));
    json got;
    const std::string out = stdout_of([&] { got = as_json(creds.load_credentials()); });
    // A null expectation stands for three results at once: the default store, a line on standard
    // output, and one copy put aside by the save.
    const bool unreadable = GetParam().expected.is_null();
    EXPECT_EQ(got, unreadable ? kDefault : GetParam().expected);
    EXPECT_EQ(out.find("Could not load credentials") != std::string::npos, unreadable) << out;
    // Whatever the file held survives the next save when it could not be read.
    stdout_of([&] { creds.save_credentials(creds.load_credentials()); });
    // Readable shapes must leave no copy behind, otherwise ordinary saves would pile up files.
    EXPECT_EQ(set_aside(home.path()).size(), unreadable ? 1u : 0u);
}

std::vector<Shape> shapes() {
    using Seal = std::function<std::string(const std::string&)>;
    // A valid entry with no sealed field. The shapes that add one bad field to it can fail for
    // that field alone.
    const json tel = {{"label", "t"}, {"protocol", "Telnet"}, {"port", "23"}};
    return {
        {"empty_object", [](Seal) { return json::object(); }, kDefault},
        {"empty_legacy_list", [](Seal) { return json::array(); },
         json({{"Ungrouped", json::array()}})},
        {"group_not_a_list",
         [](Seal) {
             return json({{"G", json::object()}});
         },
         nullptr},
        {"group_is_text",
         [](Seal) {
             return json({{"G", "entries"}});
         },
         nullptr},
        {"entry_not_an_object",
         [tel](Seal) {
             // The first entry is fine, yet the number beside it makes the whole file unreadable;
             // no partial store is returned.
             return json({{"G", json::array({tel, 5})}});
         },
         nullptr},
        {"legacy_entry_is_text", [](Seal) { return json::array({"x"}); }, nullptr},
        {"sealed_field_in_plain_text",
         [tel](Seal) {
             // A non-empty host has to be an envelope. Plain text there is not taken as the value
             // but rejects the file.
             json e = tel;
             e["host"] = "10.1.1.1";
             return json({{"G", json::array({e})}});
         },
         nullptr},
        {"sealed_field_of_other_key",
         [tel](Seal) {
             // The other folder has a key of its own. It may vanish when the function returns,
             // since the envelope has been made by then.
             testsupport::TempDir other;
             json e = tel;
             e["pass"] = CryptoManager(other.path()).encrypt("x");
             return json({{"G", json::array({e})}});
         },
         nullptr},
        {"sealed_field_not_utf8",
         [tel](Seal seal) {
             json e = tel;
             // Sealed with the right key, so decryption succeeds; the byte FF never occurs in
             // valid UTF-8, and that is what rejects the file.
             e["user"] = seal("\xFF");
             return json({{"G", json::array({e})}});
         },
         nullptr},
        // Only non-empty texts are sealed; other values are kept as found.
        {"sealed_fields_of_other_types",
         [](Seal) {
             return json({{"G", json::array({{{"label", "odd"},
                                              {"user", 5},
                                              {"host", nullptr},
                                              {"pass", false},
                                              {"key_passphrase", ""}}})}});
         },
         json({{"G", json::array({{{"label", "odd"},
                                   {"user", 5},
                                   {"host", nullptr},
                                   {"pass", false},
                                   {"key_passphrase", ""}}})}})},
        {"entry_without_keys",
         [](Seal) {
             return json({{"G", json::array({json::object()})}});
         },
         json({{"G", json::array({json::object()})}})},
    };
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, CredsShape, testing::ValuesIn(shapes()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(Creds, DamagedFilesOfEveryKindReadAsTheEmptyStore) {
    std::string binary;
    // The step 31 is odd, so each run of 256 bytes holds every byte value once, including zero and
    // the ones above 127.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 31 + 7);
    const std::string good = crypto.encrypt(json_text::dump(json({{"G", json::array()}})));
    // Four kinds of damage: arbitrary bytes, an envelope cut in half, JSON that was never
    // encrypted, and 8 MiB of Base64 letters. Each round replaces the file from the round before.
    for (const std::string& bytes :
         {binary, good.substr(0, good.size() / 2), std::string("{}"), std::string(8 << 20, 'A')}) {
        ASSERT_TRUE(write_file_atomic(path, bytes));
        const std::string out =
            stdout_of([&] { EXPECT_EQ(as_json(creds.load_credentials()), kDefault); });
        EXPECT_NE(out.find("Could not load credentials"), std::string::npos);
    }
}

TEST_F(Creds, FailedSaveShowsTheErrorBoxAndKeepsTheOldFile) {
    creds.save_credentials(SavedConnections{{"G", {kTelnet}}});
    const std::string before = *read_file(path);
    std::vector<std::pair<std::string, std::string>> boxes;
    creds.set_error_box(
        [&](const std::string& t, const std::string& m) { boxes.emplace_back(t, m); });
    // The switch belongs to the file writer and not to creds, so it stays on after the save. It
    // goes back to -1 right away, before a fatal check can end the test.
    set_atomic_write_failure_after(16);
    creds.save_credentials(SavedConnections{{"G", {kTelnet, kSsh}}});
    set_atomic_write_failure_after(-1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, "Error");
    EXPECT_EQ(boxes[0].second.rfind("Could not save encrypted credentials: ", 0), 0u)
        << boxes[0].second;
    // The box has to name a cause after the fixed text, not just the text itself.
    EXPECT_GT(boxes[0].second.size(), std::string("Could not save encrypted credentials: ").size());
    EXPECT_EQ(*read_file(path), before);
    EXPECT_EQ(as_json(creds.load_credentials()), json({{"G", json::array({kTelnet})}}));
}

TEST(CredentialsManager, UnusableKeyMakesSaveShowTheBox) {
    testsupport::TempHome home;
    // Five bytes, which is no AES key length. The file must exist before crypto is built, or a
    // good key would be made instead.
    std::ofstream(home.path() / ".terminal_app.key") << "short";
    // Building the manager on a bad key succeeds; the trouble surfaces at the first encryption,
    // here inside the save.
    CryptoManager crypto;
    CredentialsManager creds(crypto);
    std::string text;
    creds.set_error_box([&](const std::string&, const std::string& m) { text = m; });
    creds.save_credentials(SavedConnections{{"G", {kSsh}}});
    EXPECT_NE(text.find("Could not save encrypted credentials: key of 5 bytes"), std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(creds.data_path()));
}

}  // namespace
