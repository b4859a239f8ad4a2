// Telnet and serial sessions in full mode, inside the shown, active main
// window, against busybox telnetd, a Telnet peer of the test's own that asks
// for the terminal type, and socat pty pairs: keys are real key events into
// the full terminal; what is checked is the screen (cells, pixels) and what
// the far end got.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/main_app_window.h"
#include "core/connection_details.h"
#include "sessions/full_terminal_view.h"
#include "sessions/line_terminal_session.h"
#include "sessions/terminal_find_bar.h"
#include "sessions/terminal_view.h"
#include "storage/session_state_manager.h"
#include "support/event_loop.h"
#include "support/main_window.h"
#include "support/process.h"
#include "support/socat_pty_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"
#include "windows/restore_session_dialog.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

ConnectionDetails telnet_record(int port, TerminalMode mode) {
    ConnectionDetails r = {
        {"protocol", "Telnet"}, {"label", "tn-full"}, {"host", "127.0.0.1"}, {"port", port}};
    set_detail_terminal_mode(r, mode);
    return r;
}

ConnectionDetails serial_record(const std::string& device, TerminalMode mode) {
    ConnectionDetails r = {
        {"protocol", "Serial (COM)"}, {"label", "com-full"}, {"port_path", device}, {"baud", 115200}};
    set_detail_terminal_mode(r, mode);
    return r;
}

class FullLineKinds : public ::testing::Test {
  protected:
    void SetUp() override {
        timing().connected_notice_ms = 10;
        w.reset(testsupport::start_main_window({}, testsupport::WindowFocus::active));
    }
    void TearDown() override { testsupport::close_main_window(w); }

    // The session of record, once its view (of the record's mode) is shown.
    std::shared_ptr<LineTerminalSession> open(const ConnectionDetails& record) {
        const int id = w->registry().next_session_id();
        w->add_session(record);
        std::shared_ptr<LineTerminalSession> s;
        const bool full = detail_terminal_mode(record) == TerminalMode::Full;
        EXPECT_TRUE(wait_until(
            [&] {
                s = std::dynamic_pointer_cast<LineTerminalSession>(w->registry().session(id));
                QWidget* v = !s ? nullptr
                             : full ? static_cast<QWidget*>(s->full_view())
                                    : static_cast<QWidget*>(s->terminal_input.data());
                return v && v->isVisible();
            },
            10s));
        if (s && full) {
            s->full_view()->setFocus();
            EXPECT_TRUE(wait_until([&] { return s->full_view()->hasFocus(); }));
        }
        return s;
    }
    static QString screen(const LineTerminalSession& s) {
        return s.full_view() ? s.full_view()->visible_text() : QString();
    }
    static bool screen_has(const LineTerminalSession& s, const QString& text,
                           std::chrono::milliseconds limit = 10s) {
        return wait_until([&] { return screen(s).contains(text); }, limit);
    }
    static QString line_output(const LineTerminalSession& s) {
        return s.output_area ? s.output_area->toPlainText() : QString();
    }
    // Typed into the full terminal, then Return.
    static void run(LineTerminalSession& s, const QString& command) {
        QTest::keyClicks(s.full_view(), command);
        QTest::keyClick(s.full_view(), Qt::Key_Return);
    }
    static void type_line(LineTerminalSession& s, const QString& text) {
        QTest::keyClicks(s.terminal_input, text);
        QTest::keyClick(s.terminal_input, Qt::Key_Return);
    }
    std::string history() const { return read_file(home.path() / ".tovarin_history.txt"); }

    testsupport::TempHome home;
    testsupport::TimingGuard timing_guard;
    std::unique_ptr<MainAppWindow> w;
};

