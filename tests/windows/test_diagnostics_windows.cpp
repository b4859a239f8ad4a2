// The health, devices, error-log and shortcut windows against the real sshd,
// opened and driven with real clicks in the main window. The server's tools
// (top, free, df, systemctl, lsusb, ...) are small scripts of the test's own
// first on the sessions' PATH, so every figure is the test's choice.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/main_app_window.h"
#include "common/availability.h"
#include "common/message_box.h"
#include "common/palette.h"
#include "common/timing.h"
#include "common/worker_pool.h"
#include "core/connection_details.h"
#include "sessions/ssh/ssh_session.h"
#include "storage/crypto_manager.h"
#include "storage/error_log_manager.h"
#include "support/event_loop.h"
#include "support/main_window.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"
#include "windows/command_guide_window.h"
#include "windows/devices_window.h"
#include "windows/error_log_window.h"
#include "windows/health_check_window.h"
#include "windows/server_checks.h"

using testsupport::SshdFixture;
using testsupport::wait_until;
using namespace std::chrono_literals;

namespace {

// One daemon serves the whole suite. It exists only between SetUpTestSuite and TearDownTestSuite,
// and the helpers below dereference it without a check, so they may run only within a test or
// SetUp.
SshdFixture* server = nullptr;

// Writes the text beside the target and renames it over the old file. A tool script running in a
// session at that moment reads either the old figure or the new one, not a half-written or empty
// file.
void put_file(const std::filesystem::path& path, const std::string& text) {
    const auto temp = path.string() + ".new";
    {
        std::ofstream out(temp);
        out << text;
    }
    // Set before the rename, so the file is already readable by the account the sessions run under
    // when it appears under its final name.
    std::filesystem::permissions(temp, std::filesystem::perms(0644));
    std::filesystem::rename(temp, path);
}

// The figures and lists lie in the same directory as the tools. The path is spliced unquoted into
// the shell scripts, so it must not contain spaces.
std::string bin(const std::string& name) {
    return (server->bin_dir() / name).string();
}

// Server tools reading their figures from files the test writes.
void write_default_tools() {
    // The defaults describe a healthy server: 87.5 idle is 12.5% CPU, 250 of 1000 is 25% memory,
    // the disk is at 42% and only ssh is active.
    const std::string user_dir = server->user_dir().string();
    put_file(bin("cpu_idle"), "87.5");
    put_file(bin("mem"), "1000 250");
    put_file(bin("disk"), "42%");
    put_file(bin("active_services"), "ssh\n");
    put_file(bin("hung_services"), "");
    // The cat runs at each call of the script, so a test changes the CPU figure by rewriting the
    // file and leaves the program alone.
    server->write_program("top",
                          "echo 'top - 10:00:00 up 1 day,  1 user,  load average: 0.00'\n"
                          "echo \"%Cpu(s):  1.0 us,  0.5 sy,  0.0 ni, $(cat " +
                              bin("cpu_idle") + ") id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\"");
    // "set --" splits the one line of the file into positional parameters: "1000 250" gives $1 as
    // the total and $2 as the used column.
    server->write_program("free", "set -- $(cat " + bin("mem") +
                                      ")\n"
                                      "echo '               total        used        free'\n"
                                      "echo \"Mem:           $1         $2         1\"\n"
                                      "echo 'Swap:              0           0           0'");
    server->write_program("df", "echo 'Filesystem      Size  Used Avail Use% Mounted on'\n"
                                "echo \"/dev/vda1        20G   9G   11G $(cat " +
                                    bin("disk") + ") /\"");
    // The third argument is the service name. While the gate file exists, a call first notes its
    // name in systemctl-waits and then polls every 0.05 s. After that a name in hung_services
    // sleeps for 20 s, one in active_services exits 0 and the rest exit 3. grep -x compares whole
    // lines, so a list holding "sshd" does not make "ssh" active.
    server->write_program(
        "systemctl",
        "[ -e " + bin("gate") + " ] && { echo \"$3\" >> " + user_dir +
            "/systemctl-waits; while [ -e " + bin("gate") +
            " ]; do sleep 0.05; done; }\n"
            "grep -qx \"$3\" " + bin("hung_services") + " && exec sleep 20\n"
            "grep -qx \"$3\" " + bin("active_services") + " && exit 0\nexit 3");
}

// The daemon is shared by the suite, while each test gets its own home directory and main window.
// What a test leaves on the server or in process-wide state (tool scripts, recorded dialogs, the
// clock) is put back by SetUp or TearDown, so a test may change these freely.
class DiagnosticsWindows : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new SshdFixture(SshdFixture::Options{true});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        dialogs::set_test_mode(true);
        // Drops whatever an earlier test left recorded, since the tests assert exact numbers of
        // dialogs.
        dialogs::take_asked();
        // Also restores tools that an earlier test replaced, such as a systemctl that only exits
        // 127 or a free that sleeps.
        write_default_tools();
        // Removes files the scripts wrote in earlier tests, such as systemctl-waits and top-runs,
        // whose old lines or counts would carry over. It runs as the session's user, the owner of
        // those files.
        server->run_as_user("rm -f " + server->user_dir().string() + "/*");
        // Done before the window starts, so the first connection finds the key already known in
        // this test's fresh home.
        server->trust_host_key(home_.path() / ".ssh" / "known_hosts");
        w_.reset(testsupport::start_main_window());
    }

    void TearDown() override {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(top)) top->close();
        // The ids are copied out first, so the registry is not being walked while sessions are
        // removed from it.
        std::vector<int> ids;
        for (const auto& [id, s] : w_->registry().sessions()) ids.push_back(id);
        w_->remove_sessions(ids);
        // Checks still running get up to 30 s to end before the main window is destroyed. The
        // order matters: the sessions go first, then the workers, then the window.
        wait_until([] { return server_checks::check_pool().running() == 0; }, 30s);
        w_.reset();
        // Lets the event loop deliver what the closing windows and ended workers still have
        // queued.
        testsupport::pump_for(50ms);
        // Repeated here because a failed ASSERT can leave a test before its own reset of the
        // clock.
        set_clock({});
        dialogs::take_asked();
    }

    // A session added as a user adds one; returns once its shell is up.
    std::shared_ptr<SSHSession> connect_ssh(const std::string& label) {
        // Has to be read before add_session: it is the id the new session will get, and the wait
        // below looks the session up by it.
        const int id = w_->registry().next_session_id();
        w_->add_session(server->login_record(label));
        std::shared_ptr<SSHSession> s;
        // A connected transport is not enough. The tests also need the shell channel and the
        // devices button, so all are awaited. The last lookup stays in s, which is null as long as
        // the registry has no SSH session under the id.
        const bool up = wait_until(
            [&] {
                s = std::dynamic_pointer_cast<SSHSession>(w_->registry().session(id));
                return s && s->is_connected() && s->shell_channel() && s->devices_button();
            },
            20s);
        EXPECT_TRUE(up) << "session " << label << " did not come up";
        // A failure is reported without ending the test, since ASSERT cannot be used in a function
        // that returns a value. Callers wrap the result in ASSERT_TRUE to stop there.
        return up ? s : nullptr;
    }

    void click(QWidget* widget) {
        // Ends only this helper, not the calling test, which carries on with its next line after
        // the failure is recorded.
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton);
    }

    // The row is scrolled into view first, because visualItemRect gives viewport coordinates and a
    // row out of sight would put the click outside the widget. With ControlModifier the row is
    // added to the selection instead of replacing it.
    void click_row(QTreeWidget* tree, QTreeWidgetItem* row, Qt::KeyboardModifiers mods = {}) {
        tree->scrollToItem(row);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, mods,
                          tree->visualItemRect(row).center());
    }

    // Clicks the named control of the main window and looks for a child of type W for up to 5 s.
    // The result is null if none appears, so callers check it. A window of that type that is
    // already open would be found at once.
    template <class W>
    W* open_window(const std::string& control) {
        click(w_->control_button(control));
        W* win = nullptr;
        wait_until([&] { return (win = w_->findChild<W*>()) != nullptr; }, 5s);
        return win;
    }

    // Waits until every worker of the checks has ended and their rows are in.
    static bool checks_done() {
        // An idle pool only means the workers have returned. Their rows reach the tree through the
        // event loop, which is why it is pumped for a moment afterwards.
        const bool idle =
            wait_until([] { return server_checks::check_pool().running() == 0; }, 30s);
        testsupport::pump_for(20ms);
        return idle;
    }

    testsupport::TempHome home_;
    testsupport::TimingGuard timing_guard_;
    // Declared last and so destroyed first, before the home directory that holds its stores.
    std::unique_ptr<MainAppWindow> w_;
};

