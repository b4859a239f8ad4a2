/*
 * Checks the settings file from defaults through loading, saving and damage, then the typed reads
 * on top of it. The manager tests plant or save a file in a temporary home, load it, and compare
 * values, key order or exact text. The typed readers are tested on parsed JSON alone, where a
 * missing or unusable value must turn into its default. The last group covers session log
 * settings: reading them with limits, writing them back into an older file, and letting a single
 * connection override them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/atomic_file.h"
#include "storage/session_log.h"
#include "storage/settings_manager.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// The stream closes when it goes out of scope, so the bytes are on file before the caller loads
// them. Binary mode keeps them exact.
void write_raw(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// A missing file yields a marker text, so a comparison fails readably and an absent file is not
// mistaken for an empty one.
std::string slurp(const fs::path& p) {
    return read_file(p).value_or("<missing>");
}

// Comparing find with 0 makes this a prefix test, which leaves the settings file itself out of the
// list.
std::vector<fs::path> quarantined(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tovarin_settings.json.unreadable-") == 0)
            out.push_back(e.path());
    return out;
}

// The home must exist before the manager, whose settings_path points into it. Every test here
// declares them in that order.
TEST(SettingsManager, NoFileGivesDefaultsAndWritesNothing) {
    testsupport::TempHome home;
    SettingsManager m;
    EXPECT_EQ(m.settings_path, home.path() / ".tovarin_settings.json");
    Settings s = m.load_settings();
    // Comparing dumps instead of values makes the order of the defaults count too.
    EXPECT_EQ(s.dump(), Settings({{"download_dir", (home.path() / "Downloads_Tovarin").string()},
                                  {"recycle_bin_enabled", true},
                                  {"idle_timeout_minutes", 5},
                                  {"auto_idle_enabled", true}})
                            .dump());
    EXPECT_FALSE(fs::exists(m.settings_path));
    // Callers get their own copy.
    s["idle_timeout_minutes"] = 99;
    EXPECT_EQ(m.load_settings()["idle_timeout_minutes"], 5);
}

// Keys from the file come first in their own order, and missing defaults are appended in default
// order. Here idle_timeout_minutes is already present, so it keeps its place and its 10, while the
// other three defaults follow theme.
TEST(SettingsManager, MissingDefaultsFollowKeptMembersAndUnknownKeysSurvive) {
    testsupport::TempHome home;
    SettingsManager m;
    write_raw(m.settings_path,
              R"({"idle_timeout_minutes": 10, "theme": {"name": "dark", "n": [1, 2]}})");
    Settings s = m.load_settings();
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"idle_timeout_minutes", "theme", "download_dir",
                                              "recycle_bin_enabled", "auto_idle_enabled"}));
    EXPECT_EQ(s["idle_timeout_minutes"], 10);
    ASSERT_TRUE(m.save_settings(s));
    // Four-space indents and no final newline. The home path is inserted without JSON escaping, so
    // this holds only while the temporary path has no quotes, backslashes or non-ASCII characters.
    const std::string expected =
        "{\n"
        "    \"idle_timeout_minutes\": 10,\n"
        "    \"theme\": {\n"
        "        \"name\": \"dark\",\n"
        "        \"n\": [\n"
        "            1,\n"
        "            2\n"
        "        ]\n"
        "    },\n"
        "    \"download_dir\": \"" +
        (home.path() / "Downloads_Tovarin").string() +
        "\",\n"
        "    \"recycle_bin_enabled\": true,\n"
        "    \"auto_idle_enabled\": true\n"
        "}";
    EXPECT_EQ(slurp(m.settings_path), expected);
}

TEST(SettingsManager, FileIsPureAsciiAndRoundTripsUnicode) {
    testsupport::TempHome home;
    SettingsManager m;
    Settings s = m.load_settings();
    s["download_dir"] = "/data/Unduhan \xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8C\x8D";
    ASSERT_TRUE(m.save_settings(s));
    const std::string text = slurp(m.settings_path);
    // The unsigned type matters: where char is signed, bytes from 80 up would be negative and pass
    // the comparison.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
    EXPECT_NE(text.find("\\u00fc \\u65e5\\u672c \\ud83c\\udf0d"), std::string::npos) << text;
    EXPECT_EQ(m.load_settings()["download_dir"], s["download_dir"]);
}

struct Unreadable {
    const char* name;
    std::string content;
    bool set_aside;  // an empty file holds nothing worth keeping
};

class SettingsUnreadable : public ::testing::TestWithParam<Unreadable> {};

// Loading unreadable content returns defaults and leaves the bytes alone. Only the following save
// replaces the file, and it first keeps the old content under a new name and says so.
TEST_P(SettingsUnreadable, GivesDefaultsLeavesFileAndSaveKeepsACopy) {
    testsupport::TempHome home;
    SettingsManager m;
    const Unreadable& c = GetParam();
    write_raw(m.settings_path, c.content);
    EXPECT_EQ(m.load_settings(), m.default_settings);
    EXPECT_EQ(slurp(m.settings_path), c.content) << "load must not touch the file";

    testing::internal::CaptureStdout();
    // The load inside the call gives the defaults, so this save is the one that meets the
    // unreadable file.
    ASSERT_TRUE(m.save_settings(m.load_settings()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.load_settings(), m.default_settings);
    // parse throws on malformed text, which would also fail the test.
    EXPECT_TRUE(Settings::parse(slurp(m.settings_path)).is_object());
    auto q = quarantined(home.path());
    if (c.set_aside) {
        // An ASSERT, since q[0] is read next.
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(slurp(q[0]), c.content);
        EXPECT_NE(out.find("could not be read"), std::string::npos) << out;
    } else {
        EXPECT_TRUE(q.empty());
    }
}

// Valid JSON counts as unreadable too when its top level is not an object, as with the array, 42,
// the string and null. The binary text is given its length of 5 because it starts with a zero
// byte, at which a plain C string would end.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsUnreadable,
    ::testing::Values(Unreadable{"malformed", "{\"idle_timeout_minutes\": ", true},
                      Unreadable{"array", "[1, 2, 3]", true}, Unreadable{"number", "42", true},
                      Unreadable{"string", "\"x\"", true}, Unreadable{"null", "null", true},
                      Unreadable{"binary", std::string("\x00\xff\xfe{\x01", 5), true},
                      Unreadable{"bad_utf8", "{\"download_dir\": \"\xff\xfe\"}", true},
                      Unreadable{"trailing", "{} {}", true}, Unreadable{"empty", "", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The timeout stands after eight million characters of notes, so reading 7 shows that the parser
// got through the whole text.
TEST(SettingsManager, HugeFileLoads) {
    testsupport::TempHome home;
    SettingsManager m;
    std::string big(8 * 1000 * 1000, 'a');
    write_raw(m.settings_path, "{\"notes\": \"" + big + "\", \"idle_timeout_minutes\": 7}");
    Settings s = m.load_settings();
    EXPECT_EQ(s["idle_timeout_minutes"], 7);
    EXPECT_EQ(s["notes"].get<std::string>().size(), big.size());
}

// The first save stores 9 and the second, with 11, is made to fail. The call must return false and
// fill in the error, and the file must still hold 9.
TEST(SettingsManager, FailedSaveReportsAndKeepsOldFile) {
    testsupport::TempHome home;
    SettingsManager m;
    Settings s = m.load_settings();
    s["idle_timeout_minutes"] = 9;
    ASSERT_TRUE(m.save_settings(s));
    const std::string before = slurp(m.settings_path);
    s["idle_timeout_minutes"] = 11;
    set_atomic_write_failure_after(10);
    std::string error;
    EXPECT_FALSE(m.save_settings(s, &error));
    // Switched off at once, so that the setting does not reach later writes in the same process.
    set_atomic_write_failure_after(-1);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(slurp(m.settings_path), before);
    EXPECT_EQ(m.load_settings()["idle_timeout_minutes"], 9);
}

// A first save creates the file as 0644. After the test narrows it to 0600, another save must keep
// 0600 and not go back to the mode of a new file.
TEST(SettingsManager, SaveKeepsTheFilesPermissions) {
    testsupport::TempHome home;
    SettingsManager m;
    ASSERT_TRUE(m.save_settings(m.load_settings()));
    EXPECT_EQ(fs::status(m.settings_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    fs::permissions(m.settings_path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(m.save_settings(m.load_settings()));
    EXPECT_EQ(fs::status(m.settings_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// One JSON text and the four values its typed reads must give.
struct Typed {
    const char* name;
    const char* json;
    std::string download_dir;  // "" = the default
    bool recycle;
    long long idle;
    bool auto_idle;
};

class SettingsTypedReads : public ::testing::TestWithParam<Typed> {};

// Parses the text directly, without a manager, so no defaults have been merged in: every fallback
// comes from the reader functions themselves.
TEST_P(SettingsTypedReads, WrongTypesFallBackToDefaults) {
    testsupport::TempHome home;
    const Typed& c = GetParam();
    Settings s = Settings::parse(c.json);
    // The default folder depends on the temporary home, which does not exist yet when the table is
    // built, so an empty entry is filled in here.
    const std::string dir =
        c.download_dir.empty() ? (home.path() / "Downloads_Tovarin").string() : c.download_dir;
    EXPECT_EQ(settings_download_dir(s), dir);
    EXPECT_EQ(settings_recycle_bin_enabled(s), c.recycle);
    EXPECT_EQ(settings_idle_timeout_minutes(s), c.idle);
    EXPECT_EQ(settings_auto_idle_enabled(s), c.auto_idle);
}

// The timeout reader accepts whole numbers in other forms: the text "10" and 10.0 both give 10.
// 2.5 is not rounded but gives the default 5, and 0 is a value of its own, not a missing one. The
// recycle switch takes no text, so "no" leaves it true.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingsTypedReads,
    ::testing::Values(
        Typed{"empty", "{}", "", true, 5, true},
        Typed{
            "proper",
            R"({"download_dir":"/x","recycle_bin_enabled":false,"idle_timeout_minutes":500,"auto_idle_enabled":false})",
            "/x", false, 500, false},
        Typed{"zero_timeout", R"({"idle_timeout_minutes":0})", "", true, 0, true},
        Typed{"numbers_as_text", R"({"idle_timeout_minutes":"10","recycle_bin_enabled":"no"})", "",
              true, 10, true},
        Typed{"float_whole", R"({"idle_timeout_minutes":10.0})", "", true, 10, true},
        Typed{"float_fraction", R"({"idle_timeout_minutes":2.5})", "", true, 5, true},
        Typed{
            "wrong_types",
            R"({"download_dir":7,"recycle_bin_enabled":1,"idle_timeout_minutes":[1],"auto_idle_enabled":null})",
            "", true, 5, true},
        Typed{"not_object", "[1]", "", true, 5, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });


// --- Session logs ------------------------------------------------------------

TEST(SessionLogSettings, ReadWithDefaultsFromEveryKindOfFile) {
    // Comes before the paths below, which are built from the temporary home.
    testsupport::TempHome home;
    const std::string logs = (home.path() / "Tovarin_Logs").string();
    // The default roll-over size, 52428800 bytes.
    const long long mib50 = 50ll * 1024 * 1024;
    struct Case {
        const char* name;
        const char* json;
        bool enabled;
        std::string folder;
        std::string file_name;
        bool stamps;
        long long roll;
    };
    // Folders starting with ~/ and relative ones both resolve against the home directory. The
    // roll-over size has three rules: zero or less gives the default, a small positive size rises
    // to 4096, and a huge one stops at 1 << 40. So -5 becomes 50 MiB and not 4096, while 2^64 - 1,
    // too big for a signed 64-bit number, must be capped and not wrap round to -1. Unlike the idle
    // timeout, "10" as text is a wrong type here.
    const std::vector<Case> cases = {
        {"a file of an earlier version", R"({"download_dir":"/d","idle_timeout_minutes":9})", false, logs,
         "{label}_{host}_{date}_{time}.log", false, mib50},
        {"everything set",
         R"({"session_logs_enabled":true,"session_logs_folder":"/srv/logs","session_logs_file_name":"{host}.txt","session_logs_time_stamps":true,"session_logs_roll_over_bytes":1048576})",
         true, "/srv/logs", "{host}.txt", true, 1048576},
        {"home-relative folders", R"({"session_logs_folder":"~/audit"})", false,
         (home.path() / "audit").string(), "{label}_{host}_{date}_{time}.log", false, mib50},
        {"a relative folder counts from home", R"({"session_logs_folder":"rel/x"})", false,
         (home.path() / "rel/x").string(), "{label}_{host}_{date}_{time}.log", false, mib50},
        {"empty texts give the defaults", R"({"session_logs_folder":"","session_logs_file_name":""})",
         false, logs, "{label}_{host}_{date}_{time}.log", false, mib50},
        {"wrong types give the defaults",
         R"({"session_logs_enabled":"yes","session_logs_folder":7,"session_logs_time_stamps":1,"session_logs_roll_over_bytes":"10"})",
         false, logs, "{label}_{host}_{date}_{time}.log", false, mib50},
        {"a tiny roll-over size is raised", R"({"session_logs_roll_over_bytes":10})", false, logs,
         "{label}_{host}_{date}_{time}.log", false, 4096},
        {"zero or negative: the default", R"({"session_logs_roll_over_bytes":-5})", false, logs,
         "{label}_{host}_{date}_{time}.log", false, mib50},
        {"a huge one is capped", R"({"session_logs_roll_over_bytes":18446744073709551615})", false, logs,
         "{label}_{host}_{date}_{time}.log", false, 1ll << 40},
        {"not an object", "[1]", false, logs, "{label}_{host}_{date}_{time}.log", false, mib50},
    };
    for (const auto& c : cases) {
        // The case name is attached to each check, since all cases run within one test.
        const SessionLogSettings v = settings_session_logs(Settings::parse(c.json));
        EXPECT_EQ(v.enabled, c.enabled) << c.name;
        EXPECT_EQ(v.folder, c.folder) << c.name;
        EXPECT_EQ(v.file_name, c.file_name) << c.name;
        EXPECT_EQ(v.time_stamps, c.stamps) << c.name;
        EXPECT_EQ(v.roll_over_bytes, c.roll) << c.name;
    }
    // What a log gets from them.
    const SessionLogOptions o = session_log_options(Settings::parse(cases[1].json));
    // Taken from the "everything set" case at index 1; moving that entry in the table would break
    // these checks.
    EXPECT_EQ(o.folder, "/srv/logs");
    EXPECT_EQ(o.file_name, "{host}.txt");
    EXPECT_TRUE(o.time_stamps);
    EXPECT_EQ(o.roll_over_bytes, 1048576u);
}

// The planted file has three keys, one unknown to the program. Loading adds the two missing
// defaults, and set_settings_session_logs then appends its five, which makes the ten keys listed
// below.
TEST(SessionLogSettings, AnEarlierFileGainsTheKeysLastAndKeepsEveryOther) {
    testsupport::TempHome home;
    SettingsManager m;
    write_raw(m.settings_path, R"({"auto_idle_enabled": false, "future": {"a": 1}, "idle_timeout_minutes": 7})");
    Settings s = m.load_settings();
    EXPECT_FALSE(s.contains("session_logs_enabled")) << "loading adds no session log key";
    SessionLogSettings logs = settings_session_logs(s);
    logs.enabled = true;
    // Above the lower limit of 4096, so it reads back unchanged.
    logs.roll_over_bytes = 8192;
    set_settings_session_logs(s, logs);
    ASSERT_TRUE(m.save_settings(s));
    Settings back = m.load_settings();
    std::vector<std::string> keys;
    for (auto& [k, v] : back.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "auto_idle_enabled", "future", "idle_timeout_minutes", "download_dir",
                        "recycle_bin_enabled", "session_logs_enabled", "session_logs_folder",
                        "session_logs_file_name", "session_logs_time_stamps",
                        "session_logs_roll_over_bytes"}));
    EXPECT_EQ(back["auto_idle_enabled"], false);
    EXPECT_EQ(back["future"], Settings::parse(R"({"a": 1})"));
    EXPECT_EQ(back["idle_timeout_minutes"], 7);
    EXPECT_TRUE(settings_session_logs(back).enabled);
    EXPECT_EQ(settings_session_logs(back).roll_over_bytes, 8192);
    // Set again: the keys keep their place.
    logs.enabled = false;
    // Writing over existing keys must change their values in place; removing and adding them again
    // would change the order for keys set singly or out of turn.
    set_settings_session_logs(back, logs);
    std::vector<std::string> again;
    for (auto& [k, v] : back.items()) again.push_back(k);
    EXPECT_EQ(again, keys);
}

TEST(SessionLogSettings, TheSavedConnectionsOwnChoiceComesFirst) {
    struct Case {
        const char* name;
        const char* details;
        // The first flag is the general setting, the second the expected answer for this
        // connection.
        bool setting;
        bool logs;
    };
    const std::vector<Case> cases = {
        {"no choice of its own: setting off", R"({"host":"h"})", false, false},
        {"no choice of its own: setting on", R"({"host":"h"})", true, true},
        {"on against the setting", R"({"host":"h","session_log":true})", false, true},
        {"off against the setting", R"({"host":"h","session_log":false})", true, false},
        {"a value of another type is no choice", R"({"session_log":"off"})", true, true},
    };
    // A session_log of true or false in the connection beats the general setting, in either
    // direction. When it is absent or of another type the setting decides: the text "off" with the
    // setting on still gives a log.
    for (const auto& c : cases) {
        Settings s = Settings::object();
        SessionLogSettings v;
        v.enabled = c.setting;
        // Goes through the same writer the program's settings use, so the check covers writer and
        // reader together.
        set_settings_session_logs(s, v);
        EXPECT_EQ(session_log_wanted(s, ConnectionDetails::parse(c.details)), c.logs) << c.name;
    }
}

}  // namespace