// busybox telnetd takes the window size (NAWS) and runs a real shell: the
// size follows the view, a coloured line shows as colour, and the lines
// typed stay out of the command history.
TEST_F(FullLineKinds, TelnetFullTerminalTellsItsSizeAndShowsColours) {
    testsupport::TelnetdFixture telnetd;
    auto s = open(telnet_record(telnetd.port(), TerminalMode::Full));
    ASSERT_TRUE(s);
    ASSERT_TRUE(screen_has(*s, testsupport::TelnetdFixture::READY)) << screen(*s).toStdString();
    EXPECT_EQ(s->command_field(), s->full_view()) << "the terminal takes what is typed";
    EXPECT_EQ(s->terminal_mode_button()->text(), QStringLiteral("Line Terminal"));

    FullTerminalView* view = s->full_view();
    const auto size_shown = [&](int tag) {
        const QString want = QStringLiteral("SIZE%1=%2 %3").arg(tag).arg(view->rows()).arg(view->cols());
        run(*s, QStringLiteral("echo SIZE%1=$(stty size)").arg(tag));
        return screen_has(*s, want);
    };
    EXPECT_TRUE(size_shown(1)) << view->rows() << "x" << view->cols() << "\n" << screen(*s).toStdString();
    const int before = view->cols();
    w->resize(w->width() - 300, w->height() - 120);
    ASSERT_TRUE(wait_until([&] { return view->cols() < before; }));
    run(*s, "clear");
    EXPECT_TRUE(size_shown(2)) << view->rows() << "x" << view->cols() << "\n" << screen(*s).toStdString();

    // The word is put together by printf, so only the output holds it.
    run(*s, "printf '\\033[41m      \\033[0m RED%s here\\n' BG");
    ASSERT_TRUE(screen_has(*s, "REDBG here")) << screen(*s).toStdString();
    int row = -1;
    const QStringList rows = screen(*s).split(QLatin1Char('\n'));
    for (int r = 0; r < rows.size(); ++r)
        if (rows[r].contains(QStringLiteral("REDBG"))) row = r;
    ASSERT_GE(row, 0);
    EXPECT_TRUE(rows[row].startsWith(QStringLiteral("       REDBG here")))
        << "shown as colour, not as escape codes: " << rows[row].toStdString();
    const int col = 2;
    wait_until([] { return false; }, 100ms);  // the frame reaches the screen
    const QImage shot = view->grab().toImage();
    const QColor red = shot.pixelColor(view->cell_rect(row, col).center());
    EXPECT_GT(red.red(), 180) << red.name().toStdString();
    EXPECT_LT(red.green(), 60) << red.name().toStdString();
    const QColor plain = shot.pixelColor(view->cell_rect(row, view->cols() - 1).center());
    EXPECT_LT(plain.red(), 40) << plain.name().toStdString();

    // Ctrl+C stops a flood, then a command runs: the terminal keeps the key.
    run(*s, "yes FLOODING");
    ASSERT_TRUE(wait_until([&] { return screen(*s).count(QStringLiteral("FLOODING")) > 5; }));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    run(*s, "echo AFTER$((40+2))");
    EXPECT_TRUE(screen_has(*s, "AFTER42")) << screen(*s).toStdString();
    EXPECT_EQ(history(), "") << "lines typed in full mode are not recorded";
    EXPECT_TRUE(s->command_history().empty());

    // The title the program sets goes to the top bar (busybox telnetd expands
    // tabs, so this one holds no control character to take out).
    auto* title = s->master()->findChild<QLabel*>("full_terminal_title");
    ASSERT_NE(title, nullptr);
    EXPECT_FALSE(title->isVisible());
    run(*s, "printf '\\033]2;tn box %d\\007' 7");
    ASSERT_TRUE(wait_until([&] { return title->isVisible(); }));
    EXPECT_EQ(title->text(), QStringLiteral("tn box 7"));

    // Ctrl+Shift+F opens the line terminal's find bar over the full terminal.
    QTest::keyClick(view, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    auto* bar = view->parentWidget()->findChild<TerminalFindBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(wait_until([&] { return bar->isVisible() && bar->field()->hasFocus(); }));
    QTest::keyClicks(bar->field(), QStringLiteral("after4"));
    EXPECT_EQ(bar->count_label()->text(), QStringLiteral("1 of 1"));
    QTest::keyClick(bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
}

// A Telnet peer of the test's own that asks for the terminal type (busybox
// telnetd does not) and starts a real shell on a pty with TERM set to it.
class TerminalTypePeer {
  public:
    TerminalTypePeer() : dir_("tovarin-ttype-peer"), port_(testsupport::free_port()) {
        const auto script = dir_.path() / "peer.py";
        std::ofstream(script) << R"(import os, pty, re, select, socket, sys, time
port, ready = int(sys.argv[1]), sys.argv[2]
IAC, SB, SE, WILL, WONT, DO = 255, 250, 240, 251, 252, 253
TTYPE = 24
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(1)
open(ready, "w").close()
conn, _ = srv.accept()
conn.sendall(bytes([IAC, DO, TTYPE, IAC, WILL, 1, IAC, WILL, 3]))
got, term, asked, end = b"", "refused", False, time.time() + 5
while time.time() < end:
    if select.select([conn], [], [], 0.1)[0]:
        part = conn.recv(4096)
        if not part:
            sys.exit(0)
        got += part
    if bytes([IAC, WONT, TTYPE]) in got:
        break
    if bytes([IAC, WILL, TTYPE]) in got and not asked:
        conn.sendall(bytes([IAC, SB, TTYPE, 1, IAC, SE]))
        asked = True
    m = re.search(rb"\xff\xfa\x18\x00([ -~]{1,40})\xff\xf0", got)
    if m:
        term = m.group(1).decode()
        break
pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = term
    os.environ["PS1"] = "$ "
    os.execv("/bin/sh", ["sh", "-i"])
conn.sendall(b"peer-ready\r\n")
pending = b""
while True:
    r = select.select([conn, fd], [], [])[0]
    if fd in r:
        try:
            out = os.read(fd, 4096)
        except OSError:
            break
        conn.sendall(out.replace(b"\xff", b"\xff\xff"))
    if conn in r:
        part = conn.recv(4096)
        if not part:
            break
        data, i = pending + part, 0
        pending, plain = b"", b""
        while i < len(data):
            c = data[i]
            if c == IAC:
                if i + 1 >= len(data):
                    pending = data[i:]
                    break
                if data[i + 1] == IAC:
                    plain += b"\xff"
                    i += 2
                elif data[i + 1] == SB:
                    e = data.find(bytes([IAC, SE]), i)
                    if e < 0:
                        pending = data[i:]
                        break
                    i = e + 2
                elif data[i + 1] in (251, 252, 253, 254):
                    i += 3
                else:
                    i += 2
            elif c == 13 and i + 1 < len(data) and data[i + 1] in (0, 10):
                plain += b"\r"
                i += 2
            else:
                plain += bytes([c])
                i += 1
        os.write(fd, plain)
)";
        server_ = testsupport::Process({testsupport::require_program("/usr/bin/python3"),
                                        script.string(), std::to_string(port_), ready().string()},
                                       (dir_.path() / "peer.log").string());
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(ready()); }));
    }
    int port() const { return port_; }

  private:
    std::filesystem::path ready() const { return dir_.path() / "ready"; }
    testsupport::TempDir dir_;
    int port_;
    testsupport::Process server_;
};

