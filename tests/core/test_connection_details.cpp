// The connection record: labels, reads of both number forms, protocol kinds.
#include <gtest/gtest.h>

#include "core/connection_details.h"

// Each row pairs a label built by the code under test with the text it must equal. The name
// becomes the suffix of the generated test, so it must be unique and hold only letters, digits or
// underscores, as GoogleTest demands.
struct LabelCase {
    const char* name;
    // This is filled in by the label functions while the table is evaluated, before a test body
    // runs. The parameterized test then only compares two strings.
    std::string label;
    std::string expected;
};

class RecordLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(RecordLabels, AsConnectBuildsThem) {
    EXPECT_EQ(GetParam().label, GetParam().expected);
}

// The rows fix where the forms differ: the SSH label shows its port even when it is 22, the FTP
// label has no port and puts "ftp" in place of an empty user, and the serial label sets " @ "
// between path and speed.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordLabels,
    ::testing::Values(LabelCase{"Ssh", ssh_label("root", "10.0.0.5", 2222), "root@10.0.0.5:2222"},
                      LabelCase{"SshDefaultPort", ssh_label("ops", "db.lan", 22), "ops@db.lan:22"},
                      LabelCase{"Telnet", telnet_label("switch1", 23), "switch1:23"},
                      LabelCase{"Ftp", ftp_label("anna", "files.lan"), "anna@files.lan"},
                      LabelCase{"FtpEmptyUser", ftp_label("", "files.lan"), "ftp@files.lan"},
                      LabelCase{"Serial", serial_label("COM1", 9600), "COM1 @ 9600"},
                      LabelCase{"SerialPath", serial_label("/dev/ttyUSB0", 115200),
                                "/dev/ttyUSB0 @ 115200"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Equal arguments must give equal text, so nothing that changes between calls, such as a counter
// or a time, may enter a label.
TEST(ConnectionDetails, SameAccountSameLabel) {
    EXPECT_EQ(ssh_label("u", "h", 22), ssh_label("u", "h", 22));
}

// A number may be stored as JSON text ("23") or as a JSON number (9600), and both readers must
// accept either. A value that is not a whole number gives an empty optional, so a caller can tell
// it from a real 0.
TEST(ConnectionDetails, NumbersAreReadInBothForms) {
    const ConnectionDetails d = ConnectionDetails::parse(
        R"({"label":"t","protocol":"Telnet","port":"23","baud":9600,"empty":"","word":"abc",
            "neg":"-5","frac":2.5,"secure":true,"x-extra":{"kept":1}})");
    EXPECT_EQ(detail_int(d, "port"), 23);
    EXPECT_EQ(detail_int(d, "baud"), 9600);
    EXPECT_EQ(detail_int(d, "empty"), std::nullopt);
    EXPECT_EQ(detail_int(d, "word"), std::nullopt);
    EXPECT_EQ(detail_int(d, "missing"), std::nullopt);
    // 2.5 is a number but not a whole one; it must read as nothing, not as a truncated 2.
    EXPECT_EQ(detail_int(d, "frac"), std::nullopt);
    EXPECT_EQ(detail_text(d, "port"), "23");
    EXPECT_EQ(detail_text(d, "baud"), "9600");
    EXPECT_EQ(detail_text(d, "secure"), "true");
    // The third argument is what comes back when the key is absent.
    EXPECT_EQ(detail_text(d, "missing", "Unknown"), "Unknown");
    EXPECT_TRUE(detail_bool(d, "secure"));
    // "port" holds text, and a value that is not a JSON boolean reads as false instead of
    // throwing.
    EXPECT_FALSE(detail_bool(d, "port"));
    // Unknown keys and the member order survive a round trip.
    const ConnectionDetails again = ConnectionDetails::parse(d.dump());
    EXPECT_EQ(again.dump(), d.dump());
    // Comparing the dumps cannot show this alone: with sorted members both would still be equal,
    // but the first key would then be "baud".
    EXPECT_EQ(again.begin().key(), "label");
}

TEST(ConnectionDetails, RegistryProtocolUpperCasesAndDefaultsToSsh) {
    // The serial row needs the raw-string delimiter j because its text contains a closing
    // parenthesis followed by a quote, which would end a plain raw literal early. "Gopher" shows
    // that the kind is upper-cased without being checked against a list, while a missing key gives
    // "SSH".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"protocol":"Telnet"})", "TELNET"},
        {R"({"protocol":"telnet"})", "TELNET"},
        {R"j({"protocol":"Serial (COM)"})j", "SERIAL (COM)"},
        {R"({"protocol":"FTP/FTPS"})", "FTP/FTPS"},
        {R"({})", "SSH"},
        {R"({"protocol":"Gopher"})", "GOPHER"},
    };
    for (const auto& [json, kind] : cases)
        EXPECT_EQ(registry_protocol(ConnectionDetails::parse(json)), kind) << json;
}

