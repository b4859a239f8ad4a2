// From records and ~/.ssh/config aliases to connection options with their
// jump hosts (no network: what would be connected, and with what).
#include "protocols/ssh/ssh_connect_plan.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/connect_via.h"
#include "support/temp_home.h"

namespace {

ConnectionDetails record(const std::string& label, const std::string& method) {
    ConnectionDetails d = ConnectionDetails::object();
    d["protocol"] = "SSH";
    d["host"] = label + ".internal";
    d["user"] = "u-" + label;
    d["port"] = 2200;
    d["method"] = method;
    d["pass"] = "pw-" + label;
    d["key_path"] = "/keys/" + label;
    d["key_passphrase"] = "pp-" + label;
    d["label"] = label;
    return d;
}

TEST(SshConnectPlan, EachHopOfARecordLogsInWithItsOwnSavedCredentialsOnly) {
    std::map<std::string, ConnectionDetails> saved;
    saved["Outer"] = record("Outer", "agent");
    saved["Inner"] = record("Inner", "key");
    saved["Inner"]["via_kind"] = "saved";
    saved["Inner"]["via"] = "Outer";
    auto find = [&](const std::string& l) -> std::optional<ConnectionDetails> {
        if (!saved.count(l)) return std::nullopt;
        return saved[l];
    };
    ConnectionDetails target = record("target", "password");
    target["via_kind"] = "saved";
    target["via"] = "Inner";
    std::string error;
    const auto o = ssh_options_with_jumps(target, find, 7, false, &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->method, SshAuthMethod::password);
    EXPECT_EQ(o->password, "pw-target");
    EXPECT_TRUE(o->key_path.empty());
    ASSERT_EQ(o->via.size(), 2u);
    const SshConnectOptions& outer = o->via[0];
    const SshConnectOptions& inner = o->via[1];
    EXPECT_EQ(outer.label, "Outer");
    EXPECT_EQ(outer.method, SshAuthMethod::agent);
    EXPECT_TRUE(outer.password.empty() && outer.key_path.empty() && outer.key_passphrase.empty());
    EXPECT_EQ(inner.host, "Inner.internal");
    EXPECT_EQ(inner.port, 2200);
    EXPECT_EQ(inner.method, SshAuthMethod::key);
    EXPECT_EQ(inner.key_path, "/keys/Inner");
    EXPECT_EQ(inner.key_passphrase, "pp-Inner");
    EXPECT_TRUE(inner.password.empty());
    for (const auto& hop : o->via) {
        EXPECT_EQ(hop.timeout_s, 7);
        EXPECT_FALSE(hop.allow_host_key_prompt);
    }
    // Records from before the agent: anything but "password" is a key.
    EXPECT_EQ(ssh_method_of(record("old", "key")), SshAuthMethod::key);
    EXPECT_EQ(ssh_method_of(ConnectionDetails::object()), SshAuthMethod::password);

    target["via"] = "Missing";
    EXPECT_FALSE(ssh_options_with_jumps(target, find, 7, false, &error));
    EXPECT_NE(error.find("Missing"), std::string::npos);
}

TEST(SshConnectPlan, AnAliasConnectsAsOpenSshWouldWithItsProxyJumpChain) {
    testsupport::TempDir home("tovarin-plan");
    const auto key = home.path() / "id_edge";
    std::ofstream(key) << "not read here\n";
    const auto cfg = home.path() / "config";
    std::ofstream(cfg) << "Host target\n  HostName 198.18.7.7\n  ProxyJump ops@edge:2022\n"
                          "  IdentityFile " << (home.path() / "missing_key").string() << "\n"
                       << "Host edge\n  HostName 198.18.7.1\n  User nobody-else\n"
                          "  IdentityFile " << key.string() << "\n  IdentitiesOnly yes\n"
                          "  UserKnownHostsFile " << (home.path() / "kh").string() << "\n";
    // ssh -G, where installed, names the account it runs as.
    const std::string me = ::getpwuid(::geteuid())->pw_name;
    std::string error;
    const auto o = ssh_options_for_alias("target", cfg, home.path(), me, 10, true, &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->host, "198.18.7.7");
    EXPECT_EQ(o->user, me);
    EXPECT_EQ(o->method, SshAuthMethod::agent);  // its only key file does not exist
    ASSERT_EQ(o->via.size(), 1u);
    EXPECT_EQ(o->via[0].label, "edge");
    EXPECT_EQ(o->via[0].host, "198.18.7.1");
    EXPECT_EQ(o->via[0].port, 2022);
    EXPECT_EQ(o->via[0].user, "ops");  // the ProxyJump entry's user wins
    EXPECT_EQ(o->via[0].method, SshAuthMethod::key);
    EXPECT_EQ(o->via[0].key_path, key.string());
    EXPECT_EQ(o->via[0].known_hosts, home.path() / "kh");

    EXPECT_FALSE(ssh_options_for_alias("-oProxyCommand=x", cfg, home.path(), me, 10, true, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
