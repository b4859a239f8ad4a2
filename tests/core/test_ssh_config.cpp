// The ~/.ssh/config reader, against files of the test's own and against
// OpenSSH's own reading of the same files (`ssh -G`).
#include "core/ssh_config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders and replaces a file that is already there, which lets a test
// write its own config over the one from SetUp. The stream closes on return, so the text is on
// disk before a reader opens it.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Joins with blanks, so a name that holds a blank looks the same as two names. Compare such lists
// element by element.
std::string names(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
}

// Writes hops in the form ProxyJump uses, leaving out an empty user and a port of 0, which mean
// that the line named none: "ops@bastion:2200,inner".
std::string jumps(const std::vector<ssh_config::JumpSpec>& v) {
    std::string out;
    for (const auto& j : v)
        out += (out.empty() ? "" : ",") + (j.user.empty() ? "" : j.user + "@") + j.host +
               (j.port ? ":" + std::to_string(j.port) : "");
    return out;
}

class SshConfig : public ::testing::Test {
  protected:
    testsupport::TempDir home_{"tovarin-sshcfg"};
    // Built from home_, so it must stay declared after it: members are initialised in order of
    // declaration.
    fs::path config_ = home_.path() / ".ssh" / "config";
    // Passed to the parser as the local user name, so the results do not depend on the account
    // that runs the tests.
    std::string user_ = "localperson";

    // Include by relative name (from ~/.ssh), by absolute glob, and from
    // inside a Host block; names several to a Host line; patterns.
    void SetUp() override {
        const fs::path d = home_.path() / ".ssh";
        // The first value found for a keyword wins, so "Host *" comes last and only fills gaps:
        // web1 keeps User deploy, while web3, negated on its line, gets fallback. "ProxyJump none"
        // likewise leaves the jumps of web1 alone and gives the other hosts an empty list.
        write(config_,
              "# the user's own\n"
              "Include conf.d/*.conf\n"
              "Host web1 web2 !web3 db-*\n"
              "  HostName %h.example.internal\n"
              "  User deploy\n"
              "  Port 2222\n"
              "  IdentityFile ~/.ssh/id_web\n"
              "  IdentityFile %d/keys/%r@%h\n"
              "  IdentitiesOnly yes\n"
              "  ProxyJump ops@bastion:2200,inner\n"
              "  UserKnownHostsFile ~/.ssh/known_web \"/tmp/with space\"\n"
              "\n"
              "Host bastion\n"
              "  HostName=198.18.0.1\n"
              "  User = jumper\n"
              "Host inner\n"
              "  Include " + (d / "inner.inc").string() + "\n"
              "Host *.lan quoted\n"
              "  User \"lan user\"\n"
              "Host *\n"
              "  User fallback\n"
              "  ProxyJump none\n");
        // Included above the first Host line, so app comes first in the listing.
        write(d / "conf.d" / "10-app.conf",
              "Host app\n"
              "  HostName 198.18.0.9\n"
              "  Port 22022\n");
        // Has no Host line of its own: its settings belong to the "Host inner" block that includes
        // it.
        write(d / "inner.inc", "  HostName 198.18.0.20\n  Port 2022\n");
    }

    // Hands over the path and not the text, so a test may rewrite config_ and call this again.
    ssh_config::Resolved parsed(const std::string& alias) const {
        return ssh_config::resolve_with_parser(alias, config_, home_.path(), user_);
    }
};

// Patterns (db-*, *.lan, *) and the negated !web3 name no single host and are left out, while
// plain names on the same lines stay. The order is that of the files, with an include read in its
// place.
TEST_F(SshConfig, ListsEveryConcreteNameOfEveryHostLineThroughIncludes) {
    const auto list = ssh_config::list_hosts(config_, home_.path());
    EXPECT_EQ(names(list.aliases), "app web1 web2 bastion inner quoted");
    EXPECT_TRUE(list.errors.empty()) << names(list.errors);
}