// The choice has three states: true, false, and no key at all, which reads as an empty optional.
TEST(ConnectionDetails, SessionLogChoiceIsAnExtraKeyOlderRecordsLack) {
    ConnectionDetails d = ConnectionDetails::parse(R"({"protocol":"SSH","label":"a","port":22})");
    EXPECT_EQ(detail_session_log(d), std::nullopt) << "older records: the settings decide";
    // An explicit false has to be stored as a key. If it were dropped, it would read back as "not
    // chosen".
    set_detail_session_log(d, false);
    EXPECT_EQ(detail_session_log(d), false);
    EXPECT_EQ(d.dump(), R"({"protocol":"SSH","label":"a","port":22,"session_log":false})");
    // Setting it again replaces the value in place, with no second key and no change of order.
    set_detail_session_log(d, true);
    EXPECT_EQ(d.dump(), R"({"protocol":"SSH","label":"a","port":22,"session_log":true})");
    // An empty optional removes the key, so the record returns to exactly its first text.
    set_detail_session_log(d, std::nullopt);
    EXPECT_EQ(d.dump(), R"({"protocol":"SSH","label":"a","port":22})");
    // Only a JSON boolean counts as a choice: 1 and null read as unset, and so does a record that
    // is an array and has no keys.
    EXPECT_EQ(detail_session_log(ConnectionDetails::parse(R"({"session_log":1})")), std::nullopt);
    EXPECT_EQ(detail_session_log(ConnectionDetails::parse(R"({"session_log":null})")), std::nullopt);
    EXPECT_EQ(detail_session_log(ConnectionDetails::parse("[]")), std::nullopt);
}

// Only the exact text "Full" selects full mode. Other spellings, other types, a missing key and a
// record that is not an object all fall back to Line without an error.
TEST(ConnectionDetails, TerminalChoiceIsAnExtraKeyOlderRecordsReadAsLine) {
    const struct {
        const char* json;
        TerminalMode mode;
    } reads[] = {
        {R"({"protocol":"SSH","label":"a"})", TerminalMode::Line},
        {R"({"terminal":"Full"})", TerminalMode::Full},
        {R"({"terminal":"Line"})", TerminalMode::Line},
        {R"({"terminal":"full"})", TerminalMode::Line},
        {R"({"terminal":1})", TerminalMode::Line},
        {R"({"terminal":null})", TerminalMode::Line},
        {"[]", TerminalMode::Line},
    };
    for (const auto& [json, mode] : reads)
        EXPECT_EQ(detail_terminal_mode(ConnectionDetails::parse(json)), mode) << json;

    // The text port and the nested "x" are there to show that the setter leaves the other members
    // as they were.
    const std::string older = R"({"protocol":"SSH","label":"a","port":"22","x":{"kept":[1]}})";
    ConnectionDetails d = ConnectionDetails::parse(older);
    set_detail_terminal_mode(d, TerminalMode::Full);
    EXPECT_EQ(d.dump(), R"({"protocol":"SSH","label":"a","port":"22","x":{"kept":[1]},"terminal":"Full"})");
    EXPECT_EQ(detail_terminal_mode(d), TerminalMode::Full);
    // Line is the default, so it is stored by removing the key.
    set_detail_terminal_mode(d, TerminalMode::Line);
    EXPECT_EQ(d.dump(), older) << "a record in Line mode is written as before";
    // The function returns C strings, so the characters are compared, not the pointers.
    EXPECT_STREQ(terminal_mode_text(TerminalMode::Full), "Full");
    EXPECT_STREQ(terminal_mode_text(TerminalMode::Line), "Line");
}

