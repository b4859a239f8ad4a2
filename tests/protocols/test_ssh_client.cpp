// The SSH client against a real sshd: login, host keys, exec, shell, SFTP.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "ssh_test_util.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
using testsupport::SshdFixture;

namespace {

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search moves on by one character after a hit, so overlapping matches count too.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// One sshd serves a whole suite, while the home directory and the known_hosts path are new for
// each test, since gtest builds a fixture object per test. Server state such as the log or files
// in the user directory therefore carries over between tests of a suite, and tests must clean up
// or compare against a starting value.
class SshClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
    // The classes derived from this fixture share the same static pointer. Each suite creates its
    // own server and clears the pointer when it ends, before the next suite fills it again.
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }
    void SetUp() override { known_hosts_ = home_.path() / ".ssh" / "known_hosts"; }
    // Has to run before a connect that expects no question. Tests about unknown or changed keys
    // leave it out and work on known_hosts_ themselves.
    void trust() { sshd().trust_host_key(known_hosts_); }
    static SshdFixture& sshd() { return *sshd_; }

    testsupport::TempHome home_;
    std::filesystem::path known_hosts_;
    static SshdFixture* sshd_;
};
SshdFixture* SshClient::sshd_ = nullptr;

// A callback for connects that should not ask. It records a failure and also refuses the key, so
// an unexpected question cannot end in a login. ADD_FAILURE is used because FAIL returns without a
// value, which a lambda that returns bool does not allow.
HostKeyPrompt no_question_expected() {
    return [](const HostKeyInfo& info) {
        ADD_FAILURE() << "unexpected host-key question for " << info.host;
        return false;
    };
}

// --- Login --------------------------------------------------------------------

struct LoginCase {
    // Becomes part of the gtest name, so it may hold only letters, digits and underscores and must
    // be unique among the rows.
    const char* name;
    SshAuthMethod method;
    int key;  // 0 none, 1 plain key, 2 key with passphrase, 3 a missing file
    const char* password;  // nullptr: the test account's own
    const char* passphrase;
    const char* error;  // nullptr: login succeeds; else part of the error text
};

class SshLogin : public SshClient, public ::testing::WithParamInterface<LoginCase> {};

