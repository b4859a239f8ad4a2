// The full terminal against the real sshd: a shown, active window holding a
// FullTerminalView, fed by a real SshShell through FullTerminalAdapter and
// the full-shell reader, typed into with Qt Test key events. What is checked
// is what the user sees (the screen, a cell's pixels) and what the server got
// (files in the test user's folder, the size `tput cols` reports).
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/output_queue.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/full_terminal_adapter.h"
#include "sessions/full_terminal_view.h"
#include "sessions/ssh/ssh_full_shell_reader.h"
#include "support/event_loop.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
using testsupport::SshdFixture;
using testsupport::wait_until;

namespace {

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class FullTerminalSsh : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    void SetUp() override {
        const auto known_hosts = home_.path() / ".ssh" / "known_hosts";
        sshd_->trust_host_key(known_hosts);
        SshConnectOptions o;
        o.host = sshd_->host();
        o.port = sshd_->port();
        o.user = sshd_->user();
        o.password = sshd_->password();
        o.known_hosts = known_hosts;
        conn_ = SshConnection::connect(o, [](const HostKeyInfo&) { return false; });

        window_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view_ = new FullTerminalView(window_.get());
        layout->addWidget(view_);
        window_->resize(760, 420);
        window_->show();
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        view_->setFocus();
        ASSERT_TRUE(wait_until([&] { return view_->hasFocus(); }));

        adapter_ = std::make_unique<FullTerminalAdapter>(view_);
        shell_ = conn_->open_shell(TerminalEmulator::TERM, view_->cols(), view_->rows());
        std::shared_ptr<SshShell> shell = shell_;
        auto queue = queue_;
        adapter_->set_sink([queue, shell](std::string bytes) {
            queue->write([shell, bytes = std::move(bytes)] {
                try {
                    shell->write(bytes);
                } catch (...) {
                }
            });
        });
        adapter_->set_size_sink([queue, shell](int cols, int rows) {
            queue->write([shell, cols, rows] {
                try {
                    shell->change_size(cols, rows);
                } catch (...) {
                }
            });
        });
        ssh_full_shell_reader::start({shell_, adapter_->feed(), stop_, nullptr, nullptr, nullptr});
        // The shell's own prompt first: keys typed before it are echoed around
        // the login's output.
        ASSERT_TRUE(wait_until([&] { return screen().trimmed().endsWith(QLatin1Char('$')); }, 15s))
            << screen().toStdString();
        // A prompt that is easy to find, and no history of this run kept. The
        // echo of this line holds "READY$ " too: only the line's end is the prompt.
        type("export PS1='READY$ ' HISTFILE=/dev/null LANG=C.UTF-8");
        enter();
        ASSERT_TRUE(wait_until([&] { return screen().trimmed().endsWith(QStringLiteral("READY$")); }, 15s))
            << screen().toStdString();
    }

    void TearDown() override {
        stop_->store(true);
        adapter_.reset();
        window_.reset();
        if (shell_) shell_->close();
        queue_->shutdown();
    }

    QString screen() const { return view_->visible_text(); }
    bool wait_screen(const QString& text, std::chrono::milliseconds limit = 10s) const {
        return wait_until([&] { return screen().contains(text); }, limit);
    }
    const TerminalSnapshot& snap() const { return *view_->snapshot(); }

    void type(const QString& text) { QTest::keyClicks(view_, text); }
    void enter() { QTest::keyClick(view_, Qt::Key_Return); }
    void run(const QString& command) {
        type(command);
        enter();
    }
    // Runs a command that prints marker followed by the answer, and waits for it.
    bool run_marked(const QString& command, const QString& seen, std::chrono::milliseconds limit = 10s) {
        run(command);
        return wait_screen(seen, limit);
    }

    static SshdFixture* sshd_;
    testsupport::TempHome home_;
    std::shared_ptr<SshConnection> conn_;
    std::shared_ptr<SshShell> shell_;
    std::shared_ptr<OutputQueue> queue_ = std::make_shared<OutputQueue>();
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<QWidget> window_;
    FullTerminalView* view_ = nullptr;
    std::unique_ptr<FullTerminalAdapter> adapter_;
};

SshdFixture* FullTerminalSsh::sshd_ = nullptr;

TEST_F(FullTerminalSsh, VimWritesTheFileAndTheShellScreenComesBack) {
    const auto file = sshd_->user_dir() / "notes.txt";
    ASSERT_TRUE(run_marked("echo BEFORE$((40+2))", "BEFORE42"));
    run(QString::fromStdString("vim -u NONE -i NONE -n " + file.string()));
    ASSERT_TRUE(wait_until([&] { return snap().alt_screen; }, 15s)) << screen().toStdString();
    ASSERT_TRUE(wait_screen("~", 10s));
    EXPECT_FALSE(screen().contains("BEFORE42"));
    type("ihello from the full terminal");
    QTest::keyClick(view_, Qt::Key_Escape);
    type(":wq");
    enter();
    ASSERT_TRUE(wait_until([&] { return file_text(file) == "hello from the full terminal\n"; }, 10s))
        << file_text(file);
    // The main screen as it was before vim, with the shell going on below.
    ASSERT_TRUE(wait_until([&] { return !snap().alt_screen; }, 10s));
    EXPECT_TRUE(wait_screen("BEFORE42"));
    EXPECT_TRUE(run_marked("echo AFTER$((40+3))", "AFTER43"));
}