TEST(ConnectionDetails, TunnelsAreAnExtraKeyOlderRecordsLack) {
    const std::string older = R"({"protocol":"SSH","label":"a","port":22,"x":{"kept":[1]}})";
    ConnectionDetails d = ConnectionDetails::parse(older);
    EXPECT_TRUE(detail_tunnels(d).empty()) << "older records carry no forwards";

    // A dynamic forward has no fixed target and carries "" and 0 there. The writer leaves both
    // target keys out, and the reader must restore these same values for the round trip below to
    // compare equal.
    const std::vector<StoredTunnel> forwards = {
        {"local", "127.0.0.1", 8080, "db.internal", 5432},
        {"remote", "0.0.0.0", 9000, "127.0.0.1", 22},
        {"dynamic", "127.0.0.1", 1080, "", 0},
    };
    set_detail_tunnels(d, forwards);
    EXPECT_EQ(d.dump(), R"({"protocol":"SSH","label":"a","port":22,"x":{"kept":[1]},"tunnels":[)"
                        R"({"kind":"local","bind_address":"127.0.0.1","bind_port":8080,)"
                        R"("target_host":"db.internal","target_port":5432},)"
                        R"({"kind":"remote","bind_address":"0.0.0.0","bind_port":9000,)"
                        R"("target_host":"127.0.0.1","target_port":22},)"
                        R"({"kind":"dynamic","bind_address":"127.0.0.1","bind_port":1080}]})");
    EXPECT_EQ(detail_tunnels(ConnectionDetails::parse(d.dump())), forwards);
    // An empty list removes the key; an empty array left behind would make the dump differ from
    // the older text.
    set_detail_tunnels(d, {});
    EXPECT_EQ(d.dump(), older) << "no forwards: written as before";
}

// Each row gives a record and the number of forwards that must come out of it. Refused are a wrong
// container, entries that are not objects, an unknown kind, ports outside 0 to 65535 (70000, -1),
// a missing target host and a target port of 0. A port written as text, such as "1080", is
// accepted. The last row holds two entries and expects 1, so a bad entry costs only itself.
TEST(ConnectionDetails, StoredTunnelsThatAreNotWholeForwardsAreSkipped) {
    const std::pair<const char*, size_t> cases[] = {
        {R"({"tunnels":{"kind":"local"}})", 0},
        {R"({"tunnels":null})", 0},
        {R"({"tunnels":[1,"x",null,[]]})", 0},
        {R"({"tunnels":[{"kind":"sideways","bind_port":1,"target_host":"h","target_port":2}]})", 0},
        {R"({"tunnels":[{"kind":"local","bind_port":70000,"target_host":"h","target_port":2}]})", 0},
        {R"({"tunnels":[{"kind":"local","bind_port":-1,"target_host":"h","target_port":2}]})", 0},
        {R"({"tunnels":[{"kind":"local","bind_port":80,"target_port":2}]})", 0},
        {R"({"tunnels":[{"kind":"remote","bind_port":80,"target_host":"h","target_port":0}]})", 0},
        {R"({"tunnels":[{"kind":"dynamic","bind_port":"1080"}]})", 1},
        {R"({"tunnels":[{"kind":"local","bind_port":0,"target_host":"h","target_port":"5"},)"
         R"({"kind":"dynamic"}]})",
         1},
    };
    for (const auto& [text, count] : cases) {
        const auto got = detail_tunnels(ConnectionDetails::parse(text));
        EXPECT_EQ(got.size(), count) << text;
        // None of the rows names a bind address, so a forward that is kept must have got the
        // loopback default.
        for (const auto& t : got) EXPECT_EQ(t.bind_address, "127.0.0.1") << text;
    }
    ConnectionDetails many = ConnectionDetails::object();
    many["tunnels"] = ConnectionDetails::array();
    // Each entry is whole by itself, so only the cap can shorten the result. The test needs
    // MAX_STORED_TUNNELS to be at most 1000.
    for (int i = 0; i < 1000; ++i)
        many["tunnels"].push_back({{"kind", "dynamic"}, {"bind_port", 1}});
    EXPECT_EQ(detail_tunnels(many).size(), MAX_STORED_TUNNELS);
}
