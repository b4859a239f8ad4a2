// Session logs in the real main window against real peers (sshd, busybox
// telnetd, a socat pty): commands typed with real key events, the files
// compared line by line with what the terminal shows (escape codes and
// carriage-return overwrites resolved, time stamps as configured), the "REC"
// mark naming the file, a reconnection mark in the same file, roll-over at a
// small size, and a read-only or full file system stopping the log with one
// notice while the session goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "active_main_window.h"
#include "app/main_app_window.h"
#include "app/viewport_grid.h"
#include "sessions/full_terminal_view.h"
#include "sessions/line_terminal_session.h"
#include "sessions/ssh/ssh_reconnect.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/terminal_view.h"
#include "storage/settings_manager.h"
#include "support/quick_reconnect.h"
#include "support/log_mounts.h"
#include "support/process.h"
#include "support/socat_pty_fixture.h"
#include "support/sshd_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/top_bar_faults.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The log files in folder, by the number that ends their names (a
// template ending in "_{counter}.log"), else by name.
std::vector<fs::path> log_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    const auto number = [](const fs::path& p) {
        const std::string stem = p.stem().string();
        return std::atol(stem.c_str() + stem.rfind('_') + 1);
    };
    std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) {
        return number(a) != number(b) ? number(a) < number(b) : a < b;
    });
    return out;
}

// What the files hold, in order, each line without its time stamp. With
// stamps, every line of the session's text carries one of the form
// "[YYYY-MM-DD HH:MM:SS] "; the log's own marks carry none.
std::vector<std::string> logged_lines(const std::vector<fs::path>& files, bool stamps,
                                      std::vector<std::string>* faults) {
    static const QRegularExpression stamp(
        QStringLiteral(R"(^\[20\d\d-[01]\d-[0-3]\d [0-2]\d:[0-5]\d:[0-5]\d\] )"));
    std::vector<std::string> out;
    for (const fs::path& f : files)
        for (std::string line : split_lines(slurp(f))) {
            const auto m = stamp.match(QString::fromStdString(line));
            const bool mark = line.rfind("--- ", 0) == 0;
            if (faults && stamps && !mark && !m.hasMatch())
                faults->push_back("no time stamp: " + line);
            if (faults && !stamps && m.hasMatch()) faults->push_back("a time stamp: " + line);
            if (m.hasMatch()) line = line.substr(static_cast<size_t>(m.capturedLength()));
            out.push_back(line);
        }
    return out;
}

// The screen's lines, the open last one left out: the log writes a line
// once it ends.
std::vector<std::string> screen_lines(const TerminalView* view) {
    std::vector<std::string> out;
    if (!view) return out;
    const TerminalBuffer& b = view->buffer();
    for (size_t i = 0; i + 1 < b.line_count(); ++i) out.emplace_back(b.line(i));
    return out;
}

// The shell waits at its prompt: a line typed now is read, not flushed
// with the input of a shell still starting.
bool at_prompt(const TerminalView* view) {
    if (!view) return false;
    const TerminalBuffer& b = view->buffer();
    const std::string_view open = b.line(b.line_count() - 1);
    return open.ends_with("$ ") || open.ends_with("# ");
}

