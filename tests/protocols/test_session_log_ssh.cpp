// A real sshd shell's bytes through a session log: the file holds what the
// line terminal's text rules show, with the escape codes and carriage-return
// overwrites resolved, and a reconnection continues the same file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/timing.h"
#include "core/terminal_text.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "ssh_test_util.h"
#include "support/ssh_login.h"
#include "storage/atomic_file.h"
#include "storage/session_log.h"
#include "storage/session_log_writer.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads until the decoded output holds marker, feeding each read to the log
// as the session's reader does (each read decoded on its own).
std::string run(SshShell& shell, SessionLog& log, const std::string& marker) {
    std::string shown;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && shown.find(marker) == std::string::npos) {
        auto chunk = shell.read(4096, 100);
        if (!chunk) break;
        const std::string text = terminal_text::decode(*chunk, TextCoding::Utf8);
        log.write(text);
        shown += text;
    }
    return shown;
}

// The lines the line terminal shows for text, with the two lines whose
// escape codes and carriage return the log resolves; the open last line too.
std::string expected_file(const std::string& shown) {
    const std::string text = terminal_text::apply_carriage_returns(shown);
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (line == "a\x1b[31mred\x1b[0m") line = "ared";
        if (line == "xxxxab") line = "abxx";
        out += line + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

TEST(SessionLogSsh, ARealShellSessionReadsLikeTheScreen) {
    testsupport::SshdFixture sshd;
    testsupport::TempHome home;
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    setenv("TZ", "UTC", 1);
    tzset();
    set_clock([] { return 1798900732.0; });  // 2027-01-02 14:38:52 UTC

    SessionLogWriter writer(50ms);
    SessionLogOptions options;
    options.folder = home.path() / "Tovarin_Logs";
    SessionLog log(options, {"peer", sshd.host(), std::to_string(sshd.port()), "SSH"}, {}, writer);

    std::string first, second;
    {
        auto conn = SshConnection::connect(testsupport::password_options(sshd));
        auto shell = conn->open_shell("dumb", 80, 24);
        shell->write_line("echo hello; printf 'a\\033[31mred\\033[0m\\n'; printf 'xxxx\\rab\\n'; seq 1 40; "
                          "echo END-$((1+1))");
        first = run(*shell, log, "END-2");
        ASSERT_NE(first.find("END-2"), std::string::npos) << first;
        EXPECT_NE(first.find('\x1b'), std::string::npos) << "the peer sent escape codes";
    }
    // The link went; a new connection continues the same log.
    log.mark_reconnected();
    {
        auto conn = SshConnection::connect(testsupport::password_options(sshd));
        auto shell = conn->open_shell("dumb", 80, 24);
        shell->write_line("echo again-$((2+3))");
        second = run(*shell, log, "again-5");
        ASSERT_NE(second.find("again-5"), std::string::npos) << second;
    }
    log.close();
    ASSERT_TRUE(writer.drain(5s));
    set_clock({});

    const auto files = std::vector<fs::directory_entry>(fs::directory_iterator(options.folder),
                                                        fs::directory_iterator());
    ASSERT_EQ(files.size(), 1u);
    const std::string file = read_file(files[0].path()).value_or("");
    EXPECT_EQ(file, expected_file(first) + "--- reconnected 2027-01-02 14:38:52 ---\n" +
                        expected_file(second));
    EXPECT_NE(file.find("\nared\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nabxx\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n40\nEND-2\n"), std::string::npos) << file;
    EXPECT_EQ(file.find('\r'), std::string::npos);
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

}  // namespace
