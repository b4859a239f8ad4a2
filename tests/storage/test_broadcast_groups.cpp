// The Head Command window's saved groups: the file's form, what an older,
// damaged or hand-edited file gives, and which sessions a member stands for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "storage/atomic_file.h"
#include "storage/broadcast_groups_manager.h"
#include "storage/json_text.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Replaces the whole file without going through the manager. The temporary stream is flushed and
// closed at the end of the statement, so a load on the next line sees all the data.
void write_raw(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// The fields are label, host, port and user. The second member has a port other than 22, so a port
// lost on the way would show.
const BroadcastGroupMember kWeb1{"root@web1:22", "web1", 22, "root"};
const BroadcastGroupMember kWeb2{"deploy@web2:2222", "web2", 2222, "deploy"};
const BroadcastGroupMember kDb{"root@db:22", "db", 22, "root"};

TEST(BroadcastGroups, SavedByNameBesideTheSettingsAndReadAgain) {
    // Declared before the manager, so that the temporary home is in place when the manager works
    // out its path and is still there when the manager goes.
    testsupport::TempHome home;
    BroadcastGroupsManager m;
    EXPECT_EQ(m.file_path(), home.path() / ".tovarin_broadcast_groups.json");
    EXPECT_TRUE(m.load_groups().empty());
    EXPECT_FALSE(fs::exists(m.file_path())) << "reading makes no file";

    ASSERT_TRUE(m.save_group({"web servers", {kWeb1, kWeb2}}));
    ASSERT_TRUE(m.save_group({"databases", {kDb}}));
    ASSERT_TRUE(m.save_group({"  web servers ", {kWeb2}}));  // same name, trimmed: replaced in place
    // A fresh manager, as after a restart.
    const BroadcastGroups back = BroadcastGroupsManager().load_groups();
    // The third save trimmed its name to "web servers" and replaced the members of the group
    // already there, which keeps its place before "databases".
    EXPECT_EQ(back, (BroadcastGroups{{"web servers", {kWeb2}}, {"databases", {kDb}}}));
    // Compared as text, and the json type here keeps keys in the order written, so the order of
    // keys and the layout are part of the form being checked.
    EXPECT_EQ(read_file(m.file_path()).value(),
              json_text::dump(json::parse(R"({"groups": [
                  {"name": "web servers", "members": [{"label": "deploy@web2:2222", "host": "web2", "port": 2222, "user": "deploy"}]},
                  {"name": "databases", "members": [{"label": "root@db:22", "host": "db", "port": 22, "user": "root"}]}]})")));
    struct stat st {};
    ASSERT_EQ(::stat(m.file_path().c_str(), &st), 0);
    // The mask removes the file type bits. What is left lets the owner read and write and gives
    // group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(m.remove_group("web servers"));
    EXPECT_EQ(m.load_groups(), (BroadcastGroups{{"databases", {kDb}}}));
    std::string error;
    // Three names are refused: one that is empty after trimming, one of 101 characters and one
    // with a control character.
    EXPECT_FALSE(m.save_group({"   ", {kDb}}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(m.save_group({std::string(101, 'n'), {kDb}}, &error));
    EXPECT_FALSE(m.save_group({"tab\tinside", {kDb}}, &error));
    // The refused saves left the file as it was, with "databases" alone.
    EXPECT_EQ(m.load_groups().size(), 1u);
}

TEST(BroadcastGroups, WhatEveryKindOfFileGives) {
    struct Case {
        const char* name;
        std::string file;
        BroadcastGroups groups;
    };
    // A file that can't be used as a whole gives no groups, while a bad entry costs just itself:
    // the member with a label but no host goes and its neighbour stays. A missing port becomes 22
    // and "2222" is read as a number. With a repeated name the first group counts even though it
    // is empty and the second has members.
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"malformed", "{\"groups\": [", {}},
        {"not an object", "[1, 2]", {}},
        {"no groups key", R"({"other": 1})", {}},
        {"members of the wrong shape are left out",
         R"({"groups": [{"name": "g", "members": [1, {"label": "x"}, {"host": "web1", "user": "root", "label": "root@web1:22"}]}]})",
         {{"g", {kWeb1}}}},
        {"port as text, or missing", R"({"groups": [{"name": "g", "members": [{"host": "web2", "port": "2222", "user": "deploy", "label": "deploy@web2:2222"}, {"host": "db", "user": "root", "label": "root@db:22"}]}]})",
         {{"g", {kWeb2, kDb}}}},
        {"of two groups with one name the first counts, nameless ones go",
         R"({"groups": [{"name": "g", "members": []}, {"name": "g", "members": [{"host": "db"}]}, {"name": ""}, {"members": []}, 5]})",
         {{"g", {}}}},
    };
    for (const auto& c : cases) {
        // A fresh home for each case, so no file is left over from the one before.
        testsupport::TempHome home;
        BroadcastGroupsManager m;
        write_raw(m.file_path(), c.file);
        EXPECT_EQ(m.load_groups(), c.groups) << c.name;
    }
}

TEST(BroadcastGroups, SavingKeepsOtherKeysAndSetsADamagedFileAside) {
    testsupport::TempHome home;
    BroadcastGroupsManager m;
    // "version" is a key the manager doesn't use itself; it has to survive the rewrite.
    write_raw(m.file_path(), R"({"version": 3, "groups": []})");
    ASSERT_TRUE(m.save_group({"g", {kDb}}));
    const json kept = json::parse(read_file(m.file_path()).value());
    EXPECT_EQ(kept["version"], 3);
    EXPECT_EQ(kept["groups"].size(), 1u);

    write_raw(m.file_path(), "not json at all");
    // Capturing must start before the save, because the notice about the unreadable file is
    // printed during it.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.save_group({"g", {kWeb1}}));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("could not be read"), std::string::npos) << said;
    // The set-aside name has a varying ending, so files are counted by their prefix; rfind() with
    // position 0 matches at the start alone. A count of one also shows that the earlier save, with
    // a readable file, set nothing aside.
    int aside = 0;
    for (auto& e : fs::directory_iterator(home.path()))
        if (e.path().filename().string().rfind(".tovarin_broadcast_groups.json.unreadable-", 0) == 0) {
            ++aside;
            EXPECT_EQ(read_file(e.path()).value(), "not json at all");
        }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(m.load_groups(), (BroadcastGroups{{"g", {kWeb1}}}));
}

TEST(BroadcastGroups, AMemberStandsForEverySessionToItsUserHostAndPort) {
    struct Case {
        const char* name;
        const char* details;
        bool matches;
    };
    // All are compared with kWeb1, and the cases that must not match differ from it in a single
    // field. "web10" is there to catch a comparison by prefix.
    const std::vector<Case> cases = {
        {"same user, host and port", R"({"label":"root@web1:22","host":"web1","port":22,"user":"root"})", true},
        {"host names without case", R"({"host":"WEB1","port":22,"user":"root"})", true},
        {"another label is the same server", R"({"label":"x","host":"web1","port":22,"user":"root"})", true},
        {"port as text (a saved entry)", R"({"host":"web1","port":"22","user":"root"})", true},
        {"no port: 22", R"({"host":"web1","user":"root"})", true},
        {"another user", R"({"host":"web1","port":22,"user":"admin"})", false},
        {"another port", R"({"host":"web1","port":2222,"user":"root"})", false},
        {"another host", R"({"host":"web10","port":22,"user":"root"})", false},
        {"user names keep their case", R"({"host":"web1","port":22,"user":"Root"})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BroadcastGroupsManager::matches(kWeb1, ConnectionDetails::parse(c.details)), c.matches)
            << c.name;
    // Both sides have an empty host here, so comparing the fields alone would call them equal; the
    // empty host has to be refused first.
    EXPECT_FALSE(BroadcastGroupsManager::matches({"", "", 22, ""}, ConnectionDetails::parse("{}")))
        << "a member without a host stands for nothing";
    // The details carry a password, but the member made from them equals kWeb1, which is label,
    // host, port and user, the same four keys the file holds.
    EXPECT_EQ(BroadcastGroupsManager::member_of(ConnectionDetails::parse(
                  R"({"label":"root@web1:22","host":"web1","port":22,"user":"root","pass":"s"})")),
              kWeb1);
}

}  // namespace