// The three text columns of one line in the health tree. An empty check marks a row that was not
// found.
struct Row {
    std::string check, status, details;
};

std::vector<Row> rows_of(QTreeWidgetItem* node) {
    std::vector<Row> out;
    for (int i = 0; i < node->childCount(); ++i) {
        QTreeWidgetItem* r = node->child(i);
        out.push_back({r->text(0).toStdString(), r->text(1).toStdString(),
                       r->text(2).toStdString()});
    }
    return out;
}

// Returns the first match, or a Row of empty strings if there is none, so a caller can poll with
// check.empty() until the row arrives.
Row find_row(QTreeWidgetItem* node, const std::string& check) {
    for (const Row& r : rows_of(node))
        if (r.check == check) return r;
    return {};
}

// The final "-" sends the text to standard output, where it is captured. The exit status is not
// looked at: if the conversion fails, the searches in the result fail and print it.
std::string pdf_text(const std::filesystem::path& pdf) {
    std::string out;
    testsupport::run_command("pdftotext -enc UTF-8 '" + pdf.string() + "' -", &out);
    return out;
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

// The telnet session is added between two SSH sessions, so a tree of exactly alpha and beta shows
// both that it is skipped and that the order of adding is kept.
TEST_F(DiagnosticsWindows, HealthThresholdsAreStrictAndOnlySshSessionsAreChecked) {
    testsupport::TelnetdFixture telnetd;
    ASSERT_TRUE(connect_ssh("alpha"));
    ConnectionDetails telnet = ConnectionDetails::object();
    telnet["protocol"] = "Telnet";
    telnet["label"] = "telnet-box";
    telnet["host"] = "127.0.0.1";
    telnet["port"] = telnetd.port();
    w_->add_session(telnet);
    ASSERT_TRUE(connect_ssh("beta"));

    // The first four members go into the tools' files and the others are the rows expected from
    // them. An empty service_rows also makes the loop replace systemctl with a failing one.
    struct Case {
        const char* cpu_idle;
        const char* mem;  // total used
        const char* disk;
        const char* services;
        Row cpu, ram, disk_row;
        std::vector<std::string> service_rows;
    };
    // The first two cases sit on either side of each limit. 20.0 idle is 80.0% and OK, 19.9 is
    // 80.1% and WARN; 850 of 1000 is 85% and OK, 860 is 86% and WARN; a disk at 90% is OK and at
    // 91% is WARN.
    const Case cases[] = {
        {"20.0", "1000 850", "91%", "ssh\n", {"CPU Usage", "OK", "80.0%"},
         {"RAM Usage", "OK", "85% used"}, {"Disk Usage (/)", "WARN", "91% used"},
         {"Service: ssh"}},
        {"19.9", "1000 860", "90%", "sshd\nnginx\npostgresql\n", {"CPU Usage", "WARN", "80.1%"},
         {"RAM Usage", "WARN", "86% used"}, {"Disk Usage (/)", "OK", "90% used"},
         {"Service: sshd", "Service: nginx", "Service: postgresql"}},
        // No systemctl at all: no service rows and no error.
        {"87.5", "1000 10", "3%", "", {"CPU Usage", "OK", "12.5%"}, {"RAM Usage", "OK", "1% used"},
         {"Disk Usage (/)", "OK", "3% used"}, {}},
    };
    HealthCheckWindow* win = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu_idle);
        put_file(bin("cpu_idle"), c.cpu_idle);
        put_file(bin("mem"), c.mem);
        put_file(bin("disk"), c.disk);
        put_file(bin("active_services"), c.services);
        // 127 is the shell's status for a command it cannot find. The replacement stays in place
        // for later rounds, so the case that uses it has to be the last.
        if (c.service_rows.empty()) server->write_program("systemctl", "exit 127");
        // The window is opened once and refreshed for the later cases, so rows of the previous
        // round would show up if they were not cleared.
        if (!win) {
            win = open_window<HealthCheckWindow>("Server Health");
            ASSERT_NE(win, nullptr);
            EXPECT_EQ(win->windowTitle(), QStringLiteral("Server Health"));
        } else {
            click(win->refresh_button());
        }
        // Waits for at least the expected number of rows, not exactly that number. Surplus rows
        // are thus left for the exact size check that follows once the workers have ended.
        ASSERT_TRUE(wait_until(
            [&] {
                QTreeWidget* t = win->tree();
                if (t->topLevelItemCount() != 2) return false;
                for (int n = 0; n < 2; ++n)
                    if (t->topLevelItem(n)->childCount() < static_cast<int>(4 + c.service_rows.size()))
                        return false;
                return true;
            },
            30s));
        ASSERT_TRUE(checks_done());
        QTreeWidget* tree = win->tree();
        ASSERT_EQ(tree->topLevelItemCount(), 2);
        EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("alpha"));
        EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("beta"));
        for (int n = 0; n < 2; ++n) {
            QTreeWidgetItem* node = tree->topLevelItem(n);
            EXPECT_TRUE(node->isExpanded());
            const std::vector<Row> rows = rows_of(node);
            ASSERT_EQ(rows.size(), 4 + c.service_rows.size());
            EXPECT_EQ(rows[0].check, "Latency (Ping)");
            EXPECT_EQ(rows[0].status, "OK");
            // Latency is really measured, the one figure not set by the test, so only its form is
            // checked: digits, a dot, two decimals and "ms".
            EXPECT_TRUE(std::regex_match(rows[0].details, std::regex(R"(\d+\.\d\d ms)")))
                << rows[0].details;
            for (const auto& [got, want] :
                 {std::pair{rows[1], c.cpu}, {rows[2], c.ram}, {rows[3], c.disk_row}}) {
                EXPECT_EQ(got.check, want.check);
                EXPECT_EQ(got.status, want.status) << want.check;
                EXPECT_EQ(got.details, want.details) << want.check;
            }
            for (size_t k = 0; k < c.service_rows.size(); ++k) {
                EXPECT_EQ(rows[4 + k].check, c.service_rows[k]);
                EXPECT_EQ(rows[4 + k].status, "Running");
                EXPECT_EQ(rows[4 + k].details, "Active");
            }
            // A warning shows in the warning colour, a good figure in the normal one.
            for (int r = 1; r <= 3; ++r) {
                // Starts at child 1, since child 0 is the latency row. The colour is read from the
                // status column.
                QTreeWidgetItem* item = node->child(r);
                const char* want = item->text(1) == QStringLiteral("WARN") ? CPU_WARN_COLOR
                                                                           : FOREGROUND_COLOR;
                EXPECT_EQ(item->foreground(1).color(), QColor(QString::fromUtf8(want)));
            }
        }
        // The label still carries the text set at the start of the round, even though the checks
        // are over.
        EXPECT_EQ(win->status_label()->text(),
                  QStringLiteral("Fetching health data for all active SSH sessions..."));
    }
}