// Each row starts from working password options and changes method, password, key and passphrase.
// The host key is trusted first, so a failure comes from the login and not from the host check.
TEST_P(SshLogin, LogsInOrFailsWithAClearText) {
    const LoginCase& c = GetParam();
    trust();
    SshConnectOptions o = testsupport::password_options(sshd());
    o.method = c.method;
    // Only nullptr selects the real password. The key rows pass "", which is kept as it is, so a
    // key login cannot succeed by way of the account's password.
    o.password = c.password ? c.password : sshd().password();
    if (c.key == 1) o.key_path = sshd().key_path().string();
    if (c.key == 2) o.key_path = sshd().key_with_passphrase_path().string();
    if (c.key == 3) o.key_path = (home_.path() / "no such key").string();
    o.key_passphrase = c.passphrase;
    if (!c.error) {
        auto conn = SshConnection::connect(o, no_question_expected());
        ASSERT_TRUE(conn->is_connected());
        // The substitution runs on the server, so the output names the account that was really
        // logged in.
        auto r = conn->exec("echo logged-in-as-$(id -un)");
        EXPECT_EQ(r.out, "logged-in-as-" + sshd().user() + "\n");
        EXPECT_EQ(r.exit_status, 0);
    } else {
        try {
            SshConnection::connect(o, no_question_expected());
            FAIL() << "login should fail";
        } catch (const SshError& e) {
            // The row gives only a part of the message, so the text around it may change without
            // breaking the test.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// The rows with key 2 use the same encrypted file and differ only in the passphrase, which
// separates a missing passphrase from a wrong one by the error text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SshLogin,
    ::testing::Values(
        LoginCase{"password", SshAuthMethod::password, 0, nullptr, "", nullptr},
        LoginCase{"wrong_password", SshAuthMethod::password, 0, "not-the-password", "",
                  "Authentication failed."},
        LoginCase{"key", SshAuthMethod::key, 1, "", "", nullptr},
        LoginCase{"key_with_passphrase", SshAuthMethod::key, 2, "", "tovarin-key-pp", nullptr},
        // An empty passphrase passes none, so the encrypted key cannot be opened.
        LoginCase{"key_needs_passphrase", SshAuthMethod::key, 2, "", "", "may need a passphrase"},
        LoginCase{"key_wrong_passphrase", SshAuthMethod::key, 2, "", "wrong", "wrong passphrase"},
        LoginCase{"missing_key_file", SshAuthMethod::key, 3, "", "", "not found or not readable"},
        LoginCase{"no_key_file_given", SshAuthMethod::key, 0, "", "",
                  "No private key file given."}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SshClient, RefusedPortFailsWithTheLibraryText) {
    SshConnectOptions o = testsupport::password_options(sshd());
    // The connect should end before a host key is seen, so the callback also checks that no
    // question comes up.
    o.port = testsupport::free_port();
    EXPECT_THROW(SshConnection::connect(o, no_question_expected()), SshError);
}

// --- Host keys ------------------------------------------------------------------

TEST_F(SshClient, UnknownKeyAcceptedIsStoredAndNotAskedAgain) {
    // An entry of another host must survive the update.
    std::filesystem::create_directories(known_hosts_.parent_path());
    // Builds an entry for the same address but port 1 by swapping the host field of a foreign key
    // line. It must neither match the test server, which listens on another port, nor be lost when
    // the new key is added.
    const std::string other =
        "[127.0.0.1]:1 " + sshd().foreign_known_hosts_line("ed25519").substr(
                               sshd().foreign_known_hosts_line("ed25519").find(' ') + 1);
    { std::ofstream(known_hosts_) << other << "\n"; }

    // Counts the questions and keeps the last one, so that its contents can be checked after the
    // connect.
    int asked = 0;
    HostKeyInfo seen;
    auto conn =
        SshConnection::connect(testsupport::password_options(sshd()), [&](const HostKeyInfo& i) {
            ++asked;
            seen = i;
            return true;
        });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(seen.host, "127.0.0.1");
    EXPECT_EQ(seen.port, sshd().port());
    EXPECT_EQ(seen.key_type, "ssh-ed25519");
    // The fingerprint is the SHA-256 of the server's key in hex pairs.
    ssh_key pub = nullptr;
    // A known_hosts line is host, key type and base64 key, separated by spaces. The fingerprint is
    // worked out anew from the key part, independent of what the client reported.
    std::istringstream line(sshd().known_hosts_line());
    std::string hostfield, type, b64;
    line >> hostfield >> type >> b64;
    ASSERT_EQ(ssh_pki_import_pubkey_base64(b64.c_str(), SSH_KEYTYPE_ED25519, &pub), SSH_OK);
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    // libssh allocates the hash, and it has to be released with ssh_clean_pubkey_hash, as the key
    // has to be with ssh_key_free.
    ASSERT_EQ(ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen), 0);
    EXPECT_EQ(seen.fingerprint, ssh_hex_fingerprint(hash, hlen));
    // 32 digest bytes as two hex digits each, with a separator between neighbours: 32 * 3 - 1 = 95
    // characters.
    EXPECT_EQ(seen.fingerprint.size(), 32u * 3 - 1);
    ssh_clean_pubkey_hash(&hash);
    ssh_key_free(pub);
    EXPECT_EQ(conn->exec("echo ok").out, "ok\n");

    const std::string stored = file_text(known_hosts_);
    // Both the older entry and the new key must be in the file, so the key was added and the file
    // not rewritten from nothing.
    EXPECT_NE(stored.find(other), std::string::npos) << stored;
    EXPECT_NE(stored.find(b64), std::string::npos) << stored;

    // Silent on the next connect, also when asking is not allowed.
    SshConnectOptions again = testsupport::password_options(sshd());
    again.allow_host_key_prompt = false;
    auto conn2 = SshConnection::connect(again, no_question_expected());
    EXPECT_TRUE(conn2->is_connected());
}

TEST_F(SshClient, UnknownKeyRefusedSendsNoCredentialAndStoresNothing) {
    // The log belongs to the shared server and may already hold logins of earlier tests, so only
    // the difference counts.
    const size_t failed_before = count_of(sshd().log(), "Failed password");
    const size_t accepted_before = count_of(sshd().log(), "Accepted password");
    try {
        SshConnection::connect(testsupport::password_options(sshd()),
                               [](const HostKeyInfo&) { return false; });
        FAIL() << "connect should fail";
    } catch (const SshError& e) {
        EXPECT_STREQ(e.what(), "Connection rejected by user.");
    }
    EXPECT_FALSE(std::filesystem::exists(known_hosts_));
    // Gives sshd time to write its log. Without the wait, a login attempt could be logged only
    // after the counts are compared, and the test would pass wrongly.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_of(sshd().log(), "Failed password"), failed_before);
    EXPECT_EQ(count_of(sshd().log(), "Accepted password"), accepted_before);
}

// A server that stops answering during the login is a time-out, not a wrong
// password.
TEST_F(SshClient, LoginThatTimesOutIsNotReportedAsWrongCredentials) {
    SshConnectOptions o = testsupport::password_options(sshd());
    // Short, because the test has to sit out this time-out.
    o.timeout_s = 2;
    bool frozen = false;
    try {
        SshConnection::connect(o, [&](const HostKeyInfo&) {
            sshd().freeze();  // after the key exchange, before the login
            frozen = true;
            return true;
        });
        // Not FAIL, which would return from the test and leave the shared server frozen for the
        // tests after it.
        ADD_FAILURE() << "connect should fail";
    } catch (const SshError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.find("Authentication failed"), std::string::npos) << what;
        EXPECT_NE(what.find("timed out"), std::string::npos) << what;
    }
    // Thaws only if the callback got as far as freezing the server.
    if (frozen) sshd().thaw();
    // Shows that the time-out came after the host-key question, and not from an earlier stage of
    // the connect.
    EXPECT_TRUE(frozen);
}

TEST_F(SshClient, UnknownKeyWithoutAskingFails) {
    SshConnectOptions o = testsupport::password_options(sshd());
    // With asking turned off, an unknown key must fail without the callback being called, and
    // nothing may be written to known_hosts.
    o.allow_host_key_prompt = false;
    try {
        SshConnection::connect(o, no_question_expected());
        FAIL() << "connect should fail";
    } catch (const SshError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Server "), std::string::npos) << what;
        EXPECT_NE(what.find(" not found in known_hosts"), std::string::npos) << what;
    }
    EXPECT_FALSE(std::filesystem::exists(known_hosts_));
}

// A stored key that differs from the server's is never offered for acceptance.
class SshChangedKey : public SshClient, public ::testing::WithParamInterface<const char*> {};

// The server presents an ed25519 key. The ed25519 row stores another key of the same type; the
// ecdsa row stores a key of another type, which must also count as a difference and not as an
// unknown host.
TEST_P(SshChangedKey, IsRefusedWithoutAQuestion) {
    std::filesystem::create_directories(known_hosts_.parent_path());
    const std::string stored = sshd().foreign_known_hosts_line(GetParam()) + "\n";
    { std::ofstream(known_hosts_) << stored; }
    try {
        SshConnection::connect(testsupport::password_options(sshd()), no_question_expected());
        FAIL() << "connect should fail";
    } catch (const SshError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("127.0.0.1"), std::string::npos) << what;
        EXPECT_NE(what.find("differs"), std::string::npos) << what;
    }
    // The whole file is compared, so neither a replaced entry nor an added one goes unnoticed.
    EXPECT_EQ(file_text(known_hosts_), stored);
}

