// Sessions driven with nothing around them but a host that records what they
// report and the stores they write to: no main window. SSH against the real
// sshd (lost link, failed attempt, reconnection, close), Telnet against
// busybox telnetd (histories, idle status, the host ending the connection).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/palette.h"
#include "common/timing.h"
#include "sessions/ssh/ssh_reconnect.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/telnet_session.h"
#include "sessions/terminal_view.h"
#include "storage/command_history_manager.h"
#include "storage/crypto_manager.h"
#include "storage/error_log_manager.h"
#include "storage/login_history_manager.h"
#include "support/quick_reconnect.h"
#include "support/recording_session_host.h"
#include "support/telnetd_fixture.h"
#include "support/timing_guard.h"
#include "test_ssh_session_support.h"

namespace {

using sshtest::output_text;
using sshtest::type_command;
using sshtest::wait_for_output;
using sshtest::wait_until;
using testsupport::RecordingSessionHost;
using Lines = std::vector<std::string>;

// Copies the file's whole buffer into a string. A file that cannot be opened gives an empty
// string, so a later find() on it returns npos and the expectation fails.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A fresh HOME with the stores a session writes to, and a shown frame.
class HostOnly : public ::testing::Test {
  protected:
    void SetUp() override {
        frame.resize(1000, 700);
        frame.show();
    }

    // Hands out plain pointers to the fixture's own stores, so a session must not be used after
    // the test body that made it has ended.
    SessionServices services() {
        SessionServices s;
        s.command_history = &commands;
        s.login_history = &logins;
        s.error_log = &errors;
        return s;
    }
    // The frame goes in by address, while the host is a shared pointer: the test keeps reading
    // through its own copy what the session reports.
    SessionContext context(ConnectionDetails d, int id) {
        return SessionContext{&frame, std::move(d), id, host, services()};
    }

    testsupport::TempHome home;  // first: the stores find their files in it
    CommandHistoryManager commands;
    LoginHistoryManager logins;
    // Declared before errors, which is built from it; members are initialised in the order they
    // are declared.
    CryptoManager crypto{home.path()};
    ErrorLogManager errors{crypto, home.path()};
    std::shared_ptr<RecordingSessionHost> host = std::make_shared<RecordingSessionHost>();
    QWidget frame;

  private:
    testsupport::TimingGuard timing_guard_;
};

class HostOnlySsh : public HostOnly {
  protected:
    void SetUp() override {
        HostOnly::SetUp();
        testsupport::quick_reconnect_timing();
        // The key goes into the known_hosts of the temporary home before a test connects, so
        // open() meets a server that is already known.
        sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    }
    void TearDown() override {
        // Set through a free function and not on a session, so a value left behind would reach
        // tests that run later in the same process.
        ssh_reconnect::set_attempt_timeout_s(0);
        HostOnly::TearDown();
    }

    ConnectionDetails details() const { return sshd.login_record("box"); }

    // Connected on a worker as the registry does, view built, set-up done.
    std::shared_ptr<SSHSession> open() {
        auto s = std::make_shared<SSHSession>(context(details(), 3));
        std::atomic<bool> done{false};
        ConnectResult r;
        // connect() runs off the UI thread while wait_until watches the flag. The flag is set
        // after r is written, and r is read only once the thread is joined.
        std::thread worker([&] {
            r = s->connect();
            done = true;
        });
        const bool finished = wait_until([&] { return done.load(); }, 30000);
        // Comes before every check and return below, because destroying a std::thread that is
        // still joinable terminates the process.
        worker.join();
        EXPECT_TRUE(finished);
        EXPECT_TRUE(r.ok) << r.error;
        // The caller gets null and stops at its own ASSERT_TRUE(s); the view is built only for a
        // session that connected.
        if (!r.ok) return nullptr;
        s->build_ui(true);
        s->finish_setup();
        EXPECT_TRUE(wait_until([&] { return set_up(*s); })) << "set-up did not finish";
        s->set_interactive(true);
        return s;
    }
    // Asks for all four parts together, since a link can be up before its channels are. The
    // reconnection test waits on this too before it types again.
    static bool set_up(const SSHSession& s) {
        return s.is_connected() && s.shell_channel() && s.sftp_channel() &&
               s.link().reconnect_job();
    }