bool screen_has_line(const TerminalView* view, const std::string& line) {
    const auto lines = screen_lines(view);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool screen_has_line_ending(const TerminalView* view, const std::string& end) {
    for (const auto& l : screen_lines(view))
        if (l.ends_with(end)) return true;
    return false;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Types a line into the command field and presses Return, as a user does.
void type_line(QWidget* field, const QString& text) {
    ASSERT_TRUE(field);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

double luminance(QRgb c) {
    auto ch = [](int v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * ch(qRed(c)) + 0.7152 * ch(qGreen(c)) + 0.0722 * ch(qBlue(c));
}

// WCAG contrast of the label as drawn: its commonest colour is the
// background, the one that stands out most the text.
double drawn_contrast(QWidget* w) {
    const QImage image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> count;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++count[image.pixel(x, y) | 0xFF000000];
    if (count.empty()) return 1;
    const QRgb bg = std::max_element(count.begin(), count.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                    })->first;
    double best = 1;
    for (const auto& [c, n] : count) {
        double a = luminance(c), b = luminance(bg);
        if (a < b) std::swap(a, b);
        best = std::max(best, (a + 0.05) / (b + 0.05));
    }
    return best;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SessionLogs : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    FastTiming fast;
    std::unique_ptr<MainAppWindow> w;
    fs::path folder = home.path() / "logs" / "today";

    void TearDown() override {
        if (w) remove_all_sessions(*w);
        close_main_window(w);
    }

    // Logs on in the settings file, then the window.
    void start(bool stamps, long long roll_over = SessionLogSettings::DEFAULT_ROLL_OVER_BYTES,
               const std::string& file_name = session_log_name::DEFAULT_TEMPLATE) {
        write_settings(true, stamps, roll_over, file_name);
        open_active_main_window(w);
    }
    void write_settings(bool enabled, bool stamps, long long roll_over,
                        const std::string& file_name = session_log_name::DEFAULT_TEMPLATE) {
        SettingsManager m;
        Settings s = m.load_settings();
        SessionLogSettings logs;
        logs.enabled = enabled;
        logs.folder = folder.string();
        logs.time_stamps = stamps;
        logs.roll_over_bytes = roll_over;
        logs.file_name = file_name;
        set_settings_session_logs(s, logs);
        ASSERT_TRUE(m.save_settings(s));
    }

    template <class S>
    std::shared_ptr<S> open(const ConnectionDetails& d, std::function<bool(S&)> ready) {
        const int id = w->registry().next_session_id();
        w->add_session(d);
        std::shared_ptr<S> s;
        const bool up = pump_until(
            [&] {
                s = std::dynamic_pointer_cast<S>(w->registry().session(id));
                return s && ready(*s) && !w->layout_pending();
            },
            20s);
        EXPECT_TRUE(up) << d.dump() << " did not come up";
        return up ? s : nullptr;
    }
    std::shared_ptr<SSHSession> open_ssh(const testsupport::SshdFixture& sshd,
                                         const std::string& label) {
        sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
        return open<SSHSession>(sshd.login_record(label), [](SSHSession& s) {
            return s.shell_channel() && s.terminal().input() && s.terminal().input()->isEnabled();
        });
    }

    static QLabel* mark_of(const BaseSession& s) {
        return s.master() ? s.master()->findChild<QLabel*>(QStringLiteral("session_log_mark"))
                          : nullptr;
    }

    // Waits until the files hold every line the screen shows (and no more),
    // and says what differs.
    ::testing::AssertionResult file_follows_screen(
        const TerminalView* view, bool stamps,
        const std::vector<std::pair<std::string, std::string>>& resolved = {}) {
        std::vector<std::string> expected, got, faults;
        const bool same = pump_until(
            [&] {
                expected = screen_lines(view);
                for (auto& line : expected)
                    for (const auto& [shown, written] : resolved)
                        if (line == shown) line = written;
                faults.clear();
                got = logged_lines(log_files(folder), stamps, &faults);
                return got == expected;
            },
            5s);
        if (same && faults.empty()) return ::testing::AssertionSuccess();
        std::string text;
        for (const auto& f : faults) text += f + "\n";
        text += "screen:\n";
        for (const auto& l : expected) text += "  |" + l + "|\n";
        text += "files:\n";
        for (const auto& l : got) text += "  |" + l + "|\n";
        return ::testing::AssertionFailure() << text;
    }

    // The mark shows, names the newest file as tooltip and accessible name,
    // reads well, and the bar shows every other text whole.
    void expect_mark_names(const BaseSession& s, const fs::path& file) {
        QLabel* mark = mark_of(s);
        ASSERT_TRUE(mark);
        ASSERT_TRUE(pump_until([&] {
            return mark->isVisible() && mark->toolTip() == QString::fromStdString(file.string());
        })) << mark->toolTip().toStdString()
            << " for " << file;
        EXPECT_EQ(mark->text(), QStringLiteral("REC"));
        EXPECT_EQ(mark->accessibleName(), QString::fromStdString(file.string()));
        EXPECT_GE(mark->width(), mark->sizeHint().width()) << "the mark is cut";
        EXPECT_GE(drawn_contrast(mark), 4.5);
        EXPECT_EQ(testsupport::joined_lines(testsupport::bar_faults(s)), "");
    }
};

TEST_F(SessionLogs, SshFileReadsLikeTheScreenWithTimeStampsAndTheRecMark) {
    testsupport::SshdFixture sshd;
    start(true);
    auto s = open_ssh(sshd, "log-box");
    ASSERT_TRUE(s);
    TerminalView* view = s->terminal().view();
    QWidget* field = s->terminal().input();
    ASSERT_TRUE(pump_until([&] { return at_prompt(view); }, 10s))
        << view->toPlainText().toStdString();

    type_line(field, QStringLiteral("echo first-line"));
    ASSERT_TRUE(pump_until([&] { return screen_has_line(view, "first-line"); }, 10s))
        << view->toPlainText().toStdString();
    // A carriage return overwrites, colour codes vanish.
    type_line(field, QStringLiteral("printf 'abc\\rX\\033[31mred\\033[0m\\n'"));
    const std::string shown = "abcX\x1b[31mred\x1b[0m";
    ASSERT_TRUE(pump_until([&] { return screen_has_line(view, shown); }, 10s));
    // The program's own line, in its place among the shell's.
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(pump_until([&] { return screen_has_line_ending(view, "^C"); }, 10s));
    type_line(field, QStringLiteral("echo last-line"));
    ASSERT_TRUE(pump_until([&] { return screen_has_line(view, "last-line"); }, 10s));

    EXPECT_TRUE(file_follows_screen(view, true, {{shown, "Xred"}}));
    const auto files = log_files(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mode_of(files[0]), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    // Named from the default template: label, host, date and time.
    EXPECT_EQ(files[0].filename().string().rfind("log-box_127.0.0.1_", 0), 0u) << files[0];
    expect_mark_names(*s, files[0]);

    // The session's end writes its open line and closes the file.
    const fs::path file = files[0];
    remove_all_sessions(*w);
    ASSERT_TRUE(pump_until([&] {
        const auto lines = split_lines(slurp(file));
        return !lines.empty() && lines.back().ends_with("$ ");
    })) << slurp(file);
}

TEST_F(SessionLogs, SshReconnectionGoesOnInTheSameFileAfterAMark) {
    testsupport::SshdFixture sshd;
    testsupport::quick_reconnect_timing();
    struct Restore {
        ~Restore() { ssh_reconnect::set_attempt_timeout_s(0); }
    } restore;
    setenv("SDL_AUDIODRIVER", "dummy", 0);  // the alert plays without a sound card
    start(false);
    auto s = open_ssh(sshd, "flaky-box");
    ASSERT_TRUE(s);
    TerminalView* view = s->terminal().view();
    ASSERT_TRUE(pump_until([&] { return at_prompt(view); }, 10s))
        << view->toPlainText().toStdString();
    type_line(s->terminal().input(), QStringLiteral("echo before-loss"));
    ASSERT_TRUE(pump_until([&] { return screen_has_line(view, "before-loss"); }, 10s));
    const auto old_shell = s->shell_channel();

    sshd.kill_connections();
    ASSERT_TRUE(pump_until(
        [&] {
            return s->shell_channel() && s->shell_channel() != old_shell &&
                   s->terminal().input()->isEnabled() &&
                   screen_has_line(view, "[SUCCESS] Reconnected successfully.") && at_prompt(view);
        },
        30s))
        << view->toPlainText().toStdString();
    type_line(s->terminal().input(), QStringLiteral("echo after-return"));
    ASSERT_TRUE(pump_until([&] { return screen_has_line(view, "after-return"); }, 10s));

    std::vector<std::string> lines, faults;
    const bool written = pump_until(
        [&] {
            lines = logged_lines(log_files(folder), false, &faults);
            return has_line(lines, "after-return");
        },
        5s);
    ASSERT_TRUE(written);
    EXPECT_TRUE(faults.empty());
    EXPECT_EQ(log_files(folder).size(), 1u) << "one file per session and connection";
    const auto at = [&](const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) - lines.begin();
    };
    const auto mark = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return QRegularExpression(
                   QStringLiteral(R"(^--- reconnected 20\d\d-\d\d-\d\d \d\d:\d\d:\d\d ---$)"))
            .match(QString::fromStdString(l))
            .hasMatch();
    });
    ASSERT_NE(mark, lines.end());
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.rfind("--- reconnected", 0) == 0; }),
        1);
    const auto mark_at = mark - lines.begin();
    EXPECT_LT(at("before-loss"), mark_at);
    EXPECT_LT(at("[SUCCESS] Reconnected successfully."), mark_at);
    EXPECT_GT(at("after-return"), mark_at);
    expect_mark_names(*s, log_files(folder).at(0));
}