INSTANTIATE_TEST_SUITE_P(Types, SshChangedKey, ::testing::Values("ed25519", "ecdsa"));

// --- Exec -----------------------------------------------------------------------

struct ExecCase {
    std::string command;
    int status;
    std::string out;
    std::string err;
};

class SshExec : public SshClient, public ::testing::WithParamInterface<ExecCase> {};

// Connects without a callback, which works because trust() has stored the key. Standard output and
// standard error are compared separately, so a row also fails when one ends up in the other.
TEST_P(SshExec, GivesStatusOutputAndErrors) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    const ExecCase& c = GetParam();
    auto r = conn->exec(c.command, 10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// The doubled backslashes leave \000 and \0 for the remote printf and tr. The expected value with
// a NUL is built with its length, 3, since the literal alone would end after the a.
INSTANTIATE_TEST_SUITE_P(
    Commands, SshExec,
    ::testing::Values(ExecCase{"true", 0, "", ""}, ExecCase{"false", 1, "", ""},
                      ExecCase{"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
                      ExecCase{"printf 'a\\000b'", 0, std::string("a\0b", 3), ""},
                      ExecCase{"head -c 300000 /dev/zero | tr '\\0' x | wc -c", 0, "300000\n",
                               ""}));

TEST_F(SshClient, ExecLargeOutputArrivesWhole) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto r = conn->exec("head -c 2000000 /dev/zero | tr '\\0' y", 20);
    EXPECT_EQ(r.exit_status, 0);
    // The size shows that nothing is missing or doubled, and the search below that no foreign byte
    // got in.
    EXPECT_EQ(r.out.size(), 2000000u);
    EXPECT_EQ(r.out.find_first_not_of('y'), std::string::npos);
}

TEST_F(SshClient, ExecTimeoutKillsTheRemoteCommand) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    const auto start = std::chrono::steady_clock::now();
    // exec replaces the shell with sleep, so no shell is left between the channel and the process
    // to be ended. The odd duration makes that process easy to find by its command line.
    auto r = conn->exec("echo started; exec sleep 31.25", 1.0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    // Output that arrived before the time-out is still handed over.
    EXPECT_EQ(r.out, "started\n");
    // Far below the 31.25 s of the sleep, so the call cannot simply have waited for the command to
    // end.
    EXPECT_LT(took, 5s);
    bool gone = false;
    // The remote process may outlive the call for a moment, so it is looked for up to 40 times,
    // 100 ms apart, about 4 s. pgrep exits with a nonzero status when nothing matches.
    for (int i = 0; i < 40 && !gone; ++i) {
        gone = testsupport::run_command("pgrep -u " + sshd().user() +
                                        " -f 'sleep 31.25' >/dev/null") != 0;
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "the remote command still runs";
    // The connection stays usable.
    EXPECT_EQ(conn->exec("echo after").out, "after\n");
}

// --- Shell ----------------------------------------------------------------------

TEST_F(SshClient, ShellRoundTripInterruptAndExit) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto shell = conn->open_shell("dumb", 80, 24);
    // The terminal echoes the typed line, which holds $((6*7)) and not 42. Finding 42-marker
    // therefore proves that the shell ran the command. The later markers work the same way.
    shell->write_line("echo TERM=$TERM; echo $((6*7))-marker");
    std::string out = sshtest::read_until(*shell, "42-marker");
    EXPECT_NE(out.find("TERM=dumb"), std::string::npos) << out;
    EXPECT_NE(out.find("42-marker"), std::string::npos) << out;

    // Ctrl+C ends the running command; the shell carries on.
    shell->write_line("sleep 30; echo after-$((2+3))");
    // Lets the sleep start, so that the interrupt meets a running command and not the prompt.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    shell->send_interrupt();
    shell->write_line("echo alive-$((1+1))");
    out = sshtest::read_until(*shell, "alive-2");
    EXPECT_NE(out.find("alive-2"), std::string::npos) << out;
    // The interrupt must drop the rest of the line as well. Had only the sleep ended, the echo
    // after it would have printed after-5.
    EXPECT_EQ(out.find("after-5"), std::string::npos) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Nothing waiting: read returns empty after its timeout, not an end.
    while (auto chunk = shell->read(4096, 300)) {
        if (chunk->empty()) break;
    }
    auto quiet = shell->read(4096, 100);
    // An empty string means nothing has arrived yet; an optional without a value means the shell
    // has ended.
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->empty());

    shell->write_line("exit");
    std::optional<std::string> chunk;
    const auto end = std::chrono::steady_clock::now() + 5s;
    // The work is in the condition: it reads until the end is reported. If 5 s pass first, chunk
    // still holds a value and the check below fails.
    while ((chunk = shell->read(4096, 100)) && std::chrono::steady_clock::now() < end) {
    }
    EXPECT_FALSE(chunk.has_value());
    EXPECT_TRUE(shell->is_closed());
    EXPECT_THROW(shell->write_line("echo too late"), SshError);
}