TEST_F(DiagnosticsWindows, HealthWithoutSshSessionsSaysSo) {
    auto* win = open_window<HealthCheckWindow>("Server Health");
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->status_label()->text(), QStringLiteral("No active SSH sessions found."));
    EXPECT_EQ(win->tree()->topLevelItemCount(), 0);
}

TEST_F(DiagnosticsWindows, RefreshDuringRunningChecksShowsOnlyTheNewRound) {
    ASSERT_TRUE(connect_ssh("gamma"));
    // Only the existence of this file matters. It is put in place before the window opens, so the
    // first service check of the first round already finds it.
    put_file(bin("gate"), "");
    const auto waits = server->user_dir() / "systemctl-waits";
    // Each held systemctl call adds one line before it starts to wait, so the number of lines is
    // the number of checks held. A file not yet created counts as 0.
    const auto waiting = [&] {
        std::ifstream in(waits);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>(), '\n'));
    };
    auto* win = open_window<HealthCheckWindow>("Server Health");
    ASSERT_NE(win, nullptr);
    // The first round is held in its first service check.
    ASSERT_TRUE(wait_until([&] { return waiting() == 1; }, 20s));
    click(win->refresh_button());
    // The second line proves that the new round has reached its own service check while the old
    // one is still held, so both rounds are alive when the gate opens.
    ASSERT_TRUE(wait_until([&] { return waiting() == 2; }, 20s));
    // Releases both rounds together. The old one can then finish its remaining work while the new
    // one fills the tree, and a late row of the old round would appear as a duplicate in the list
    // below.
    std::filesystem::remove(bin("gate"));
    ASSERT_TRUE(checks_done());
    ASSERT_EQ(win->tree()->topLevelItemCount(), 1);
    std::vector<std::string> checks;
    for (const Row& r : rows_of(win->tree()->topLevelItem(0))) checks.push_back(r.check);
    EXPECT_EQ(checks, (std::vector<std::string>{"Latency (Ping)", "CPU Usage", "RAM Usage",
                                                "Disk Usage (/)", "Service: ssh"}));
}