TEST_F(FullTerminalSsh, TopDrawsItsHeaderAndQuitsOnQ) {
    run("top -d 1");
    ASSERT_TRUE(wait_screen("load average", 15s)) << screen().toStdString();
    EXPECT_TRUE(wait_screen("Tasks:"));
    QTest::keyClick(view_, Qt::Key_Q);
    // top leaves its last screen; the prompt comes below it. (A line typed
    // before that would partly go to top, which reads ahead.)
    ASSERT_TRUE(wait_until([&] { return screen().trimmed().endsWith(QStringLiteral("READY$")); }, 10s))
        << screen().toStdString();
    EXPECT_TRUE(run_marked("echo TOPDONE$((1+1))", "TOPDONE2")) << screen().toStdString();
}

TEST_F(FullTerminalSsh, LessShowsColoursAndQReturns) {
    const auto file = sshd_->user_dir() / "coloured.txt";
    ASSERT_EQ(sshd_->run_as_user("printf 'plain first line\\n\\033[41m      \\033[0m REDBG here\\n"
                                 "\\033[32mgreen\\033[0m\\n' > '" +
                                 file.string() + "'"),
              0);
    run(QString::fromStdString("less -R " + file.string()));
    ASSERT_TRUE(wait_screen("REDBG here", 15s)) << screen().toStdString();
    ASSERT_TRUE(wait_until([&] { return snap().alt_screen; }));
    // The third of the six red cells before the word, on screen.
    const QStringList rows = screen().split(QLatin1Char('\n'));
    int row = -1, col = -1;
    for (int r = 0; r < rows.size(); ++r)
        if (int at = rows[r].indexOf(QStringLiteral("REDBG")); at >= 0) {
            row = r;
            col = at - 5;
        }
    ASSERT_GE(col, 0);
    wait_until([&] { return false; }, 100ms);  // the frame reaches the screen
    const QImage shot = view_->grab().toImage();
    const QColor c = shot.pixelColor(view_->cell_rect(row, col).center());
    EXPECT_GT(c.red(), 180) << c.name().toStdString();
    EXPECT_LT(c.green(), 60) << c.name().toStdString();
    EXPECT_LT(c.blue(), 60) << c.name().toStdString();
    // A cell without colour stays on the background.
    const QColor plain = shot.pixelColor(view_->cell_rect(row, view_->cols() - 1).center());
    EXPECT_LT(plain.red(), 40) << plain.name().toStdString();
    QTest::keyClick(view_, Qt::Key_Q);
    ASSERT_TRUE(wait_until([&] { return !snap().alt_screen; }, 10s));
    EXPECT_TRUE(run_marked("echo LESSDONE$((2+2))", "LESSDONE4"));
}

TEST_F(FullTerminalSsh, ResizeChangesTheServersColumns) {
    const int before = view_->cols();
    ASSERT_TRUE(run_marked("echo COLS=$(tput cols)", QStringLiteral("COLS=%1").arg(before)))
        << screen().toStdString();
    window_->resize(window_->width() + 200, window_->height() + 60);
    ASSERT_TRUE(wait_until([&] { return view_->cols() > before; }));
    const int after = view_->cols();
    EXPECT_TRUE(run_marked("echo COLS=$(tput cols) LINES=$(tput lines)",
                           QStringLiteral("COLS=%1 LINES=%2").arg(after).arg(view_->rows())))
        << screen().toStdString();
}

TEST_F(FullTerminalSsh, CtrlCStopsYes) {
    run("yes FLOODING");
    ASSERT_TRUE(wait_until([&] { return screen().count(QStringLiteral("FLOODING")) > 5; }, 10s));
    QTest::keyClick(view_, Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(run_marked("echo STOPPED$((6*7))", "STOPPED42", 15s)) << screen().toStdString();
    // Nothing floods any more: the last line stays the prompt.
    wait_until([&] { return false; }, 300ms);
    EXPECT_TRUE(screen().trimmed().endsWith(QStringLiteral("READY$"))) << screen().toStdString();
}

TEST_F(FullTerminalSsh, WideCharactersTakeTwoCells) {
    ASSERT_TRUE(run_marked("printf 'W\\344\\270\\255\\346\\226\\207|\\n'",
                           QString::fromUtf8("W\xe4\xb8\xad\xe6\x96\x87|")));
    const TerminalSnapshot& s = snap();
    bool found = false;
    for (const auto& line : s.lines) {
        const std::string text = line->text();
        if (text.rfind("W\xe4\xb8\xad", 0) != 0) continue;
        found = true;
        const auto& cells = line->cells;
        EXPECT_EQ(cells[0].ch, U'W');
        EXPECT_EQ(cells[1].ch, U'\u4e2d');
        EXPECT_EQ(cells[1].width, 2);
        EXPECT_EQ(cells[2].width, 0);
        EXPECT_EQ(cells[3].ch, U'\u6587');
        EXPECT_EQ(cells[5].ch, U'|');
    }
    EXPECT_TRUE(found) << screen().toStdString();
}

}  // namespace