TEST_F(SshClient, AFastShellWaitsOnTheServerWhileTheReaderTakesLittle) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto shell = conn->open_shell("dumb", 80, 24);
    // Produces far more than the loop takes: 300 reads of 4096 bytes are about 1.2 MB. The server
    // has to be held back, or the rest piles up in the client.
    shell->write_line("stty -echo; seq 1 100000000");
    // Slow reading, a little at a time, as the terminal reads: what is held
    // for it stays bounded and arrives complete and in order.
    std::string text;
    size_t worst = 0;
    // The number expected next; 0 means that no clean number line has been seen yet. If the first
    // such line is "1", this becomes 2, and from then on each line must match exactly.
    long next = 0;
    for (int i = 0; i < 300; ++i) {
        auto chunk = shell->read(4096, 100);
        ASSERT_TRUE(chunk.has_value());
        text += *chunk;
        size_t nl;
        // Takes out complete lines only. A number cut in two by the end of a chunk waits in text
        // for the rest.
        while ((nl = text.find('\n')) != std::string::npos) {
            std::string line = text.substr(0, nl);
            text.erase(0, nl + 1);
            // The remote terminal turns a newline into carriage return and newline.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const bool number =
                !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
            if (next == 0) {
                // From the first line that is a number alone (the shell's own
                // controls may share a line with the first one).
                if (number) next = std::stol(line) + 1;
                continue;
            }
            ASSERT_EQ(line, std::to_string(next)) << "output lost or out of order";
            ++next;
        }
        // Measured after each read, so the peak is kept and not just the final level.
        worst = std::max(worst, shell->held_bytes());
        // Keeps the reader slower than the server, which is what makes output pile up.
        std::this_thread::sleep_for(5ms);
    }
    // Guards against a run that passes because hardly any line was compared.
    EXPECT_GT(next, 1000);
    EXPECT_LT(worst, 6u * 1024 * 1024) << "a fast shell fills the client's memory";
    shell->send_interrupt();
    shell->write_line("echo done-$((3+4))");
    // What was held back comes out ahead of the marker, so this wait is much longer than the
    // others.
    const std::string rest = sshtest::read_until(*shell, "done-7", 60s);
    EXPECT_NE(rest.find("done-7"), std::string::npos);
}