TEST_F(DiagnosticsWindows, HungCommandsTimeOutAsTheirFailureRows) {
    // Set before any check starts. The scripts sleep for 20 s, far beyond this limit, so the
    // timeout decides the outcome.
    timing().check_command_timeout_s = 1.0;
    ASSERT_TRUE(connect_ssh("delta"));
    // free never answers; nginx's check hangs; apache2 is running.
    server->write_program("free", "exec sleep 20");
    put_file(bin("hung_services"), "nginx\n");
    put_file(bin("active_services"), "apache2\n");
    auto* win = open_window<HealthCheckWindow>("Server Health");
    ASSERT_NE(win, nullptr);
    // The apache2 row is the sign that the round went on past the hung nginx check.
    ASSERT_TRUE(wait_until(
        [&] {
            QTreeWidgetItem* n = win->tree()->topLevelItem(0);
            return n && !find_row(n, "Service: apache2").check.empty();
        },
        20s));
    ASSERT_TRUE(checks_done());
    QTreeWidgetItem* node = win->tree()->topLevelItem(0);
    std::vector<std::string> checks;
    for (const Row& r : rows_of(node)) checks.push_back(r.check);
    // The CPU row, obtained before free hung, is kept. One "Resource Check" row stands in place of
    // both the RAM and the disk row. The hung nginx check leaves no row, just like a service that
    // is not active.
    EXPECT_EQ(checks, (std::vector<std::string>{"Latency (Ping)", "CPU Usage", "Resource Check",
                                                "Service: apache2"}));
    const Row failure = find_row(node, "Resource Check");
    EXPECT_EQ(failure.status, "ERROR");
    EXPECT_EQ(failure.details, "Command timed out after 1 s");
    EXPECT_EQ(node->child(2)->foreground(1).color(), QColor(QString::fromUtf8(TEMP_WARN_COLOR)));
}