TEST_F(SessionLogs, TelnetRollsOverAtASmallSizeWithoutTimeStamps) {
    testsupport::TelnetdFixture telnetd;
    start(false, SessionLogSettings::MIN_ROLL_OVER_BYTES, "{label}_{protocol}_{counter}.log");
    auto s = open<LineTerminalSession>(
        {{"protocol", "Telnet"},
         {"label", "tn-box"},
         {"host", "127.0.0.1"},
         {"port", telnetd.port()}},
        [](LineTerminalSession& t) { return t.output_area && t.terminal_input; });
    ASSERT_TRUE(s);
    TerminalView* view = s->output_area;
    ASSERT_TRUE(pump_until(
        [&] {
            return view->toPlainText().contains(testsupport::TelnetdFixture::READY) &&
                   at_prompt(view);
        },
        10s))
        << view->toPlainText().toStdString();
    type_line(s->terminal_input, QStringLiteral("seq 1000 1999"));
    ASSERT_TRUE(pump_until([&] { return screen_has_line(view, "1999"); }, 15s));

    EXPECT_TRUE(file_follows_screen(view, false));
    const auto files = log_files(folder);
    ASSERT_GE(files.size(), 2u);
    for (size_t i = 0; i < files.size(); ++i) {
        const fs::path& f = files[i];
        EXPECT_EQ(f.filename().string(), "tn-box_Telnet_" + std::to_string(i + 1) + ".log");
        EXPECT_LE(fs::file_size(f), static_cast<uintmax_t>(SessionLogSettings::MIN_ROLL_OVER_BYTES))
            << f;
        EXPECT_EQ(mode_of(f), 0600u) << f;
    }
    // The mark follows the roll-over: it names the file written now.
    EXPECT_TRUE(has_line(split_lines(slurp(files.back())), "1999"));
    expect_mark_names(*s, files.back());
}