TEST_F(SshConfig, ResolvesTheKeysOpenSshWouldUse) {
    struct Case {
        std::string alias, hostname, user;
        int port;
        std::string proxy_jump;
    };
    // In HostName, %h stands for the name asked for, so db-7 becomes db-7.example.internal. Where
    // no HostName applies the alias itself is the host, and 22 is the port when none is set.
    for (const Case& c : {
             Case{"web1", "web1.example.internal", "deploy", 2222, "ops@bastion:2200,inner"},
             Case{"db-7", "db-7.example.internal", "deploy", 2222, "ops@bastion:2200,inner"},
             Case{"web3", "web3", "fallback", 22, ""},  // negated on the line
             Case{"bastion", "198.18.0.1", "jumper", 22, ""},
             Case{"app", "198.18.0.9", "fallback", 22022, ""},
             Case{"inner", "198.18.0.20", "fallback", 2022, ""},
             Case{"box.lan", "box.lan", "lan user", 22, ""},
             Case{"unlisted", "unlisted", "fallback", 22, ""},
         }) {
        SCOPED_TRACE(c.alias);
        const auto r = parsed(c.alias);
        EXPECT_EQ(r.hostname, c.hostname);
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(jumps(r.proxy_jump), c.proxy_jump);
        EXPECT_TRUE(r.errors.empty()) << names(r.errors);
    }
    const auto web = parsed("web1");
    const std::string h = home_.path().string();
    // IdentityFile adds up instead of stopping at the first value. Here %h is the finished host
    // name and %r the remote user, so both must be settled before these paths are expanded.
    EXPECT_EQ(names(web.identity_files), h + "/.ssh/id_web " + h + "/keys/deploy@web1.example.internal");
    EXPECT_TRUE(web.identities_only);
    ASSERT_EQ(web.user_known_hosts_files.size(), 2u);
    EXPECT_EQ(web.user_known_hosts_files[0], h + "/.ssh/known_web");
    EXPECT_EQ(web.user_known_hosts_files[1], "/tmp/with space");
    const auto plain = parsed("unlisted");
    EXPECT_FALSE(plain.identities_only);
    // at() throws on an empty list, which fails the test instead of reading past the end.
    EXPECT_EQ(plain.user_known_hosts_files.at(0), h + "/.ssh/known_hosts");
    EXPECT_EQ(plain.identity_files.at(0), h + "/.ssh/id_rsa");
}

TEST_F(SshConfig, OwnParserAgreesWithSshDashG) {
    testsupport::require_program("ssh");
    // ssh expands ~ from the account's passwd entry, and reads relative
    // Include names from there: give both readers that home and a file that
    // includes by absolute name.
    const fs::path pw_home = ::getpwuid(::geteuid())->pw_dir;
    const std::string local = ::getpwuid(::geteuid())->pw_name;
    const fs::path cfg = home_.path() / "absolute.conf";
    std::ifstream in(config_);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string rel = "Include conf.d/*.conf";
    // If the fixture text ever loses this line, find returns npos and replace throws
    // std::out_of_range, so the test cannot go on with the wrong file.
    text.replace(text.find(rel), rel.size(),
                 "Include " + (home_.path() / ".ssh" / "conf.d" / "*.conf").string());
    // names() joins with blanks, so a path that holds one could not be told from two paths in the
    // comparison below.
    const std::string spaced = " \"/tmp/with space\"";
    text.replace(text.find(spaced), spaced.size(), " /tmp/known_other");
    write(cfg, text);
    for (const std::string alias : {"web1", "db-7", "web3", "bastion", "app", "inner", "box.lan", "unlisted"}) {
        SCOPED_TRACE(alias);
        const auto own = ssh_config::resolve_with_parser(alias, cfg, pw_home, local);
        const auto ssh = ssh_config::resolve_with_ssh(alias, cfg, pw_home, local);
        ASSERT_TRUE(ssh.has_value());
        EXPECT_EQ(own.hostname, ssh->hostname);
        EXPECT_EQ(own.user, ssh->user);
        EXPECT_EQ(own.port, ssh->port);
        EXPECT_EQ(names(own.identity_files), names(ssh->identity_files));
        EXPECT_EQ(own.identities_only, ssh->identities_only);
        EXPECT_EQ(jumps(own.proxy_jump), jumps(ssh->proxy_jump));
        EXPECT_EQ(names(own.user_known_hosts_files), names(ssh->user_known_hosts_files));
    }
}

// Each bad line costs only itself. The file includes itself, so its hosts are met again at every
// level, yet each alias is listed once and "Host third", after the include, is still reached.
TEST_F(SshConfig, ParseErrorsAreReportedAndTheRestIsStillRead) {
    const fs::path bad = home_.path() / "bad.conf";
    write(bad, "Host first\n"
               "  User " + std::string(5000, 'x') + "\n"
               "Host \"unclosed\n"
               "Host second\n"
               "  Port 99999\n"
               "  Include " + bad.string() + "\n"  // includes itself, deeper and deeper
               "Host third\n");
    const auto list = ssh_config::list_hosts(bad, home_.path());
    EXPECT_EQ(names(list.aliases), "first second third");
    ASSERT_FALSE(list.errors.empty());
    bool too_long = false, quote = false, depth = false;
    // Looks for each message anywhere in the list, so neither the order nor the number of errors
    // matters. The ":2:" and ":3:" are the line numbers in the bad file.
    for (const auto& e : list.errors) {
        too_long |= e.find(":2: line longer than 4096") != std::string::npos;
        quote |= e.find(":3: unbalanced quote") != std::string::npos;
        depth |= e.find("nested deeper than 16") != std::string::npos;
    }
    EXPECT_TRUE(too_long && quote && depth) << names(list.errors);
    const auto second = ssh_config::resolve_with_parser("second", bad, home_.path(), user_);
    // 99999 is above 65535, the highest TCP port, so the value is dropped and the default stays.
    EXPECT_EQ(second.port, 22);
    EXPECT_FALSE(second.errors.empty());
    // A missing file is no error: there is nothing to list.
    const auto none = ssh_config::list_hosts(home_.path() / "absent", home_.path());
    EXPECT_TRUE(none.aliases.empty() && none.errors.empty());
}

