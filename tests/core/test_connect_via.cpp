// "Connect via" of SSH records: the two extra keys, older records, chains.
#include "core/connect_via.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using connect_via::Via;

// Checks the connect_via functions on small records: parsing an address, reading and writing the
// two keys, resolving a record into its hops, and finding a chain that returns to its start. The
// records come from this helper, and its password is built from the label so that a test can tell
// whose credentials a hop carries. The chain tests keep their records in a map and hand the
// functions a lookup by label, which is how one record leads to the next.
ConnectionDetails ssh_record(const std::string& label, const std::string& host) {
    ConnectionDetails d = ConnectionDetails::object();
    d["protocol"] = "SSH";
    d["host"] = host;
    d["user"] = "ops";
    d["port"] = 22;
    d["method"] = "password";
    d["pass"] = "pw-" + label;
    d["label"] = label;
    return d;
}

// Gives the names in the record's own order, so comparing two results checks the order of the keys
// as well as their presence.
std::vector<std::string> keys_of(const ConnectionDetails& d) {
    std::vector<std::string> k;
    for (auto& [name, v] : d.items()) k.push_back(name);
    return k;
}

TEST(ConnectVia, AddressesAreUserAtHostWithAnOptionalPort) {
    struct Case {
        std::string text;
        bool ok;
        std::string user, host;
        int port;
    };
    // A missing port becomes 22, but a colon with nothing after it is refused. An IPv6 host needs
    // brackets, which are not part of the parsed host: ops@[fd00::1]:2022 gives fd00::1 and 2022,
    // while ops@fd00::1 is refused.
    for (const Case& c : {
             Case{"ops@bastion", true, "ops", "bastion", 22},
             Case{"ops@198.18.0.1:2200", true, "ops", "198.18.0.1", 2200},
             Case{"ops@[fd00::1]:2022", true, "ops", "fd00::1", 2022},
             Case{"ops@[fd00::1]", true, "ops", "fd00::1", 22},
             Case{"user@[fd00::2]:22", true, "user", "fd00::2", 22},
             Case{"ops@[::ffff:198.18.0.1]:2200", true, "ops", "::ffff:198.18.0.1", 2200},
             Case{"ops@[]:22", false, "", "", 0},
             Case{"ops@[fd00::2", false, "", "", 0},
             Case{"ops@[fd00::2]:", false, "", "", 0},
             Case{"a@b@bastion", true, "a@b", "bastion", 22},  // the last @ ends the user
             Case{"bastion", false, "", "", 0},
             Case{"@bastion", false, "", "", 0},
             Case{"ops@", false, "", "", 0},
             Case{"ops@host:", false, "", "", 0},
             Case{"ops@host:0", false, "", "", 0},
             Case{"ops@host:65536", false, "", "", 0},
             Case{"ops@host:22x", false, "", "", 0},
             Case{"ops@fd00::1", false, "", "", 0},
             Case{"ops@host name", false, "", "", 0},
             Case{"ops@host\n", false, "", "", 0},
             Case{"ops@[fd00::1]x", false, "", "", 0},
         }) {
        SCOPED_TRACE(c.text);
        const auto a = connect_via::parse_address(c.text);
        ASSERT_EQ(a.has_value(), c.ok);
        if (!a) continue;
        EXPECT_EQ(a->user, c.user);
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        // Writing the address out and parsing it again must give the same host, so address_text
        // has to put the brackets back around fd00::1.
        EXPECT_EQ(connect_via::parse_address(connect_via::address_text(*a))->host, c.host);
    }
}