// The reader that serves every shell looks at one only when something reached
// its connection. Commands run beside the shell on the same connection pull
// the shell's output into libssh too, and may be the last to touch the socket:
// every line must still arrive, also the ones taken in just before the
// connection fell silent.
TEST_F(SshClient, ShellOutputPulledInByAnotherUserOfTheConnectionIsStillRead) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto shell = conn->open_shell("dumb", 80, 24);
    shell->write_line("stty -echo");
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        // The last line of the round, such as tick-0-9. The round number keeps late output of one
        // round from counting for the next.
        const std::string last = "tick-" + std::to_string(round) + "-9";
        std::atomic<bool> busy{true};
        // Runs short commands one after the other on the same connection, which makes this thread
        // read the socket while the shell is printing.
        std::thread other([&] {
            while (busy) conn->exec("true", 10.0);
        });
        // Ten lines with 0.05 s between them take about half a second. The other thread stops
        // after 0.8 s, so by then the last line should have left the server.
        shell->write_line("for i in 0 1 2 3 4 5 6 7 8 9; do echo tick-" + std::to_string(round) +
                          "-$i; sleep 0.05; done");
        // Looks every 0.1 s, as the reader does; the commands go on until the
        // last line has left the server, then the connection falls silent.
        std::string text;
        const auto start = std::chrono::steady_clock::now();
        while (text.find(last) == std::string::npos &&
               std::chrono::steady_clock::now() < start + 6s) {
            // Clearing busy lets the command in progress finish before the join, and keeps this
            // branch and the one after the loop from joining twice.
            if (busy && std::chrono::steady_clock::now() > start + 800ms) {
                busy = false;
                other.join();
            }
            bool was_busy = false;
            auto chunk = shell->read_now(4096, &was_busy);
            ASSERT_TRUE(chunk.has_value());
            text += *chunk;
            std::this_thread::sleep_for(100ms);
        }
        // Reached with the thread still running when the last line was seen before 0.8 s were
        // over. It must be joined here, as destroying a joinable std::thread ends the program.
        if (busy) {
            busy = false;
            other.join();
        }
        // Checks each of the ten lines, since a gap in the middle would not show from the last one
        // alone.
        for (int i = 0; i < 10; ++i)
            EXPECT_NE(text.find("tick-" + std::to_string(round) + "-" + std::to_string(i)),
                      std::string::npos)
                << "round " << round << ": " << text;
    }
    // The shell still answers.
    shell->write_line("echo back-$((5+5))");
    EXPECT_NE(sshtest::read_until(*shell, "back-10").find("back-10"), std::string::npos);
}