TEST_F(SshConfig, JumpChainsResolveEachHopAndFollowTheFirstHopsOwn) {
    // The chain is in the order of connecting. target goes via mid, then edge, but mid itself
    // needs outer, which therefore comes first: outer, mid, edge. The ProxyJump of edge plays no
    // part because edge is reached through mid. What the jump entry names wins over the host's own
    // block: user ops for outer, port 2022 for edge.
    write(config_, "Host target\n  ProxyJump mid,edge:2022\n"
                   "Host mid\n  HostName 198.18.0.2\n  ProxyJump ops@outer\n"
                   "Host edge\n  HostName 198.18.0.3\n  ProxyJump ignored\n"
                   "Host outer\n  HostName 198.18.0.1\n"
                   "Host loop1\n  ProxyJump loop2\n"
                   "Host loop2\n  ProxyJump loop1\n");
    auto by_parser = [&](const std::string& a) { return parsed(a); };
    ssh_config::Errors errors;
    const auto chain = ssh_config::jump_chain(parsed("target"), by_parser, &errors);
    ASSERT_EQ(chain.size(), 3u) << names(errors);
    EXPECT_EQ(chain[0].hostname + " " + chain[0].user, "198.18.0.1 ops");
    EXPECT_EQ(chain[1].hostname + ":" + std::to_string(chain[1].port), "198.18.0.2:22");
    EXPECT_EQ(chain[2].hostname + ":" + std::to_string(chain[2].port), "198.18.0.3:2022");
    EXPECT_TRUE(errors.empty());

    // A chain that cannot be completed comes back empty, not cut short, with the reason in errors.
    // The vector was still empty before this call, so the count of one belongs to it alone.
    const auto looped = ssh_config::jump_chain(parsed("loop1"), by_parser, &errors);
    EXPECT_TRUE(looped.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("loops"), std::string::npos);

    // Hosts that each go via the next, deeper than the limit.
    std::string deep;
    // Builds h0 via h1, h1 via h2 and so on up to h40, with no name repeated, so the limit on
    // length has to stop it and not the loop check.
    for (int i = 0; i < 40; ++i)
        deep += "Host h" + std::to_string(i) + "\n  ProxyJump h" + std::to_string(i + 1) + "\n";
    write(config_, deep);
    // Drops the loop error from above, so that the count below covers this call only.
    errors.clear();
    EXPECT_TRUE(ssh_config::jump_chain(parsed("h0"), by_parser, &errors).empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("more than 16 jump hosts"), std::string::npos) << errors[0];
}

TEST_F(SshConfig, TheSshProgramIsBoundedAndNeverGivenAnOption) {
    // A client that never answers is killed at the time-out.
    const fs::path slow = home_.path() / "slow-ssh";
    // exec puts sleep in the shell's own process, so killing the child ends the sleep too. Without
    // it the sleep could outlive the shell and hold its output open.
    write(slow, "#!/bin/sh\nexec sleep 30\n");
    // A file made by a stream is not executable, and without this the script would fail to start
    // instead of timing out.
    fs::permissions(slow, fs::perms(0755));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ssh_config::resolve_with_ssh("web1", config_, home_.path(), user_, 300, slow.string()));
    // The script would run for 30 seconds, so ending within 5 shows that it was cut off, with room
    // for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // No client installed: the program's own reading stands in.
    EXPECT_FALSE(ssh_config::resolve_with_ssh("web1", config_, home_.path(), user_, 1000,
                                              (home_.path() / "no-such-ssh").string()));
    // A name that ssh would read as an option is refused before anything runs.
    const fs::path witness = home_.path() / "ran";
    const auto r = ssh_config::resolve("-oProxyCommand=touch " + witness.string(), config_,
                                       home_.path(), user_);
    EXPECT_FALSE(r.errors.empty());
    EXPECT_FALSE(fs::exists(witness));
}

}  // namespace
