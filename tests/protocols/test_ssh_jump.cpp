// Connections through jump hosts, against real sshd servers in network
// namespaces that only the jump hosts can reach: a session that works proves
// the path. The test runs in the host's namespace; the bastion sshd in A is
// reachable from it, the next server (B) only from A, the last (C) only from B.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/timing.h"
#include "core/ssh_browser_text.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connect_plan.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_hop.h"
#include "protocols/ssh/ssh_hop_pool.h"
#include "protocols/ssh/ssh_shell.h"
#include "ssh_test_util.h"
#include "support/net_namespaces.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

using testsupport::SshdFixture;

namespace {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void must(const std::string& cmd) {
    std::string out;
    ASSERT_EQ(testsupport::run_command(cmd + " 2>&1", &out), 0) << cmd << "\n" << out;
}

std::string q(const std::filesystem::path& p) {
    return ssh_browser::shell_quote(p.string());
}

// A CA of the test's own, trusted by the server in B for user certificates.
struct TestCa {
    testsupport::TempDir dir{"tovarin-ca"};
    std::filesystem::path key() const { return dir.path() / "ca"; }
    std::filesystem::path user_key() const { return dir.path() / "id_cert_user"; }
    TestCa() {
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        must("ssh-keygen -q -t ed25519 -N '' -C tovarin-ca -f " + q(key()));
        std::filesystem::permissions(key().string() + ".pub", std::filesystem::perms(0644));
        // A key the server does not list: only its certificate lets it in.
        must("ssh-keygen -q -t ed25519 -N '' -C tovarin-cert-user -f " + q(user_key()));
        must("ssh-keygen -q -s " + q(key()) + " -I tovarin-test -n " + SshdFixture::user() +
             " -V -5m:+1h " + q(user_key().string() + ".pub"));
    }
};

struct World {
    testsupport::JumpTopology net;
    TestCa ca;
    // The bastion and the server in B listen by IPv6 too.
    SshdFixture bastion{options(&net.a(), net.a_address(), "ListenAddress " + net.a_address6())};
    SshdFixture mid{options(&net.b(), net.b_address(),
                            "TrustedUserCAKeys " + ca.key().string() + ".pub\nListenAddress " +
                                net.b_address6())};
    SshdFixture far{options(&net.c(), net.c_address(), "")};
    // Drops new connections while 10 logins are under way, as sshd's default does.
    SshdFixture strict{strict_options(&net.b(), net.b_address())};

    static SshdFixture::Options strict_options(const testsupport::NetNamespace* ns,
                                               const std::string& addr) {
        SshdFixture::Options o = options(ns, addr, "");
        o.limits.max_startups = 10;
        return o;
    }