// What the host's shell gets as TERM: the full terminal's type, and nothing
// from a line terminal, which refuses the question as it always has.
TEST_F(FullLineKinds, TelnetTellsTheTerminalTypeOnlyInFullMode) {
    struct Case {
        TerminalMode mode;
        const char* term;
    };
    for (const Case& c : {Case{TerminalMode::Full, "xterm-256color"}, Case{TerminalMode::Line, "refused"}}) {
        SCOPED_TRACE(terminal_mode_text(c.mode));
        TerminalTypePeer peer;
        auto s = open(telnet_record(peer.port(), c.mode));
        ASSERT_TRUE(s);
        const QString want = QStringLiteral("T=%1.").arg(QString::fromUtf8(c.term));
        if (c.mode == TerminalMode::Full) {
            ASSERT_TRUE(screen_has(*s, "peer-ready")) << screen(*s).toStdString();
            run(*s, "echo T=$TERM.");
            EXPECT_TRUE(screen_has(*s, want)) << screen(*s).toStdString();
        } else {
            ASSERT_TRUE(wait_until([&] { return line_output(*s).contains("peer-ready"); }));
            type_line(*s, "echo T=$TERM.");
            EXPECT_TRUE(wait_until([&] { return line_output(*s).contains(want); }))
                << line_output(*s).toStdString();
        }
        w->remove_sessions(std::vector<int>{s->session_id()});
    }
}