// A record with neither key reads as direct. One whose keys make no sense must read as nothing
// instead, so that it can't be mistaken for a direct connection.
TEST(ConnectVia, OlderRecordsConnectDirectlyAndDamagedKeysNeverDo) {
    const auto older = ssh_record("web", "10.0.0.5");
    auto via = connect_via::read(older);
    ASSERT_TRUE(via);
    EXPECT_EQ(via->kind, Via::Kind::direct);

    // Four kinds of damage: a saved connection without a label, an address without a user, an
    // unknown kind, and an empty kind beside a filled value.
    for (auto [kind, value] : std::vector<std::pair<std::string, std::string>>{
             {"saved", ""}, {"address", "no-at-sign"}, {"teleport", "x"}, {"", "ops@b"}}) {
        ConnectionDetails d = older;
        d["via_kind"] = kind;
        d["via"] = value;
        std::string error;
        EXPECT_FALSE(connect_via::read(d, &error)) << kind << " " << value;
        // rfind with position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(error.rfind("Connect via: ", 0), 0u) << error;
    }
}

TEST(ConnectVia, WritingTheFieldsKeepsEveryOtherKeyAsItWas) {
    ConnectionDetails d = ssh_record("web", "10.0.0.5");
    d["future_key"] = {{"nested", true}};
    Via via;
    via.kind = Via::Kind::saved;
    via.saved_label = "Bastion";
    const auto with = connect_via::with_via(d, via);
    // The two new keys must come last, after the others in their old order, and a key this code
    // doesn't know must keep its nested value.
    auto keys = keys_of(d);
    keys.push_back("via_kind");
    keys.push_back("via");
    EXPECT_EQ(keys_of(with), keys);
    for (auto& [k, v] : d.items()) EXPECT_EQ(with[k], v) << k;
    EXPECT_EQ(connect_via::read(with)->saved_label, "Bastion");

    // This record already holds both keys, so they must be overwritten in place: the list of keys
    // stays the same while the value changes.
    via.kind = Via::Kind::address;
    via.address = {"ops", "fd00::1", 2022};
    const auto again = connect_via::with_via(with, via);
    EXPECT_EQ(again["via"], "ops@[fd00::1]:2022");
    EXPECT_EQ(keys_of(again), keys);
    // A default Via is direct. Equality with the first record shows that both keys are gone and
    // the rest is untouched.
    EXPECT_EQ(connect_via::with_via(again, Via{}), d);  // direct removes them
}

TEST(ConnectVia, ChainsFollowSavedConnectionsThatGoViaOthers) {
    std::map<std::string, ConnectionDetails> saved;
    auto add = [&](ConnectionDetails d, const std::string& via_kind = {}, const std::string& via = {}) {
        if (!via_kind.empty()) {
            d["via_kind"] = via_kind;
            d["via"] = via;
        }
        saved[d["label"].get<std::string>()] = d;
    };
    // Inner goes via Outer and Outer via an address, so a target that goes via Inner needs three
    // hops. LoopA and LoopB name each other, and Term exists but is not an SSH record.
    add(ssh_record("Outer", "198.18.0.1"), "address", "edge@198.18.9.9:2222");
    add(ssh_record("Inner", "198.19.0.1"), "saved", "Outer");
    add(ssh_record("LoopA", "a"), "saved", "LoopB");
    add(ssh_record("LoopB", "b"), "saved", "LoopA");
    ConnectionDetails telnet = ConnectionDetails::object();
    telnet["protocol"] = "Telnet";
    telnet["label"] = "Term";
    saved["Term"] = telnet;
    auto find = [&](const std::string& label) -> std::optional<ConnectionDetails> {
        auto it = saved.find(label);
        if (it == saved.end()) return std::nullopt;
        return it->second;
    };

    Via via;
    via.kind = Via::Kind::saved;
    via.saved_label = "Inner";
    std::string error;
    // The hops come in the order they are connected, outermost first: the address, Outer, Inner.
    // The target "t" itself is not among them.
    const auto chain = connect_via::hops(connect_via::with_via(ssh_record("t", "h"), via), find, &error);
    ASSERT_TRUE(chain) << error;
    ASSERT_EQ(chain->size(), 3u);
    EXPECT_EQ((*chain)[0]["label"], "edge@198.18.9.9:2222");
    // A bare address has no saved record to take a password from, so its hop uses the agent.
    EXPECT_EQ((*chain)[0]["method"], "agent");
    EXPECT_EQ((*chain)[0]["port"], 2222);
    EXPECT_EQ((*chain)[1]["label"], "Outer");
    EXPECT_EQ((*chain)[2]["label"], "Inner");
    EXPECT_EQ((*chain)[2]["pass"], "pw-Inner");  // each hop keeps its own credentials

    // A direct connection gives an empty list, which differs from the missing result of a failed
    // lookup.
    EXPECT_TRUE(connect_via::hops(ssh_record("direct", "h"), find, &error)->empty());
    // One label for each failure: a loop, an unknown name, and a record of another protocol.
    for (const char* label : {"LoopA", "Missing", "Term"}) {
        via.saved_label = label;
        // Emptied each time so that a message left by the previous label can't satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(connect_via::hops(connect_via::with_via(ssh_record("t", "h"), via), find, &error))
            << label;
        EXPECT_FALSE(error.empty());
    }
}