TEST_F(SshClient, LinesFromManyWritersNeverInterleave) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto shell = conn->open_shell();
    const std::string file = sshd().user_dir().string() + "/lines.txt";
    // cat copies what the writers send into a file, where it can be checked line by line. Echo is
    // off, so the payload does not come back, and the marker is printed only once cat has ended.
    shell->write_line("stty -echo; cat > " + file + "; echo cat-$((1+1))-done");
    std::this_thread::sleep_for(300ms);
    // With prefix and suffix a line has 1507 characters, which stays below the 4096 that a Linux
    // terminal accepts for one line.
    const std::string payload(1500, 'z');
    std::atomic<bool> writing{true};
    // Keeps taking shell output while the writers run, so reading and writing overlap on one
    // channel. What it reads is thrown away.
    std::thread reader([&] {
        while (writing) shell->read(4096, 50);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i)
                shell->write_line("W" + std::to_string(w) + "-" + payload + "-END");
        });
    // The order matters. The writers must be done before the end of input is sent, or their
    // remaining lines would go to the shell as commands. The reader must be gone before
    // read_until, or it could swallow the marker.
    for (auto& t : writers) t.join();
    writing = false;
    reader.join();
    // Ctrl+D counts as end of input only at the start of a line, which holds here because each
    // writer's last line was ended by write_line.
    shell->write(std::string(1, '\x04'));  // end of input for cat
    EXPECT_NE(sshtest::read_until(*shell, "cat-2-done").find("cat-2-done"), std::string::npos);

    auto sftp = conn->open_sftp();
    std::istringstream lines(sftp->read_file(file));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // "W", one digit and "-" make 3, then 1500 for the payload and 4 for "-END". A fixed
        // length needs single-digit writer numbers.
        ASSERT_EQ(line.size(), 3 + payload.size() + 4) << line.substr(0, 40);
        EXPECT_EQ(line.compare(0, 1, "W"), 0);
        EXPECT_EQ(line.compare(3, payload.size(), payload), 0);
        EXPECT_EQ(line.substr(line.size() - 4), "-END");
    }
    // Four writers with 20 lines each, so no line was lost or joined to another.
    EXPECT_EQ(count, 80);
    sftp->remove(file);
}

// --- SFTP -----------------------------------------------------------------------

TEST_F(SshClient, SftpListsHostileNamesExactly) {
    trust();
    const auto dir = sshd().user_dir() / "hostile";
    // These names would break a client that goes through a shell, splits a listing at line ends or
    // expects valid UTF-8. The literal with the umlauts is split because a hex escape takes in all
    // hex digits that follow, here the d and e.
    const std::vector<std::string> files = {"with space",
                                            "quote'single",
                                            "double\"quote",
                                            "new\nline",
                                            "$(date)",
                                            "back\\slash",
                                            "semi;colon",
                                            "-dash",
                                            "\xc3\xbcnic\xc3\xb6"
                                            "de",
                                            "tab\tname",
                                            "star*",
                                            "\xff\xfe-invalid-utf8"};
    std::filesystem::create_directories(dir / "sub dir");
    for (const auto& f : files) {
        // The content is the file's own name, so size and content can be checked without a second
        // table.
        std::ofstream(dir / f) << f;
    }
    // The target is relative, so it is resolved against the directory that holds the link.
    std::filesystem::create_symlink("sub dir", dir / "link to dir");
    // The test process creates the files, so they are handed over to the account that logs in.
    testsupport::run_command("chown -R " + sshd().user() + " '" + dir.string() + "'");

    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto sftp = conn->open_sftp();
    auto entries = sftp->list_dir(dir.string());
    std::map<std::string, SftpAttributes> by_name;
    for (const auto& e : entries) by_name[e.name] = e;
    // The two extra entries are the subdirectory and the link. With the dots asked for, further
    // below, there are four.
    EXPECT_EQ(entries.size(), files.size() + 2);
    for (const auto& f : files) {
        ASSERT_TRUE(by_name.count(f)) << "missing " << f;
        EXPECT_EQ(by_name[f].type, SftpFileType::file) << f;
        EXPECT_EQ(by_name[f].size, f.size()) << f;
        // A lower bound in seconds since 1970, in the year 2020, that a zero or unfilled time
        // would miss.
        EXPECT_GT(by_name[f].mtime, 1600000000) << f;
        // The mask removes the file-type bits that the mode may carry. 0644 is what a new file
        // gets under the usual umask of 022.
        EXPECT_EQ(by_name[f].permissions & 0777, 0644u) << f;
    }
    EXPECT_TRUE(by_name["sub dir"].is_dir());
    EXPECT_TRUE(by_name["link to dir"].is_link());
    EXPECT_EQ(by_name.count("."), 0u);
    EXPECT_EQ(by_name.count(".."), 0u);

    auto with_dots = sftp->list_dir(dir.string(), true);
    EXPECT_EQ(with_dots.size(), files.size() + 4);

    // Links are followed by stat and is_dir, not by lstat.
    EXPECT_TRUE(sftp->stat(dir.string() + "/link to dir").is_dir());
    EXPECT_TRUE(sftp->lstat(dir.string() + "/link to dir").is_link());
    EXPECT_TRUE(sftp->is_dir(dir.string() + "/link to dir"));
    EXPECT_FALSE(sftp->is_dir(dir.string() + "/new\nline"));
    // The name reaches the server as it stands; a shell would have put the date in its place.
    EXPECT_EQ(sftp->read_file(dir.string() + "/$(date)"), "$(date)");

    // Normalising gives the server's absolute paths.
    EXPECT_EQ(sftp->normalize(dir.string() + "/sub dir/.."), dir.string());
    // A relative path is resolved from the login directory.
    EXPECT_EQ(sftp->normalize("."), testsupport::SshdFixture::home().string());
}