TEST_F(SessionLogs, SerialLogsTheDeviceAndTheLocalEcho) {
    testsupport::SocatPtyFixture pty;
    start(true);
    auto s = open<LineTerminalSession>(
        {{"protocol", "Serial (COM)"},
         {"label", "ups"},
         {"port_path", pty.device_path()},
         {"baud", 115200}},
        [](LineTerminalSession& t) { return t.output_area && t.terminal_input; });
    ASSERT_TRUE(s);
    TerminalView* view = s->output_area;
    pty.write("boot ok\r\nprogress 10%\rprogress 99%\r\n");
    ASSERT_TRUE(pump_until([&] { return screen_has_line(view, "boot ok"); }, 10s));
    type_line(s->terminal_input, QStringLiteral("status"));
    EXPECT_NE(pty.read_until("status\r\n").find("status\r\n"), std::string::npos);
    pty.write("\x1b[1mall\x1b[0m good\r\n");
    ASSERT_TRUE(pump_until([&] { return screen_has_line(view, "\x1b[1mall\x1b[0m good"); }, 10s));

    EXPECT_TRUE(file_follows_screen(
        view, true,
        {{"progress 10%progress 99%", "progress 99%"}, {"\x1b[1mall\x1b[0m good", "all good"}}));
    const auto files = log_files(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(has_line(logged_lines(files, true, nullptr), "status")) << "the local echo";
    expect_mark_names(*s, files[0]);
}

// Telnet and serial in full mode: the log holds what the server showed on
// the main screen, as an SSH full terminal's does; neither what a program
// drew on the alternate screen, nor the keys typed (a line read with the
// echo off stays out), nor an escape byte.
class FullModeLogs : public SessionLogs {
  protected:
    std::shared_ptr<LineTerminalSession> open_full(ConnectionDetails d) {
        set_detail_terminal_mode(d, TerminalMode::Full);
        auto s = open<LineTerminalSession>(d, [](LineTerminalSession& t) {
            return t.full_view() && t.full_view()->isVisible();
        });
        if (!s) return s;
        s->full_view()->setFocus();
        EXPECT_TRUE(pump_until([&] { return s->full_view()->hasFocus(); }, 5s));
        return s;
    }
    static bool shows(const LineTerminalSession& s, const QString& text) {
        return pump_until([&] { return s.full_view()->visible_text().contains(text); }, 10s);
    }
    static void keys(const LineTerminalSession& s, const QString& text) {
        QTest::keyClicks(s.full_view(), text);
        QTest::keyClick(s.full_view(), Qt::Key_Return);
    }
    // Once the session is gone and its file closed: what the file holds.
    std::string closed_log(const std::string& last) {
        remove_all_sessions(*w);
        std::string text;
        EXPECT_TRUE(pump_until(
            [&] {
                const auto files = log_files(folder);
                text = files.size() == 1 ? slurp(files[0]) : std::string();
                return text.find(last) != std::string::npos;
            },
            10s))
            << text;
        return text;
    }
    static void expect_log(const std::string& log, const std::vector<std::string>& wanted,
                           const std::vector<std::string>& absent) {
        for (const auto& t : wanted) EXPECT_NE(log.find(t), std::string::npos) << t << " in:\n" << log;
        for (const auto& t : absent) EXPECT_EQ(log.find(t), std::string::npos) << t << " in:\n" << log;
    }
};

TEST_F(FullModeLogs, TelnetLogsTheMainScreenWithoutKeys) {
    testsupport::TelnetdFixture telnetd;
    start(false);
    auto s = open_full({{"protocol", "Telnet"},
                        {"label", "tn-full"},
                        {"host", "127.0.0.1"},
                        {"port", telnetd.port()}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(shows(*s, testsupport::TelnetdFixture::READY)) << s->full_view()->visible_text().toStdString();
    keys(*s, QStringLiteral("echo MAIN$((40+2)); printf '\\033[1mBOLD%s\\033[0m\\n' TEXT"));
    ASSERT_TRUE(shows(*s, QStringLiteral("BOLDTEXT")));
    keys(*s, QStringLiteral("printf '\\033[?1049hALTSCREEN%s\\033[?1049l' SHOWN; echo BACK$((1+1))"));
    ASSERT_TRUE(shows(*s, QStringLiteral("\nBACK2")));
    keys(*s, QStringLiteral("stty -echo; printf 'Sec''ret: '; read pw; stty echo; echo; echo LEN=${#pw}"));
    // The prompt of read itself (the command line spells it apart): the echo is off.
    ASSERT_TRUE(pump_until([&] { return s->full_view()->visible_text().trimmed().endsWith("Secret:"); }, 10s))
        << s->full_view()->visible_text().toStdString();
    keys(*s, QStringLiteral("hunter2typed"));
    ASSERT_TRUE(shows(*s, QStringLiteral("LEN=12"))) << s->full_view()->visible_text().toStdString();
    expect_log(closed_log("LEN=12\n"), {"\nMAIN42\n", "\nBOLDTEXT\n", "BACK2\n", "\nSecret:", "\nLEN=12\n"},
               {"ALTSCREENSHOWN", "hunter2typed", "\x1b"});
}

TEST_F(FullModeLogs, SerialLogsTheDeviceWithoutKeys) {
    testsupport::SocatPtyFixture pty;
    start(true);
    auto s = open_full({{"protocol", "Serial (COM)"},
                        {"label", "com-full"},
                        {"port_path", pty.device_path()},
                        {"baud", 115200}});
    ASSERT_TRUE(s);
    pty.write("boot \x1b[32mok\x1b[0m\r\n\x1b[?1049h\x1b[HMENU SCREEN\x1b[?1049lafter menu\r\n");
    ASSERT_TRUE(shows(*s, QStringLiteral("after menu"))) << s->full_view()->visible_text().toStdString();
    keys(*s, QStringLiteral("typedkeys"));
    EXPECT_NE(pty.read_until("typedkeys\r").find("typedkeys\r"), std::string::npos);
    pty.write("device done\r\n");
    ASSERT_TRUE(shows(*s, QStringLiteral("device done")));
    const std::string log = closed_log("device done\n");
    expect_log(log, {"] boot ok\n", "] after menu\n", "] device done\n"},
               {"MENU SCREEN", "typedkeys", "\x1b"});
}

// The top bar's button switches a Telnet session between the two terminals
// while the server floods numbered lines: the line view's text is logged on
// the UI thread, the full view's from the reader; the file holds every line
// once, in the order the server sent them.
TEST_F(FullModeLogs, TelnetSwitchedWhileFloodingLogsEveryLineInOrder) {
    testsupport::TelnetdFixture telnetd;
    start(false);
    auto s = open_full({{"protocol", "Telnet"},
                        {"label", "tn-switch"},
                        {"host", "127.0.0.1"},
                        {"port", telnetd.port()}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(shows(*s, testsupport::TelnetdFixture::READY)) << s->full_view()->visible_text().toStdString();
    QPushButton* button = s->terminal_mode_button();
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    constexpr int LINES = 100000;
    // In bursts of 2000 lines, 0.1 s apart: the switches fall inside it.
    keys(*s, QStringLiteral("seq 1 %1 | awk '{print \"N\" $0} NR % 2000 == 0 {system(\"sleep 0.1\")}'; "
                            "echo FLOOD$((1))DONE")
                 .arg(LINES));
    const QString done = QStringLiteral("FLOOD1DONE");
    const auto shown = [&] {
        return s->full_mode() ? s->full_view()->visible_text() : s->output_area->toPlainText();
    };
    int switches = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!shown().contains(done) && std::chrono::steady_clock::now() < end) {
        // A UI thread busy around the switch for longer than a reading round
        // of line mode (100 ms): what the reader read before it waits to be
        // shown while the reader goes on in the other mode.
        std::this_thread::sleep_for(150ms);
        QTest::mouseClick(button, Qt::LeftButton);
        std::this_thread::sleep_for(150ms);
        ++switches;
        pump_until([] { return false; }, 20ms);
    }
    ASSERT_TRUE(shown().contains(done)) << shown().toStdString();
    EXPECT_GE(switches, 4) << "the flood ended before the switches";
    const std::string log = closed_log(done.toStdString() + "\n");
    std::vector<int> numbers;
    static const QRegularExpression numbered(QStringLiteral(R"(^N(\d+)$)"));
    for (const std::string& line : split_lines(log))
        if (const auto m = numbered.match(QString::fromStdString(line)); m.hasMatch())
            numbers.push_back(m.captured(1).toInt());
    std::vector<int> expected(LINES);
    for (int i = 0; i < LINES; ++i) expected[static_cast<size_t>(i)] = i + 1;
    if (numbers != expected) {
        size_t at = 0;
        while (at < numbers.size() && at < expected.size() && numbers[at] == expected[at]) ++at;
        std::string around;
        for (size_t i = at >= 3 ? at - 3 : 0; i < numbers.size() && i < at + 4; ++i)
            around += " " + std::to_string(numbers[i]);
        ADD_FAILURE() << numbers.size() << " numbered lines, the first wrong at " << at
                      << ", around it:" << around << "; after " << switches << " switches";
    }
}

// A log the settings do not want: no file, no mark; a connection's own
// choice wins over the settings; turning logs on reaches the sessions
// opened afterwards, a running one stays as it began.
TEST_F(SessionLogs, OffByDefaultAConnectionsChoiceWinsAndTheSettingsReachNewSessions) {
    testsupport::TelnetdFixture telnetd;
    write_settings(false, false, SessionLogSettings::DEFAULT_ROLL_OVER_BYTES);
    open_active_main_window(w);
    ConnectionDetails d{{"protocol", "Telnet"},
                        {"label", "quiet"},
                        {"host", "127.0.0.1"},
                        {"port", telnetd.port()}};
    const auto ready = [](LineTerminalSession& t) {
        return t.output_area &&
               t.output_area->toPlainText().contains(testsupport::TelnetdFixture::READY);
    };
    auto quiet = open<LineTerminalSession>(d, ready);
    ASSERT_TRUE(quiet);
    set_detail_session_log(d, true);
    d["label"] = "chosen";
    auto chosen = open<LineTerminalSession>(d, ready);
    ASSERT_TRUE(chosen);
    ASSERT_TRUE(pump_until([&] { return log_files(folder).size() == 1; }));
    pump_for(300ms);
    const auto files = log_files(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("chosen_", 0), 0u) << files[0];
    QLabel* mark = mark_of(*quiet);
    EXPECT_TRUE(!mark || !mark->isVisible());
    expect_mark_names(*chosen, files[0]);

    write_settings(true, false, SessionLogSettings::DEFAULT_ROLL_OVER_BYTES);
    ConnectionDetails later_record{{"protocol", "Telnet"},
                                   {"label", "later"},
                                   {"host", "127.0.0.1"},
                                   {"port", telnetd.port()}};
    auto later = open<LineTerminalSession>(later_record, ready);
    ASSERT_TRUE(later);
    ASSERT_TRUE(pump_until([&] { return log_files(folder).size() == 2; }));
    pump_for(300ms);
    EXPECT_EQ(log_files(folder).size(), 2u) << "the running quiet session stays without a log";
    EXPECT_TRUE(!mark || !mark->isVisible());
    EXPECT_TRUE(pump_until([&] { return mark_of(*later) && mark_of(*later)->isVisible(); }));
}

// Runs inside the namespace ReadOnlyAndFullFileSystems makes: a read-only
// tmpfs at $TOVARIN_LOG_MOUNTS/ro and a 64 KiB one at .../full.
TEST_F(SessionLogs, DISABLED_StopsWithOneNoticeInsideMountNamespace) {
    const char* mounts = std::getenv("TOVARIN_LOG_MOUNTS");
    ASSERT_NE(mounts, nullptr);
    testsupport::SshdFixture sshd;
    struct Case {
        fs::path folder;
        const char* reason;
        const char* command;  // typed once the session is up
        const char* last;     // the last line it writes
    };
    const Case cases[] = {
        {fs::path(mounts) / "ro" / "logs", "Read-only file system", "echo typed-anyway",
         "typed-anyway"},
        {fs::path(mounts) / "full" / "logs", "No space left on device", "seq 100000 115000",
         "115000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        folder = c.folder;
        if (!w)
            start(false);
        else
            write_settings(true, false, SessionLogSettings::DEFAULT_ROLL_OVER_BYTES);
        auto s = open_ssh(sshd, "stopped-box");
        ASSERT_TRUE(s);
        TerminalView* view = s->terminal().view();
        ASSERT_TRUE(pump_until([&] { return at_prompt(view); }, 10s));
        type_line(s->terminal().input(), QString::fromUtf8(c.command));
        const QString notice = QStringLiteral("[ERROR] Session log stopped: ");
        ASSERT_TRUE(pump_until([&] { return view->toPlainText().contains(notice); }, 15s))
            << view->toPlainText().toStdString();
        EXPECT_TRUE(view->toPlainText().contains(QString::fromUtf8(c.reason)))
            << view->toPlainText().toStdString();
        // The session goes on: typing still works, and no second notice comes.
        ASSERT_TRUE(
            pump_until([&] { return screen_has_line(view, c.last) && at_prompt(view); }, 15s));
        type_line(s->terminal().input(), QStringLiteral("echo still-here"));
        ASSERT_TRUE(pump_until([&] { return screen_has_line(view, "still-here"); }, 15s))
            << view->toPlainText().toStdString();
        pump_for(500ms);
        EXPECT_EQ(view->toPlainText().count(notice), 1);
        EXPECT_TRUE(s->is_connected());
        QLabel* mark = mark_of(*s);
        EXPECT_TRUE(!mark || !mark->isVisible()) << "REC while nothing is written";
        remove_all_sessions(*w);
        pump_for(50ms);
    }
}

TEST(SessionLogMounts, ReadOnlyAndFullFileSystems) {
    const testsupport::LogMountsRun run = testsupport::run_with_log_mounts("SessionLogs.DISABLED_StopsWithOneNoticeInsideMountNamespace", 180);
    EXPECT_EQ(run.rc, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
    // Nothing stayed mounted out here.
    EXPECT_EQ(run.left_mounted, "0\n");
}

}  // namespace