TEST_F(DiagnosticsWindows, DevicesListEachCategoryAndConfineFailures) {
    // The aplay script sleeps for 20 s, so its listing ends by this limit after 1 s, which leaves
    // time to see the window in its fetching state.
    timing().check_answer_timeout_s = 1.0;
    auto s = connect_ssh("epsilon");
    ASSERT_TRUE(s);
    // The blank line in the middle must survive as an empty row, and "<Unifying>" must be shown
    // literally and not be taken for markup.
    server->write_program("lsusb",
                          "echo 'Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub'\n"
                          "echo\necho 'Bus 002 Device 003: ID 046d:c52b Logitech, Inc. <Unifying>'");
    server->write_program("lspci", "echo 'lspci: not here' >&2\nexit 127");
    // printf turns \377 into a single byte that is not valid UTF-8. The listing is expected to
    // drop it and keep the rest of the line: "sda  20G".
    server->write_program("lsblk", "printf 'NAME SIZE\\nsd\\377a  20G\\n'");
    // "disconnected" contains "connected", so a plain substring filter would wrongly keep the DP-1
    // line. Only the HDMI-1 line is expected.
    server->write_program("xrandr", "echo 'Screen 0: minimum 8 x 8'\n"
                                    "echo 'HDMI-1 connected primary 1920x1080+0+0'\n"
                                    "echo 'DP-1 disconnected'");
    server->write_program("aplay", "exec sleep 20");
    click(s->devices_button());
    DevicesWindow* win = nullptr;
    ASSERT_TRUE(wait_until([&] { return (win = w_->findChild<DevicesWindow*>()) != nullptr; }));
    EXPECT_EQ(win->windowTitle(), QStringLiteral("Connected Devices Inspector"));
    // Nothing shows until all five listings are in (aplay still hangs).
    EXPECT_EQ(win->status_label()->text(), QStringLiteral("Fetching data..."));
    EXPECT_EQ(win->tree()->topLevelItemCount(), 0);
    ASSERT_TRUE(wait_until([&] { return win->status_label()->text() == "Data refreshed."; }, 20s));

    const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
        {"USB Devices",
         {"Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub", "",
          "Bus 002 Device 003: ID 046d:c52b Logitech, Inc. <Unifying>"}},
        {"PCI Devices (VGA, LAN, Audio)", {"Not found or command failed."}},
        {"Block Devices (Drives)", {"NAME SIZE", "sda  20G"}},
        {"Connected Displays (HDMI, DP)", {"HDMI-1 connected primary 1920x1080+0+0"}},
        {"Audio Playback Devices", {"Error executing command: Command timed out after 1 s"}}};
    // Copies the tree into pairs of category and lines, in display order, so that one comparison
    // covers both. It is used again after the server has been stopped.
    const auto shown = [&] {
        std::vector<std::pair<std::string, std::vector<std::string>>> got;
        for (int i = 0; i < win->tree()->topLevelItemCount(); ++i) {
            QTreeWidgetItem* node = win->tree()->topLevelItem(i);
            EXPECT_TRUE(node->isExpanded());
            std::vector<std::string> lines;
            for (int k = 0; k < node->childCount(); ++k)
                lines.push_back(node->child(k)->text(0).toStdString());
            got.emplace_back(node->text(0).toStdString(), lines);
        }
        return got;
    };
    EXPECT_EQ(shown(), want);

    // With the server gone every category reports the failure.
    server->stop();
    // The client needs time to notice the loss. The wait ends when the session is marked
    // disconnected, has no connection object or fails its link check.
    ASSERT_TRUE(wait_until(
        [&] { return !s->is_connected() || !s->connection() || !s->connection()->check_link(); },
        60s));
    click(win->refresh_button());
    ASSERT_TRUE(wait_until([&] { return win->status_label()->text() == "Data refreshed."; }, 30s));
    const auto failed = shown();
    // Restarted before the captured result is examined: a failing ASSERT below would leave the
    // test and the suite's shared daemon would stay down.
    server->start();
    ASSERT_EQ(failed.size(), 5u);
    for (size_t i = 0; i < failed.size(); ++i) {
        EXPECT_EQ(failed[i].first, want[i].first);
        ASSERT_EQ(failed[i].second.size(), 1u);
        // rfind with position 0 tests for a prefix only. The rest of the message depends on how
        // the connection failed.
        EXPECT_EQ(failed[i].second[0].rfind("Error executing command: ", 0), 0u)
            << failed[i].second[0];
    }
}