struct SftpErrorCase {
    const char* name;
    // Gets an open channel and the user's directory, and is expected to throw SftpError.
    std::function<void(SftpChannel&, const std::string&)> call;
    // The SFTP status number: 2 is no such file, 3 is permission denied.
    int code;
};

class SshSftpErrors : public SshClient, public ::testing::WithParamInterface<SftpErrorCase> {};

TEST_P(SshSftpErrors, CarryTheServerStatus) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto sftp = conn->open_sftp();
    const std::string base = sshd().user_dir().string();
    try {
        GetParam().call(*sftp, base);
        FAIL() << "should fail";
    } catch (const SftpError& e) {
        EXPECT_EQ(e.code, GetParam().code) << e.what();
        // The message must name the path, so a user can tell which file it was about.
        EXPECT_NE(std::string(e.what()).find(base), std::string::npos) << e.what();
    }
    // The channel stays usable after a refused request.
    EXPECT_NO_THROW(sftp->list_dir(base));
}

// The mkdir row climbs out of the user's directory to a place where the account may not write. The
// others ask for a name that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Calls, SshSftpErrors,
    ::testing::Values(
        SftpErrorCase{"list_missing",
                      [](SftpChannel& s, const std::string& b) { s.list_dir(b + "/nope"); }, 2},
        SftpErrorCase{"stat_missing",
                      [](SftpChannel& s, const std::string& b) { s.stat(b + "/nope"); }, 2},
        SftpErrorCase{"remove_missing",
                      [](SftpChannel& s, const std::string& b) { s.remove(b + "/nope"); }, 2},
        SftpErrorCase{"read_missing",
                      [](SftpChannel& s, const std::string& b) { s.read_file(b + "/nope"); }, 2},
        SftpErrorCase{"mkdir_forbidden",
                      [](SftpChannel& s, const std::string& b) { s.mkdir(b + "/../forbidden"); },
                      3}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SshClient, SftpFileOperations) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto sftp = conn->open_sftp();
    // The blank and the quote check that paths are passed on unquoted and unsplit in each
    // operation below.
    const std::string base = sshd().user_dir().string() + "/ops it's";
    sftp->mkdir(base);
    EXPECT_TRUE(sftp->is_dir(base));
    sftp->write_file(base + "/a.txt", "hello\n");
    EXPECT_EQ(sftp->read_file(base + "/a.txt"), "hello\n");
    // The limit of 3 is below the six bytes of the file. Too large a file is an error and is not
    // returned cut short.
    EXPECT_THROW(sftp->read_file(base + "/a.txt", 3), SshError);
    sftp->write_file(base + "/b.txt", "other");
    // A rename onto an existing name is refused and loses nothing.
    EXPECT_THROW(sftp->rename(base + "/a.txt", base + "/b.txt"), SftpError);
    EXPECT_EQ(sftp->read_file(base + "/b.txt"), "other");
    sftp->rename(base + "/a.txt", base + "/c.txt");
    EXPECT_FALSE(sftp->exists(base + "/a.txt"));
    EXPECT_TRUE(sftp->exists(base + "/c.txt"));
    // The two files have to be removed first; only then does rmdir succeed.
    EXPECT_THROW(sftp->rmdir(base), SftpError);  // not empty
    sftp->remove(base + "/b.txt");
    sftp->remove(base + "/c.txt");
    sftp->rmdir(base);
    EXPECT_FALSE(sftp->exists(base));
}