    testsupport::SshdFixture sshd;
};

TEST_F(HostOnlySsh, ReportsTheLostLinkTheWantedDelayAndTheReconnection) {
    auto s = open();
    ASSERT_TRUE(s);
    // The echoed input reads "typed-$((6*7))", so "typed-42" can only come from the shell having
    // run the line.
    type_command(*s, "echo typed-$((6*7))");
    ASSERT_TRUE(wait_for_output(*s, "typed-42")) << output_text(*s);
    // The history holds the label and the line as typed, with the arithmetic not expanded.
    EXPECT_NE(read_file(commands.history_path).find("box"), std::string::npos);
    EXPECT_NE(read_file(commands.history_path).find("echo typed-$((6*7))"), std::string::npos);
    EXPECT_EQ(host->order, Lines{}) << "nothing to report while the link holds";

    // The server goes away with its connections: the link check notices, the
    // one attempt fails and the session asks for the next after the first delay.
    sshd.stop();
    ASSERT_TRUE(wait_until([&] { return !host->reconnects.empty(); }, 20000));
    // One list takes reports of every kind, so it fixes their sequence across statuses, link
    // states and requests. The separate vectors below add the details of each.
    EXPECT_EQ(host->order, (Lines{"status Connection Lost...", "link lost",
                                  "status Reconnecting (Attempt 1)...", "link reconnecting",
                                  "status Reconnect Failed. Retrying...", "reconnect 300"}));
    EXPECT_EQ(host->links[0].reason, ssh_reconnect::LOST_REASON);
    for (const auto& l : host->links) EXPECT_EQ(l.session_id, 3);
    EXPECT_EQ(host->statuses[0].colour, TEMP_WARN_COLOR);
    EXPECT_EQ(host->statuses[1].colour, CPU_WARN_COLOR);
    EXPECT_EQ(host->statuses[2].colour, CPU_WARN_COLOR);
    EXPECT_EQ(host->reconnects[0].delay_ms, ssh_reconnect::delay_ms(1));
    EXPECT_FALSE(s->is_connected());
    // A single entry is expected for the loss. The same entry, index 0, is looked at again after
    // the reconnection for its final status.
    ASSERT_EQ(errors.get_logs().size(), 1u);
    EXPECT_EQ(errors.get_logs()[0]["session_label"], "box");
    EXPECT_EQ(errors.get_logs()[0]["reason"], ssh_reconnect::LOST_REASON);
    EXPECT_EQ(errors.get_logs()[0]["reconnect_attempts"], 1);

    // The host's timer fires once the server is back: connected again.
    sshd.start();
    // Only the shared list is emptied, so the next comparison starts at the second attempt. The
    // statuses keep their older entries, which is why back() is used for the last one.
    host->order.clear();
    s->reconnect_now(false);
    ASSERT_TRUE(wait_until([&] { return host->count(LinkState::connected) == 1 && set_up(*s); },
                           20000));
    // The failed first attempt counts, so this one is number 2, and the status text then goes back
    // to the plain label.
    EXPECT_EQ(host->order, (Lines{"status Reconnecting (Attempt 2)...", "link reconnecting",
                                  "status box", "link connected"}));
    EXPECT_EQ(host->statuses.back().colour, FOREGROUND_COLOR);
    EXPECT_EQ(errors.get_logs()[0]["final_status"], ssh_reconnect::reconnected_status(1));
    EXPECT_NE(read_file(logins.history_path).find("LOGIN: box (Protocol: SSH)"),
              std::string::npos);
    type_command(*s, "echo again-$((6*7))");
    ASSERT_TRUE(wait_for_output(*s, "again-42")) << output_text(*s);

    // Disconnect: the session tells the host it has ended, and nothing else.
    host->order.clear();
    QTest::mouseClick(s->disconnect_button(), Qt::LeftButton);
    // No wait is needed: QTest::mouseClick delivers the press and release before it returns.
    EXPECT_EQ(host->order, Lines{"link closed"});
    EXPECT_FALSE(s->connection());
}

TEST_F(HostOnlySsh, ClosingWhileWaitingForTheNextAttemptEndsTheLogEntryAsCancelled) {
    auto s = open();
    ASSERT_TRUE(s);
    sshd.stop();
    // The request for a next attempt marks the pause between two attempts, which is where the
    // close has to land.
    ASSERT_TRUE(wait_until([&] { return !host->reconnects.empty(); }, 20000));
    host->order.clear();
    s->on_closing();
    EXPECT_EQ(host->order, Lines{"link closed"});
    ASSERT_EQ(errors.get_logs().size(), 1u);
    EXPECT_EQ(errors.get_logs()[0]["final_status"], ssh_reconnect::CANCELLED_STATUS);
    // A timer of the host that still fires changes nothing and asks for nothing more.
    s->reconnect_now(false);
    // The list was not cleared again, so "link closed" is still the entry from on_closing() and
    // only "reconnect none" comes from the late call.
    EXPECT_EQ(host->order, (Lines{"link closed", "reconnect none"}));
}

TEST_F(HostOnly, TelnetWritesTheHistoryReportsIdleAndTheHostEndingIt) {
    testsupport::TelnetdFixture telnetd;
    ConnectionDetails d = {{"protocol", "Telnet"},
                           {"label", "tn-box"},
                           {"host", "127.0.0.1"},
                           {"port", telnetd.port()}};
    auto s = std::make_shared<TelnetSession>(context(d, 8));
    std::vector<int> closed;
    host->on_closed = [&](int id) { closed.push_back(id); };
    // Called directly on the test's thread here, without the worker that the SSH fixture uses.
    const ConnectResult r = s->connect();
    ASSERT_TRUE(r.ok) << r.error;
    s->build_ui();
    s->finish_setup();
    s->set_interactive(true);
    auto text = [&] { return s->output_area->toPlainText(); };
    // Typing starts only after the ready text has arrived, so the command does not reach a host
    // that is still starting up.
    ASSERT_TRUE(wait_until([&] { return text().contains(testsupport::TelnetdFixture::READY); }))
        << text().toStdString();

    s->terminal_input->setFocus();
    QTest::keyClicks(s->terminal_input, QStringLiteral("echo tn-$((6*7))"));
    QTest::keyClick(s->terminal_input, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return text().contains(QStringLiteral("tn-42")); }))
        << text().toStdString();
    const std::string history = read_file(commands.history_path);
    EXPECT_NE(history.find("tn-box"), std::string::npos) << history;
    EXPECT_NE(history.find("echo tn-$((6*7))"), std::string::npos) << history;

    s->enter_idle_mode();
    s->exit_idle_mode();
    // Exactly two, one for each idle call: connecting and typing reported no status. Both carry
    // the label and differ in colour.
    ASSERT_EQ(host->statuses.size(), 2u);
    EXPECT_EQ(host->statuses[0].text, "tn-box");
    EXPECT_EQ(host->statuses[0].colour, IDLE_COLOR);
    EXPECT_EQ(host->statuses[1].colour, FOREGROUND_COLOR);
    EXPECT_EQ(host->statuses[1].session_id, 8);

    // The telnet host going away ends the session by itself.
    telnetd.kill();
    ASSERT_TRUE(wait_until([&] { return !closed.empty(); }));
    // One call with id 8; a second report of the same end would make the vector longer and fail.
    EXPECT_EQ(closed, std::vector<int>{8});
    EXPECT_EQ(host->order, (Lines{"status tn-box", "status tn-box", "link closed"}));
    EXPECT_FALSE(s->is_connected());
}

}  // namespace