// The top-bar button switches a live Telnet session's view over the same
// stream: a command runs after each switch, and the output of a command
// typed just before a switch shows in the other view.
TEST_F(FullLineKinds, SwitchButtonKeepsTheTelnetStream) {
    testsupport::TelnetdFixture telnetd;
    auto s = open(telnet_record(telnetd.port(), TerminalMode::Line));
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_until([&] { return line_output(*s).contains(testsupport::TelnetdFixture::READY); }));
    QPushButton* button = s->terminal_mode_button();
    ASSERT_TRUE(button && button->isVisible());
    EXPECT_EQ(button->text(), QStringLiteral("Full Terminal"));
    EXPECT_EQ(s->full_view(), nullptr) << "a line session makes no full terminal until asked";

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        type_line(*s, QString::fromStdString("echo LINE" + std::to_string(round) + "$((1+1))"));
        ASSERT_TRUE(wait_until([&] { return line_output(*s).contains(QString::fromStdString("LINE" + std::to_string(round) + "2")); }))
            << line_output(*s).toStdString();
        // Answered after the switch: it shows in the full terminal.
        type_line(*s, QString::fromStdString("sleep 1; echo QUEUED" + std::to_string(round) + "$((5+5))"));
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(button->text(), QStringLiteral("Line Terminal"));
        FullTerminalView* view = s->full_view();
        ASSERT_TRUE(view && view->isVisible());
        EXPECT_FALSE(s->terminal_input->isVisible());
        EXPECT_EQ(s->terminal_output(), view);
        ASSERT_TRUE(wait_until([&] { return view->hasFocus(); }));
        EXPECT_TRUE(screen_has(*s, QString::fromStdString("QUEUED" + std::to_string(round) + "10"))) << screen(*s).toStdString();
        run(*s, QString::fromStdString("echo FULL" + std::to_string(round) + "$((2+2))"));
        EXPECT_TRUE(screen_has(*s, QString::fromStdString("FULL" + std::to_string(round) + "4"))) << screen(*s).toStdString();

        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(button->text(), QStringLiteral("Full Terminal"));
        EXPECT_FALSE(view->isVisible());
        ASSERT_TRUE(wait_until([&] { return s->terminal_input->isVisible() && s->terminal_input->hasFocus(); }));
        type_line(*s, QString::fromStdString("echo BACK" + std::to_string(round) + "$((3+3))"));
        EXPECT_TRUE(wait_until([&] { return line_output(*s).contains(QString::fromStdString("BACK" + std::to_string(round) + "6")); }))
            << line_output(*s).toStdString();
    }
    EXPECT_TRUE(s->is_connected());
}

// A serial session in full mode: the far end's cursor moves and colours
// land on the right cells, keys typed reach the far end as a terminal sends
// them, and idle mode holds what comes until it ends.
TEST_F(FullLineKinds, SerialFullTerminalDrawsCellsAndSendsKeys) {
    testsupport::SocatPtyFixture pty;
    auto s = open(serial_record(pty.device_path(), TerminalMode::Full));
    ASSERT_TRUE(s);
    FullTerminalView* view = s->full_view();

    pty.write("\x1b[2J\x1b[3;5H\x1b[31mRED\x1b[0m\x1b[1;1Hhome\x1b[5;2H\x1b[1;44mBLUE\x1b[0m");
    ASSERT_TRUE(screen_has(*s, "BLUE")) << screen(*s).toStdString();
    struct CellCase {
        int row, col;
        char32_t ch;
        bool default_fg;
        bool red;
        bool bold;
        bool default_bg;
    };
    const CellCase cells[] = {
        {0, 0, U'h', true, false, false, true},
        {2, 4, U'R', false, true, false, true},
        {2, 6, U'D', false, true, false, true},
        {2, 7, 0, true, false, false, true},
        {4, 1, U'B', true, false, true, false},
    };
    const TerminalSnapshot* snap = view->snapshot();
    ASSERT_TRUE(snap);
    for (const CellCase& c : cells) {
        SCOPED_TRACE(testing::Message() << "cell " << c.row << "," << c.col);
        const TerminalCell& cell = snap->lines.at(c.row)->cells.at(c.col);
        EXPECT_EQ(cell.ch, c.ch);
        EXPECT_EQ((cell.attrs & TerminalCell::DEFAULT_FG) != 0, c.default_fg);
        if (c.red) {
            EXPECT_GT(cell.fg >> 16, 0x80u) << std::hex << cell.fg;
            EXPECT_LT((cell.fg >> 8) & 0xff, 0x60u) << std::hex << cell.fg;
        }
        EXPECT_EQ((cell.attrs & TerminalCell::BOLD) != 0, c.bold);
        EXPECT_EQ((cell.attrs & TerminalCell::DEFAULT_BG) != 0, c.default_bg);
    }
    EXPECT_EQ(snap->cursor_row, 4);
    EXPECT_EQ(snap->cursor_col, 5);

    struct KeyCase {
        const char* name;
        std::function<void()> press;
        std::string sent;
    };
    const KeyCase keys[] = {
        {"text", [&] { QTest::keyClicks(view, "ab"); }, "ab"},
        {"Return", [&] { QTest::keyClick(view, Qt::Key_Return); }, "\r"},
        {"Ctrl+C", [&] { QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier); }, "\x03"},
        {"Up", [&] { QTest::keyClick(view, Qt::Key_Up); }, "\x1b[A"},
        {"Tab", [&] { QTest::keyClick(view, Qt::Key_Tab); }, "\t"},
        {"Up in application cursor mode",
         [&] {
             pty.write("\x1b[?1hAPP");
             ASSERT_TRUE(screen_has(*s, "BLUEAPP"));
             QTest::keyClick(view, Qt::Key_Up);
         },
         "\x1bOA"},
    };
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(k.name);
        k.press();
        EXPECT_EQ(pty.read_until(k.sent, 5s), k.sent);
    }
    EXPECT_EQ(history(), "");

    // Idle mode reads nothing; what came meanwhile shows when it ends.
    s->set_last_activity_time(0);
    s->enter_idle_mode();
    ASSERT_TRUE(s->is_idle());
    pty.write("\r\nduring-idle");
    EXPECT_FALSE(screen_has(*s, "during-idle", 700ms));
    s->exit_idle_mode();
    EXPECT_TRUE(screen_has(*s, "during-idle")) << screen(*s).toStdString();
}