TEST_F(SshClient, SftpTransfersRoundTripWithProgress) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto sftp = conn->open_sftp();
    testsupport::TempDir local;
    // Sizes around the chunk edges and an empty file.
    for (size_t size : {size_t{0}, size_t{1}, size_t{32 * 1024}, size_t{3 * 1024 * 1024 + 17}}) {
        std::string data(size, '\0');
        // Seeded with the size, so a failing run can be repeated with the same data.
        std::mt19937 rng(static_cast<unsigned>(size));
        for (auto& c : data) c = static_cast<char>(rng());
        const auto src = local.path() / ("src" + std::to_string(size));
        const auto back = local.path() / ("back" + std::to_string(size));
        { std::ofstream(src, std::ios::binary) << data; }
        const std::string remote = sshd().user_dir().string() + "/up " + std::to_string(size);
        uint64_t last = 0;
        int calls = 0;
        // The count must not go down, and the total must be the full size from the first report
        // on. Returning true lets the transfer go on.
        auto progress = [&](uint64_t done, uint64_t total) {
            EXPECT_GE(done, last);
            EXPECT_EQ(total, size);
            last = done;
            ++calls;
            return true;
        };
        sftp->upload(src, remote, progress);
        // The last report must reach the full size. For the empty file this holds even without a
        // report, as last starts at 0.
        EXPECT_EQ(last, size);
        EXPECT_EQ(sftp->stat(remote).size, size);
        // The download counts from zero again, so keeping the upload's value would fail the check
        // that progress does not go down.
        last = 0;
        sftp->download(remote, back, progress);
        EXPECT_EQ(last, size);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
        EXPECT_TRUE(file_text(back) == data) << "size " << size;
        sftp->remove(remote);
    }
}

TEST_F(SshClient, CancelledDownloadLeavesNoPartialFile) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto sftp = conn->open_sftp();
    const std::string remote = sshd().user_dir().string() + "/big";
    sftp->write_file(remote, std::string(2 * 1024 * 1024, 'b'));
    testsupport::TempDir local;
    const auto target = local.path() / "big";
    try {
        // Returning false cancels. The first report of 100000 bytes or more does so, well before
        // the 2097152 of the whole file.
        sftp->download(remote, target, [](uint64_t done, uint64_t) { return done < 100000; });
        FAIL() << "should be cancelled";
    } catch (const SshError& e) {
        EXPECT_STREQ(e.what(), "Transfer cancelled.");
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    // The channel is still in step after the cancelled reads.
    EXPECT_EQ(sftp->read_file(remote).size(), 2u * 1024 * 1024);
    sftp->remove(remote);
}

// --- Lifetime -------------------------------------------------------------------

TEST_F(SshClient, StartedProgramsDoNotInheritTheLink) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    auto shell = conn->open_shell();
    std::string out;
    // ls lists its own descriptors, so a socket inherited from this process would appear there as
    // socket:. grep -c prints 0 when it finds none but exits with 1, so the output is compared and
    // not the status.
    testsupport::run_command("ls -l /proc/self/fd/ | grep -c socket:", &out);
    EXPECT_EQ(out, "0\n");
}

TEST_F(SshClient, DisconnectIsIdempotentAndTheLastUserEndsTheConnection) {
    trust();
    auto conn = SshConnection::connect(testsupport::key_options(sshd()));
    // Watches the connection without keeping it alive.
    std::weak_ptr<SshConnection> weak = conn;
    auto shell = conn->open_shell();
    auto sftp = conn->open_sftp();
    conn.reset();
    EXPECT_FALSE(weak.expired());  // the shell and the channel keep it
    EXPECT_EQ(sftp->normalize("/tmp/.."), "/");
    // Once the channel and the shell are both gone, nothing holds the connection and weak has to
    // expire.
    sftp.reset();
    shell.reset();
    EXPECT_TRUE(weak.expired());

    conn = SshConnection::connect(testsupport::key_options(sshd()));
    shell = conn->open_shell();
    // This time conn itself stays, so the calls below meet an object that exists but is
    // disconnected.
    conn->disconnect();
    conn->disconnect();
    EXPECT_FALSE(conn->is_connected());
    EXPECT_FALSE(conn->check_link());
    EXPECT_THROW(conn->exec("true"), SshError);
    EXPECT_THROW(conn->open_sftp(), SshError);
    // Reading after the disconnect reports the end as an empty optional, while writing throws.
    EXPECT_FALSE(shell->read(4096, 100).has_value());
    EXPECT_THROW(shell->write_line("x"), SshError);
}

}  // namespace