    static SshdFixture::Options options(const testsupport::NetNamespace* ns, const std::string& addr,
                                        const std::string& extra) {
        SshdFixture::Options o;
        o.net = ns;
        o.listen_address = addr;
        o.extra_config = extra;
        return o;
    }
};

World* world = nullptr;

class SshJump : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!world) world = new World;
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }

    // The server's key as known_hosts holds it for another of its addresses.
    static std::string known_line_as(const SshdFixture& s, const std::string& host) {
        const std::string line = s.known_hosts_line();
        return "[" + host + "]:" + std::to_string(s.port()) + line.substr(line.find(' '));
    }
    // An ssh-agent of the test's own holding key; its socket path.
    struct Agent {
        testsupport::TempDir dir{"tovarin-agent"};
        std::filesystem::path sock = dir.path() / "agent.sock";
        testsupport::Process process{{"ssh-agent", "-D", "-a", sock.string()}, "/dev/null"};
        explicit Agent(const std::filesystem::path& key) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            must("SSH_AUTH_SOCK=" + q(sock) + " ssh-add -q " + q(key));
        }
    };

    testsupport::TempDir home_{"tovarin-jump"};
    std::filesystem::path known_hosts_ = home_.path() / "known_hosts";

    void SetUp() override {
        for (SshdFixture* s : {&world->bastion, &world->mid, &world->far, &world->strict})
            s->trust_host_key(known_hosts_);
    }

    SshConnectOptions bastion_by_key() const {
        SshConnectOptions o = testsupport::key_options(world->bastion);
        o.label = "bastion";
        o.known_hosts = known_hosts_;
        return o;
    }
    SshConnectOptions by_password(const SshdFixture& s, const std::string& label) const {
        SshConnectOptions o = testsupport::password_options(s);
        o.label = label;
        o.known_hosts = known_hosts_;
        return o;
    }
    // The server in B, through the bastion.
    SshConnectOptions mid_via_bastion() const {
        SshConnectOptions o = by_password(world->mid, "mid");
        o.via = {bastion_by_key()};
        return o;
    }
    // Where the server saw this connection come from, and where it arrived.
    static std::pair<std::string, std::string> seen_by_server(SshConnection& conn) {
        auto r = conn.exec("echo $SSH_CONNECTION", 10);
        std::istringstream words(r.out);
        std::string from, from_port, to;
        words >> from >> from_port >> to;
        return {from, to};
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(SshJump, ShellCommandsAndSftpBothWaysRunThroughTheBastion) {
    const std::string bastion_log_before = world->bastion.log();
    const std::string mid_log_before = world->mid.log();
    auto conn = SshConnection::connect(mid_via_bastion());
    EXPECT_EQ(conn->jump_count(), 1);
    EXPECT_EQ(seen_by_server(*conn),
              std::make_pair(world->net.a_seen_from_b(), world->net.b_address()));

    auto shell = conn->open_shell();
    shell->write("echo jump-$((6*7))\n");
    EXPECT_NE(sshtest::read_until(*shell, "jump-42").find("jump-42"), std::string::npos);

    // A file with every byte value and a size off every chunk edge.
    testsupport::TempDir local;
    std::string data;
    for (int i = 0; i < (3 << 20) + 4321; ++i) data += static_cast<char>((i * 131 + i / 977) & 0xff);
    {
        std::ofstream out(local.path() / "up.bin", std::ios::binary);
        out << data;
    }
    auto sftp = conn->open_sftp();
    const std::string remote = (world->mid.user_dir() / "through.bin").string();
    sftp->upload(local.path() / "up.bin", remote);
    EXPECT_EQ(read_all(remote), data);
    sftp->download(remote, local.path() / "down.bin");
    EXPECT_EQ(read_all(local.path() / "down.bin"), data);

    // Each hop got its own credentials only: the bastion a key, the server
    // behind it a password.
    const std::string bastion_log = world->bastion.log().substr(bastion_log_before.size());
    const std::string mid_log = world->mid.log().substr(mid_log_before.size());
    EXPECT_EQ(count(bastion_log, "Accepted publickey"), 1) << bastion_log;
    EXPECT_GE(count(bastion_log, "method publickey"), 1) << bastion_log;  // the log shows methods
    EXPECT_EQ(count(bastion_log, "method password"), 0) << bastion_log;
    EXPECT_EQ(count(mid_log, "Accepted password"), 1) << mid_log;
    EXPECT_GE(count(mid_log, "method password"), 1) << mid_log;
    EXPECT_EQ(count(mid_log, "method publickey"), 0) << mid_log;
}

TEST_F(SshJump, TwoHopChainReachesAServerOnlyTheSecondHopReaches) {
    SshConnectOptions o = by_password(world->far, "far");
    SshConnectOptions second = by_password(world->mid, "mid");
    o.via = {bastion_by_key(), second};
    auto conn = SshConnection::connect(o);
    EXPECT_EQ(conn->jump_count(), 2);
    EXPECT_EQ(seen_by_server(*conn),
              std::make_pair(world->net.b_seen_from_c(), world->net.c_address()));
}

TEST_F(SshJump, AnSshConfigAliasWithProxyJumpConnectsThroughTheBastion) {
    const auto cfg = home_.path() / "config";
    {
        std::ofstream c(cfg);
        for (auto [name, s, jump] : {std::tuple{"inside", &world->mid, "gate"},
                                     std::tuple{"gate", &world->bastion, ""}}) {
            c << "Host " << name << "\n  HostName " << s->host() << "\n  Port " << s->port()
              << "\n  User " << s->user() << "\n  IdentityFile " << s->key_path().string()
              << "\n  IdentitiesOnly yes\n  UserKnownHostsFile " << known_hosts_.string() << "\n";
            if (*jump) c << "  ProxyJump " << jump << "\n";
        }
    }
    std::string error;
    const auto o = ssh_options_for_alias("inside", cfg, home_.path(), "unused", 10, true, &error);
    ASSERT_TRUE(o) << error;
    ASSERT_EQ(o->via.size(), 1u);
    auto conn = SshConnection::connect(*o);
    EXPECT_EQ(seen_by_server(*conn),
              std::make_pair(world->net.a_seen_from_b(), world->net.b_address()));
}

// IPv6 on the path: a saved target named by its IPv6 address behind a saved
// bastion, and a hop typed as user@[IPv6]:port (which logs in with the agent).
TEST_F(SshJump, IPv6TargetsAndHopsTypedInBracketsConnect) {
    {
        std::ofstream kh(known_hosts_, std::ios::app);
        kh << known_line_as(world->bastion, world->net.a_address6()) << "\n"
           << known_line_as(world->mid, world->net.b_address6()) << "\n";
    }
    ConnectionDetails bastion = testsupport::key_login_record(world->bastion, "bastion");
    ConnectionDetails target = world->mid.login_record("mid6");
    target["host"] = world->net.b_address6();
    target["via_kind"] = "saved";
    target["via"] = "bastion";
    auto find = [&](const std::string& label) -> std::optional<ConnectionDetails> {
        if (label == "bastion") return bastion;
        return std::nullopt;
    };
    std::string error;
    auto o = ssh_options_with_jumps(target, find, 10, false, &error);
    ASSERT_TRUE(o) << error;
    o->known_hosts = known_hosts_;
    o->via[0].known_hosts = known_hosts_;
    {
        auto conn = SshConnection::connect(*o);
        EXPECT_EQ(seen_by_server(*conn),
                  std::make_pair(world->net.a_seen_from_b6(), world->net.b_address6()));
    }

    // The same target through the bastion reached by its IPv6 address, typed.
    Agent agent(world->bastion.key_path());
    target["via_kind"] = "address";
    target["via"] = world->bastion.user() + "@[" + world->net.a_address6() +
                    "]:" + std::to_string(world->bastion.port());
    o = ssh_options_with_jumps(target, find, 10, false, &error);
    ASSERT_TRUE(o) << error;
    ASSERT_EQ(o->via.size(), 1u);
    EXPECT_EQ(o->via[0].host, world->net.a_address6());
    EXPECT_EQ(o->via[0].port, world->bastion.port());
    EXPECT_EQ(o->via[0].method, SshAuthMethod::agent);
    o->known_hosts = known_hosts_;
    o->via[0].known_hosts = known_hosts_;
    o->via[0].agent_socket = agent.sock.string();
    auto conn = SshConnection::connect(*o);
    EXPECT_EQ(seen_by_server(*conn),
              std::make_pair(world->net.a_seen_from_b6(), world->net.b_address6()));
    EXPECT_EQ(conn->exec("echo v6").out, "v6\n");
}

TEST_F(SshJump, TargetsBehindOneBastionShareOneBastionLogin) {
    const int logins_before = world->bastion.accepted_logins();
    const long pool_before = SshHopPool::shared().logins();
    constexpr int kTargets = 8;
    std::vector<std::shared_ptr<SshConnection>> conns(kTargets);
    std::vector<std::string> errors(kTargets);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTargets; ++i)
        threads.emplace_back([&, i] {
            try {
                conns[i] = SshConnection::connect(mid_via_bastion());
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kTargets; ++i) {
        ASSERT_TRUE(conns[i]) << errors[i];
        EXPECT_EQ(conns[i]->exec("echo t" + std::to_string(i)).out, "t" + std::to_string(i) + "\n");
    }
    EXPECT_EQ(world->bastion.accepted_logins() - logins_before, 1);
    EXPECT_EQ(SshHopPool::shared().logins() - pool_before, 1);

    // The hop closes with the last connection behind it.
    conns.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SshHopPool::shared().live_hops() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(SshHopPool::shared().live_hops(), 0);
}

TEST_F(SshJump, ManyLoginsBehindOneBastionAreSpreadBelowTheServersStartupLimit) {
    // The strict server drops every new connection while 10 are starting:
    // 60 logins at once through one bastion must all get in, none dropped.
    constexpr int kTargets = 60;
    SshConnectOptions o = by_password(world->strict, "strict");
    o.via = {bastion_by_key()};
    const size_t log_before = world->strict.log().size();
    std::vector<std::shared_ptr<SshConnection>> conns(kTargets);
    std::vector<std::string> errors(kTargets);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTargets; ++i)
        threads.emplace_back([&, i] {
            try {
                conns[i] = SshConnection::connect(o);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kTargets; ++i) EXPECT_TRUE(conns[i]) << errors[i];
    EXPECT_EQ(count(world->strict.log().substr(log_before), "past MaxStartups"), 0);
}

TEST_F(SshJump, ALoginTheServerDropsBeforeItsBannerIsTriedAgainOnceThereIsRoom) {
    // Ten connections of someone else's, silent, fill the strict server's
    // starting places: it closes the next one at once, before its banner.
    SshConnectOptions o = by_password(world->strict, "strict");
    o.via = {bastion_by_key()};
    const auto hop = SshHopPool::shared().acquire(o.via, {});
    std::vector<int> others;
    for (int i = 0; i < 10; ++i)
        others.push_back(hop->open_forward(o.host, o.port, std::chrono::steady_clock::now() +
                                                               std::chrono::seconds(10))
                             .fd);
    const size_t log_before = world->strict.log().size();
    std::shared_ptr<SshConnection> conn;
    std::string error;
    std::thread login([&] {
        try {
            conn = SshConnection::connect(o);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count(world->strict.log().substr(log_before), "past MaxStartups") == 0 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(count(world->strict.log().substr(log_before), "past MaxStartups"), 1);
    for (int fd : others) ::close(fd);
    login.join();
    ASSERT_TRUE(conn) << error;
    EXPECT_EQ(conn->exec("echo in").out, "in\n");
}

TEST_F(SshJump, AKilledBastionDropsTheTargetsBehindItAndANewLoginCarriesThemAgain) {
    auto first = SshConnection::connect(mid_via_bastion());
    auto second = SshConnection::connect(mid_via_bastion());
    auto shell = first->open_shell();
    ASSERT_TRUE(first->check_link());

    world->bastion.kill_connections();
    for (auto* conn : {first.get(), second.get()}) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (conn->check_link() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(conn->check_link());
        EXPECT_FALSE(conn->is_connected());
    }
    EXPECT_THROW(first->exec("true", 5), SshError);

    // While the bastion is down, connecting says so; once it is back, one
    // new bastion login carries the targets again.
    world->bastion.stop();
    try {
        SshConnection::connect(mid_via_bastion());
        ADD_FAILURE() << "connected through a stopped bastion";
    } catch (const SshError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Jump host bastion (", 0), 0u) << e.what();
    }
    world->bastion.start();
    const int logins_before = world->bastion.accepted_logins();
    auto again = SshConnection::connect(mid_via_bastion());
    auto again_too = SshConnection::connect(mid_via_bastion());
    EXPECT_EQ(again->exec("echo back").out, "back\n");
    EXPECT_EQ(again_too->exec("echo back").out, "back\n");
    EXPECT_EQ(world->bastion.accepted_logins() - logins_before, 1);
}

TEST_F(SshJump, ASilentBastionOrTargetIsNoticedByTheTargetsLinkCheck) {
    struct Restore {
        Timing saved = timing();
        ~Restore() { timing() = saved; }
    } restore;
    timing().silent_link_timeout_s = 2;
    timing().keepalive_s = 1;
    for (SshdFixture* frozen : {&world->bastion, &world->mid}) {
        SCOPED_TRACE(frozen == &world->bastion ? "bastion frozen" : "target frozen");
        auto conn = SshConnection::connect(mid_via_bastion());
        ASSERT_TRUE(conn->check_link());
        frozen->freeze();
        const auto start = std::chrono::steady_clock::now();
        bool up = true;
        while (up && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            up = conn->check_link();
        }
        frozen->thaw();
        EXPECT_FALSE(up);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

TEST_F(SshJump, ErrorsNameTheHopThatFailed) {
    const std::string bastion = "Jump host bastion (" + world->bastion.host() + ":" +
                                std::to_string(world->bastion.port()) + "): ";
    const std::string mid = "Jump host mid (" + world->mid.host() + ":" +
                            std::to_string(world->mid.port()) + "): ";
    struct Case {
        const char* what;
        std::function<SshConnectOptions()> options;
        std::string starts;
    };
    const std::vector<Case> cases = {
        {"nothing listens behind the bastion",
         [&] {
             SshConnectOptions o = mid_via_bastion();
             o.port = world->mid.port() + 1;
             return o;
         },
         bastion + "Could not open a channel to " + world->mid.host() + ":" +
             std::to_string(world->mid.port() + 1) + ": "},
        {"the second hop refuses its password",
         [&] {
             SshConnectOptions o = by_password(world->far, "far");
             SshConnectOptions second = by_password(world->mid, "mid");
             second.password = "not-the-password";
             o.via = {bastion_by_key(), second};
             return o;
         },
         mid + "Authentication failed."},
        {"the bastion's key file is missing",
         [&] {
             SshConnectOptions o = mid_via_bastion();
             o.via[0].key_path = (home_.path() / "no-such-key").string();
             return o;
         },
         bastion + "Private key file not found or not readable: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            SshConnection::connect(c.options());
            ADD_FAILURE() << "connected";
        } catch (const SshError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.starts.size()), c.starts) << e.what();
        }
    }
}

TEST_F(SshJump, AnUnknownBastionKeyIsAskedAboutThroughThePromptNamingTheHop) {
    std::filesystem::remove(known_hosts_);
    world->mid.trust_host_key(known_hosts_);
    struct Case {
        bool answer;
        bool connects;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        std::vector<HostKeyInfo> asked;
        auto prompt = [&](const HostKeyInfo& info) {
            asked.push_back(info);
            return c.answer;
        };
        if (c.connects) {
            auto conn = SshConnection::connect(mid_via_bastion(), prompt);
            EXPECT_EQ(conn->exec("echo ok").out, "ok\n");
        } else {
            try {
                SshConnection::connect(mid_via_bastion(), prompt);
                ADD_FAILURE() << "connected after the key was refused";
            } catch (const SshError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Jump host bastion (" + world->bastion.host() + ":" +
                              std::to_string(world->bastion.port()) + "): " + SSH_REJECTED_BY_USER);
            }
        }
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].host, world->bastion.host());
        EXPECT_EQ(asked[0].port, world->bastion.port());
        EXPECT_EQ(asked[0].jump_label, "bastion");
        EXPECT_EQ(asked[0].key_type, "ssh-ed25519");
    }
    // Accepted once, it is stored: the next connection asks nothing.
    EXPECT_NE(read_all(known_hosts_).find(world->bastion.known_hosts_line()), std::string::npos);
}

TEST_F(SshJump, AChangedBastionKeyIsRefusedBeforeAnyCredentialLeaves) {
    {
        std::ofstream out(known_hosts_, std::ios::trunc);
        out << world->bastion.foreign_known_hosts_line("ed25519") << "\n"
            << world->mid.known_hosts_line() << "\n";
    }
    const size_t bastion_before = world->bastion.log().size();
    const size_t mid_before = world->mid.log().size();
    SshConnectOptions o = mid_via_bastion();
    o.via[0] = by_password(world->bastion, "bastion");  // a password that must not be sent
    bool asked = false;
    try {
        SshConnection::connect(o, [&](const HostKeyInfo&) { return asked = true; });
        ADD_FAILURE() << "connected through a bastion whose key changed";
    } catch (const SshError& e) {
        const std::string prefix = "Jump host bastion (" + world->bastion.host() + ":" +
                                   std::to_string(world->bastion.port()) + "): Host key verification failed";
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
    }
    EXPECT_FALSE(asked);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's last log lines
    const std::string bastion_log = world->bastion.log().substr(bastion_before);
    EXPECT_EQ(count(bastion_log, "Connection from"), 1) << bastion_log;  // it did reach the bastion
    EXPECT_EQ(count(bastion_log, "userauth-request"), 0) << bastion_log;
    EXPECT_EQ(count(world->mid.log().substr(mid_before), "Connection from"), 0);
}

TEST_F(SshJump, TheAgentLogsIntoTheBastionWithAKeyOnlyItHolds) {
    testsupport::TempDir agent_dir{"tovarin-agent"};
    const auto sock = agent_dir.path() / "agent.sock";
    testsupport::Process agent({"ssh-agent", "-D", "-a", sock.string()}, "/dev/null");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The key goes into the agent and stays out of the options.
    must("SSH_AUTH_SOCK=" + q(sock) + " ssh-add -q " + q(world->bastion.key_path()));

    SshConnectOptions o = mid_via_bastion();
    o.via[0].method = SshAuthMethod::agent;
    o.via[0].key_path.clear();
    o.via[0].agent_socket = sock.string();
    const size_t before = world->bastion.log().size();
    auto conn = SshConnection::connect(o);
    EXPECT_EQ(conn->exec("echo agent").out, "agent\n");
    EXPECT_EQ(count(world->bastion.log().substr(before), "Accepted publickey"), 1);

    // An agent without the key is refused, and says so with the hop's name.
    must("SSH_AUTH_SOCK=" + q(sock) + " ssh-add -q -D");
    conn.reset();  // the hop goes with its last user: the next one logs in anew
    o.via[0].label = "bastion-empty-agent";
    try {
        SshConnection::connect(o);
        ADD_FAILURE() << "an empty agent logged in";
    } catch (const SshError& e) {
        EXPECT_NE(std::string(e.what()).find("Jump host bastion-empty-agent ("), std::string::npos)
            << e.what();
    }
}

TEST_F(SshJump, AnEncryptedKeyAsksItsPassphraseOncePerHop) {
    SshConnectOptions o = mid_via_bastion();
    o.via[0].key_path = world->bastion.key_with_passphrase_path().string();
    o.via[0].key_passphrase.clear();
    std::vector<KeyPassphraseRequest> asked;
    KeyPassphrasePrompt passphrase = [&](const KeyPassphraseRequest& r) -> std::optional<std::string> {
        asked.push_back(r);
        return SshdFixture::key_passphrase();
    };
    auto first = SshConnection::connect(o, {}, passphrase);
    auto second = SshConnection::connect(o, {}, passphrase);  // the hop is shared: no second question
    EXPECT_EQ(second->exec("echo pp").out, "pp\n");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].key_path, o.via[0].key_path);
    EXPECT_EQ(asked[0].jump_label, "bastion");

    // Refused or wrong, the login fails with the hop's name and asks once.
    first.reset();
    second.reset();
    for (const std::optional<std::string>& answer : {std::optional<std::string>{},
                                                    std::optional<std::string>{"wrong"}}) {
        int questions = 0;
        passphrase = [&](const KeyPassphraseRequest&) {
            ++questions;
            return answer;
        };
        o.via[0].label = answer ? "bastion-wrong" : "bastion-none";
        try {
            SshConnection::connect(o, {}, passphrase);
            ADD_FAILURE() << "logged in without the passphrase";
        } catch (const SshError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Jump host " + o.via[0].label + " (", 0), 0u)
                << e.what();
        }
        EXPECT_EQ(questions, 1);
    }
}

TEST_F(SshJump, ACertificateSignedByTheTrustedCaLogsIn) {
    // The key alone is not authorised; with its certificate beside it, or
    // named, it is.
    const std::string beside = world->ca.user_key().string() + "-cert.pub";
    testsupport::TempDir copy;
    const auto lone_key = copy.path() / "id_lone";
    std::filesystem::copy_file(world->ca.user_key(), lone_key);
    std::filesystem::permissions(lone_key, std::filesystem::perms(0600));
    struct Case {
        std::string key, certificate;
        bool logs_in;
    };
    for (const Case& c : {Case{world->ca.user_key().string(), "", true},
                          Case{lone_key.string(), beside, true},
                          Case{lone_key.string(), "", false}}) {
        SshConnectOptions o = mid_via_bastion();
        o.method = SshAuthMethod::key;
        o.password.clear();
        o.key_path = c.key;
        o.certificate_path = c.certificate;
        const size_t before = world->mid.log().size();
        if (c.logs_in) {
            auto conn = SshConnection::connect(o);
            EXPECT_EQ(conn->exec("echo cert").out, "cert\n");
            EXPECT_EQ(count(world->mid.log().substr(before), "Accepted publickey"), 1);
            EXPECT_NE(world->mid.log().find("ED25519-CERT", before), std::string::npos);
        } else {
            EXPECT_THROW(SshConnection::connect(o), SshError);
        }
    }
}

}  // namespace
