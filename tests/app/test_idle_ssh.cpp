// Idle mode of a real SSH session in the main window: the reader holds the
// server's output back while idle and shows it at once on waking.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include "app/idle_supervisor.h"
#include "app/main_app_window.h"
#include "common/timing.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_session.h"
#include "support/main_window.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "test_session_kind.h"
#include "test_ssh_session_support.h"

using sshtest::output_text;

TEST(IdleSsh, OutputIsHeldWhileIdleAndAppearsOnWaking) {
    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    // The server's key is known before the window starts, so connecting raises no question that
    // nobody would answer.
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    FastTiming fast;
    std::unique_ptr<MainAppWindow> w(testsupport::start_main_window());

    // Read before the session is added, because the new session takes this id.
    const int id = w->registry().next_session_id();
    w->add_session(sshd.login_record("idle-test"));

    std::shared_ptr<SSHSession> s;
    // The connection is made while events are pumped. Both the shell channel and the terminal are
    // needed below, so the wait ends only when both exist; s keeps the session found by the last
    // poll.
    ASSERT_TRUE(pump_until(
        [&] {
            s = std::dynamic_pointer_cast<SSHSession>(w->registry().session(id));
            return s && s->shell_channel() && s->terminal_output();
        },
        std::chrono::seconds(20)));
    s->shell_channel()->write_line("echo before-idle");
    ASSERT_TRUE(pump_until([&] { return output_text(*s).find("before-idle\n") != std::string::npos; },
                           std::chrono::seconds(10)))
        << output_text(*s);

    w->idle().set_sessions_idle(std::vector<int>{id}, true);
    ASSERT_TRUE(s->is_idle());
    EXPECT_TRUE(s->idle_overlay() != nullptr);
    pump_for(std::chrono::milliseconds(500));  // the reader is paused now
    // Taken after the pause, so late output of the first command, such as the next prompt, is
    // already part of it and cannot be mistaken for output read while idle.
    const std::string held = output_text(*s);
    s->shell_channel()->write_line("echo while-idle");
    // Long enough for the server to have answered, so an unchanged text means held output and not
    // a slow reply.
    pump_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(output_text(*s), held) << "nothing is read while idle";

    w->idle().set_sessions_idle(std::vector<int>{id}, false);
    EXPECT_FALSE(s->is_idle());
    EXPECT_TRUE(s->idle_overlay() == nullptr);
    EXPECT_TRUE(pump_until([&] { return output_text(*s).find("while-idle\n") != std::string::npos; },
                           std::chrono::seconds(3)));
    w->remove_sessions(std::vector<int>{id});
}