TEST_F(DiagnosticsWindows, ErrorLogDeletesChosenEntriesAndClearsAll) {
    ErrorLogManager& log = *w_->stores().error_log_manager;
    set_clock([] { return 1750000000.0; });
    log.add_log("dup", "first drop");
    log.add_log("dup", "second drop");  // same second, same label: the same id
    // These two also share a second, but their labels differ, so each has an id of its own.
    set_clock([] { return 1750000100.0; });
    log.add_log("one", "Connection lost unexpectedly.");
    log.add_log("two", "Connection lost unexpectedly.");
    set_clock({});

    auto* win = open_window<ErrorLogWindow>("Error Log");
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->windowTitle(), QStringLiteral("Disconnection Error Log"));
    QTreeWidget* tree = win->tree();
    // Newest first, with the later of two equal times on top: "two", "one", "second drop", "first
    // drop".
    ASSERT_EQ(tree->topLevelItemCount(), 4);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("two"));
    // An entry that has not been updated since it was added shows this as its final status.
    EXPECT_EQ(tree->topLevelItem(0)->text(4), QStringLiteral("Attempting to reconnect..."));
    EXPECT_EQ(tree->topLevelItem(3)->text(2), QStringLiteral("first drop"));

    // Nothing chosen.
    click(win->button("Delete Selected"));
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, QStringLiteral("No Selection"));
    EXPECT_EQ(asked[0].text, QStringLiteral("Please select logs to delete."));

    // "two" and one of the repeated entries: both repeated ones go.
    click_row(tree, tree->topLevelItem(0));
    // Row 2 is "second drop". The question speaks of 2 logs, the number of rows chosen, yet three
    // of the four entries go, because "first drop" has the same id.
    click_row(tree, tree->topLevelItem(2), Qt::ControlModifier);
    ASSERT_EQ(tree->selectedItems().size(), 2);
    // The answer must be set before the click, since the question is asked and answered before the
    // click returns.
    dialogs::set_next_answer(QMessageBox::Yes);
    click(win->button("Delete Selected"));
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, QStringLiteral("Confirm Delete"));
    EXPECT_EQ(asked[0].text, QStringLiteral("Are you sure you want to delete 2 log(s)?"));
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("one"));
    {
        CryptoManager crypto;
        // A second manager on the same home directory reads the stored log, which shows that the
        // deletion reached the disk and not just the tree.
        ErrorLogManager reread(crypto, home_.path());
        ASSERT_EQ(reread.get_logs().size(), 1u);
        EXPECT_EQ(reread.get_logs()[0]["session_label"], "one");
    }

    // Clear all: "No" keeps everything, "Yes" empties the log, and the
    // question still comes for an empty log.
    dialogs::set_next_answer(QMessageBox::No);
    click(win->button("Clear All Logs"));
    EXPECT_EQ(tree->topLevelItemCount(), 1);
    dialogs::set_next_answer(QMessageBox::Yes);
    click(win->button("Clear All Logs"));
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_TRUE(log.get_logs().empty());
    dialogs::set_next_answer(QMessageBox::Yes);
    click(win->button("Clear All Logs"));
    asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 3u);
    for (const auto& a : asked) {
        EXPECT_EQ(a.title, QStringLiteral("Confirm Clear All"));
        EXPECT_EQ(a.text, QStringLiteral("Are you sure you want to delete all error logs?"));
    }
}