// Saving a connection refuses a "Connect via" that comes back to it.
TEST(ConnectVia, LeadsBackFindsAChainThatReachesTheConnectionItself) {
    std::map<std::string, ConnectionDetails> saved;
    auto add = [&](const std::string& label, const std::string& kind, const std::string& via) {
        ConnectionDetails d = ssh_record(label, "h-" + label);
        if (!kind.empty()) {
            d["via_kind"] = kind;
            d["via"] = via;
        }
        saved[label] = d;
    };
    // Top leads to Mid and Mid to Edge, which is direct and ends the chain.
    add("Edge", "", "");
    add("Mid", "saved", "Edge");
    add("Top", "saved", "Mid");
    add("ByAddress", "address", "ops@198.18.0.1");
    add("Broken", "saved", "");
    add("CycleA", "saved", "CycleB");
    add("CycleB", "saved", "CycleA");
    auto find = [&](const std::string& label) -> std::optional<ConnectionDetails> {
        auto it = saved.find(label);
        if (it == saved.end()) return std::nullopt;
        return it->second;
    };
    struct Case {
        const char* saving;
        Via::Kind kind;
        const char* via;
        bool back;
    };
    // For Edge via Top the walk goes from Top to Mid to Edge and arrives at the label being saved.
    // For Top via Mid it goes from Mid to Edge and stops there, so the answer is no. A missing or
    // broken record also ends the walk with no.
    for (const Case& c : {
             Case{"Edge", Via::Kind::saved, "Edge", true},   // itself, directly
             Case{"Edge", Via::Kind::saved, "Mid", true},    // Mid goes via Edge
             Case{"Edge", Via::Kind::saved, "Top", true},    // two steps
             Case{"Mid", Via::Kind::saved, "Top", true},
             Case{"Top", Via::Kind::saved, "Mid", false},
             Case{"New", Via::Kind::saved, "Top", false},
             Case{"Edge", Via::Kind::saved, "ByAddress", false},
             Case{"Edge", Via::Kind::saved, "Missing", false},
             Case{"Edge", Via::Kind::saved, "Broken", false},
             Case{"Edge", Via::Kind::saved, "CycleA", false},  // a loop elsewhere ends the walk
             Case{"Edge", Via::Kind::address, "", false},
             Case{"Edge", Via::Kind::direct, "", false},
         }) {
        SCOPED_TRACE(std::string(c.saving) + " via " + c.via);
        Via via;
        via.kind = c.kind;
        via.saved_label = c.via;
        // The host is deliberately the same text as the label Edge. The address case for Edge
        // still expects false, so a host must not be compared with labels, and for the other kinds
        // this field must be ignored.
        via.address = {"ops", "Edge", 22};
        EXPECT_EQ(connect_via::leads_back(via, c.saving, find), c.back);
    }
}

}  // namespace