// Sessions saved before the terminal choice existed (no "terminal" key)
// come back from the restore file as line terminals; a Full record as a
// full terminal; and what the window keeps for the next restore is the
// record as it was.
TEST_F(FullLineKinds, RestoreFileOpensOlderRecordsAsLine) {
    testsupport::TelnetdFixture telnetd;
    testsupport::SocatPtyFixture pty;
    ConnectionDetails old_telnet = {
        {"protocol", "Telnet"}, {"label", "old-tn"}, {"host", "127.0.0.1"}, {"port", telnetd.port()}};
    ConnectionDetails old_serial = {
        {"protocol", "Serial (COM)"}, {"label", "old-com"}, {"port_path", pty.device_path()}, {"baud", 9600}};
    ConnectionDetails full_telnet = old_telnet;
    full_telnet["label"] = "new-tn";
    full_telnet["terminal"] = "Full";
    const std::vector<ConnectionDetails> saved = {old_telnet, old_serial, full_telnet};
    w->stores().session_state_manager->save_sessions(saved);
    w->prompt_to_restore_sessions();
    RestoreSessionDialog* d = nullptr;
    ASSERT_TRUE(wait_until([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if ((d = qobject_cast<RestoreSessionDialog*>(top)) && d->isVisible()) return true;
        return false;
    }));
    QTest::mouseClick(d->restore_button, Qt::LeftButton);

    struct Case {
        const char* label;
        bool full;
    };
    for (const Case& c : {Case{"old-tn", false}, Case{"old-com", false}, Case{"new-tn", true}}) {
        SCOPED_TRACE(c.label);
        std::shared_ptr<LineTerminalSession> s;
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& [id, any] : w->registry().sessions())
                    if (detail_text(any->details(), "label") == c.label)
                        s = std::dynamic_pointer_cast<LineTerminalSession>(any);
                return s && s->is_connected() && s->terminal_output() &&
                       s->terminal_output()->isVisible();
            },
            10s));
        EXPECT_EQ(s->full_mode(), c.full);
        QWidget* const shown = c.full ? static_cast<QWidget*>(s->full_view())
                                      : static_cast<QWidget*>(s->output_area.data());
        EXPECT_EQ(s->terminal_output(), shown);
        EXPECT_EQ(s->terminal_mode_button()->text(),
                  c.full ? QStringLiteral("Line Terminal") : QStringLiteral("Full Terminal"));
    }
    std::vector<ConnectionDetails> kept = w->sessions_to_keep();
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return detail_text(a, "label") < detail_text(b, "label");
    });
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], full_telnet);
    EXPECT_EQ(kept[1], old_serial);
    EXPECT_EQ(kept[2], old_telnet);
}

}  // namespace