TEST_F(DiagnosticsWindows, PdfReportHoldsEntriesNewestFirstWithLiveSnapshots) {
    ASSERT_TRUE(connect_ssh("srv-live"));
    // Every run of top gives a new figure: each snapshot is fetched afresh.
    const std::string counter = (server->user_dir() / "top-runs").string();
    // flock makes reading, raising and writing the counter one step, so parallel runs cannot print
    // the same number. A missing file counts as 0: the first run reports 1.0 idle, or 99.0% in
    // use, and the second 2.0 idle, or 98.0%.
    server->write_program("top", "( flock 9; n=$(cat " + counter + " 2>/dev/null || echo 0); "
                                 "n=$((n+1)); echo $n > " + counter + "; "
                                 "echo \"%Cpu(s):  1.0 us,  0.0 sy,  0.0 ni, $n.0 id,  0.0 wa\" ) 9>" +
                                 counter + ".lock");
    // 990 of 1000 gives the "99% used" that is counted in the report, once per snapshot.
    put_file(bin("mem"), "1000 990");
    ErrorLogManager& log = *w_->stores().error_log_manager;
    // The three entries are one second apart, so their order by time is unambiguous. srv-gone has
    // no session here, while srv-live is connected and appears twice.
    set_clock([] { return 1750000000.0; });
    log.add_log("srv-gone", "Connection lost unexpectedly.");
    set_clock([] { return 1750000001.0; });
    const std::string live_id = log.add_log("srv-live", "Connection lost unexpectedly.");
    log.update_log(live_id, {{"reconnect_attempts", 3},
                             {"final_status", "Reconnected after 3 attempt(s)."}});
    set_clock([] { return 1750000002.0; });
    // These characters have a meaning in HTML. The reason must come out of the PDF exactly as
    // written here.
    log.add_log("srv-live", "Link <lost> & \"gone\" 'now'");
    set_clock({});

    auto* win = open_window<ErrorLogWindow>("Error Log");
    ASSERT_NE(win, nullptr);
    QTreeWidget* tree = win->tree();
    ASSERT_EQ(tree->topLevelItemCount(), 3);

    // Nothing chosen.
    click(win->button("Export to PDF"));
    auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, QStringLiteral("Please select one or more logs to export."));

    // Chosen oldest first; the report still lists them newest first.
    click_row(tree, tree->topLevelItem(2));
    click_row(tree, tree->topLevelItem(0), Qt::ControlModifier);
    click_row(tree, tree->topLevelItem(1), Qt::ControlModifier);
    ASSERT_EQ(tree->selectedItems().size(), 3);

    // Has to be called before the click, because the save dialog blocks inside the click in its
    // own event loop. The timer keeps firing there every 20 ms until it finds the dialog, then
    // acts once. With no name it presses Escape.
    const auto answer_save_dialog = [](std::optional<std::string> name) {
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [poll, name] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!d) return;
            poll->stop();
            // Deleted later and not at once, since this code runs inside the timer's own signal.
            poll->deleteLater();
            EXPECT_EQ(d->windowTitle(), QStringLiteral("Save Error Log As..."));
            EXPECT_EQ(d->nameFilters(), (QStringList{QStringLiteral("PDF Documents (*.pdf)"),
                                                     QStringLiteral("All Files (*.*)")}));
            // The object name Qt gives the name field of its own file dialog. Without that field
            // the dialog is cancelled, so the test does not stay blocked in it.
            auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!name || !edit) {
                QTest::keyClick(d, Qt::Key_Escape);
                return;
            }
            edit->setText(QString::fromStdString(*name));
            auto* box = d->findChild<QDialogButtonBox*>();
            ASSERT_NE(box, nullptr);
            for (QAbstractButton* b : box->buttons())
                if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) {
                    QTest::mouseClick(b, Qt::LeftButton);
                    return;
                }
            ADD_FAILURE() << "no Save button";
            // Closes the dialog even on failure, because the click that opened it returns only
            // then.
            d->reject();
        });
        poll->start(20);
    };

    // Cancelling writes nothing and shows no overlay.
    answer_save_dialog(std::nullopt);
    click(win->button("Export to PDF"));
    EXPECT_TRUE(!w_->loading_overlay() || !w_->loading_overlay()->isVisible());
    EXPECT_TRUE(dialogs::take_asked().empty());

    // Typed without the extension: the dialog adds ".pdf".
    const auto target = home_.path() / "report";
    answer_save_dialog(target.string());
    click(win->button("Export to PDF"));
    // The click returns while the report is still being made, so the overlay's message can be read
    // here. The result box is awaited separately.
    ASSERT_TRUE(w_->loading_message_label());
    EXPECT_EQ(w_->loading_message_label()->text(), QStringLiteral("Generating PDF Report..."));
    const auto pdf = home_.path() / "report.pdf";
    std::vector<dialogs::Asked> boxes;
    ASSERT_TRUE(wait_until(
        [&] {
            // take_asked empties the record at each call, so every poll has to move what it gets
            // into the test's own list.
            for (auto& a : dialogs::take_asked()) boxes.push_back(a);
            return !boxes.empty();
        },
        60s));
    EXPECT_EQ(boxes[0].title, QStringLiteral("Success"));
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("PDF report saved successfully to:\n") + QString::fromStdString(pdf.string()));
    ASSERT_TRUE(wait_until(
        [&] { return !w_->loading_overlay() || !w_->loading_overlay()->isVisible(); }, 10s));
    const std::string text = pdf_text(pdf);
    EXPECT_NE(text.find("Disconnection Error Log Report"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Generated on: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << text;
    // One landmark from each entry: the newest by its reason, the middle one by its final status,
    // the oldest by its label. Their positions in the text give the order of the report.
    const size_t reason = text.find("Link <lost> & \"gone\" 'now'");
    const size_t middle = text.find("Reconnected after 3 attempt(s).");
    const size_t gone = text.find("Log for Session: srv-gone");
    ASSERT_NE(reason, std::string::npos) << text;
    ASSERT_NE(middle, std::string::npos) << text;
    ASSERT_NE(gone, std::string::npos) << text;
    EXPECT_LT(reason, middle);
    EXPECT_LT(middle, gone);
    EXPECT_EQ(count_of(text, "Log for Session: srv-live"), 2u);
    EXPECT_EQ(count_of(text, "Live Server Health Snapshot"), 2u) << text;
    // srv-gone is the last entry, so a snapshot belonging to it could only come after this
    // position.
    EXPECT_EQ(text.find("Live Server Health Snapshot", gone), std::string::npos)
        << "the closed session has no snapshot";
    for (const char* label : {"Timestamp:", "Reason:", "Reconnect Attempts:", "Final Status:"})
        EXPECT_EQ(count_of(text, label), 3u) << label;
    EXPECT_EQ(count_of(text, "99% used"), 2u) << text;
    // Two snapshots, two different CPU figures, both "OK".
    std::vector<std::string> cpu;
    // Needs a decimal before the percent sign, so it finds the CPU figures only. "99% used" and
    // the disk's 42% do not match.
    const std::regex percent(R"((\d+\.\d)%)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), percent);
         it != std::sregex_iterator(); ++it)
        cpu.push_back((*it)[1]);
    ASSERT_EQ(cpu.size(), 2u) << text;
    EXPECT_NE(cpu[0], cpu[1]);
    EXPECT_GE(count_of(text, "OK"), 4u);
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
}

TEST_F(DiagnosticsWindows, ShortcutGuideOpensWithItsThreeGroupsAndElevenRows) {
    auto* win = open_window<CommandGuideWindow>("Help");
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->windowTitle(), QStringLiteral("Keyboard Shortcut Guide"));
    // The row rectangles checked below are meaningful only once the window is laid out and on
    // screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
    QTreeWidget* tree = win->tree();
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("Global"));
    EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("Terminal Input"));
    EXPECT_EQ(tree->topLevelItem(2)->text(0), QStringLiteral("Full Terminal"));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Ctrl + H", "Hide the 'Active Sessions' sidebar."},
        {"Ctrl + U", "Unhide (show) the 'Active Sessions' sidebar."},
        {"Ctrl + Z", "Undo the last file/folder deletion (restore from Recycle Bin)."},
        {"Ctrl + Y", "Redo the last file/folder deletion."},
        {"Ctrl + C", "Send an interrupt signal (SIGINT) to the running process."},
        {"Up / Down Arrow", "Navigate through command history for the current session."},
        {"Tab", "Attempt to auto-complete file/folder names."},
        {"Ctrl + Shift + C / V", "Copy the selection / paste into the terminal."},
        {"Ctrl + Shift + F", "Find in the screen and the scrollback."},
        {"Shift + PgUp / PgDn", "Scroll back through the lines that scrolled off."},
        {"Up / Down Arrow", "Go to the program: lines typed here are not kept in the history."}};
    // Flattened across the groups in display order. "Up / Down Arrow" occurs in two groups, so a
    // map keyed by shortcut would lose one of them.
    std::vector<std::pair<std::string, std::string>> got;
    for (int g = 0; g < 3; ++g) {
        QTreeWidgetItem* node = tree->topLevelItem(g);
        EXPECT_TRUE(node->isExpanded());
        for (int k = 0; k < node->childCount(); ++k) {
            QTreeWidgetItem* row = node->child(k);
            got.emplace_back(row->text(0).toStdString(), row->text(1).toStdString());
            // The rectangle is empty for a row that is not shown. Lying wholly inside the viewport
            // means that the entire guide can be read without scrolling.
            const QRect r = tree->visualItemRect(row);
            EXPECT_TRUE(!r.isEmpty() && tree->viewport()->rect().contains(r))
                << row->text(0).toStdString() << " is not visible";
        }
    }
    EXPECT_EQ(got, want);
    // The flattened list does not show where one group ends, so this pins the first four rows to
    // "Global".
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 4);
}

TEST_F(DiagnosticsWindows, ExportWithoutThePdfWriterSaysTheLibraryIsMissing) {
    w_->stores().error_log_manager->add_log("x", "y");
    auto* win = open_window<ErrorLogWindow>("Error Log");
    ASSERT_NE(win, nullptr);
    // With a row chosen, the one dialog expected below cannot be the message about an empty
    // selection.
    click_row(win->tree(), win->tree()->topLevelItem(0));
    // A process-wide flag, so it is off only for the click and is set back before the first
    // ASSERT, which could otherwise leave it off for other tests.
    PDF_AVAILABLE = false;
    click(win->button("Export to PDF"));
    PDF_AVAILABLE = true;
    const auto asked = dialogs::take_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, dialogs::Kind::Error);
    EXPECT_EQ(asked[0].title, QStringLiteral("Missing Library"));
}
