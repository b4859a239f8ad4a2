// Figures of the full terminal, against the test sshd on 127.0.0.1 and
// without a network: `seq 1 1000000` shown from a real shell (Return until
// the line after it is drawn) beside `ssh -tt host 'seq 1 1000000' >
// /dev/null` in the same run; 100 MB of printable random text shown; the
// emulator's own parse rate; scrollback memory for 1,000,000 lines; and,
// while one session floods, a second session's key echo, the longest UI
// stall and how soon Ctrl+C brings the prompt back. Prints figures; never fails.
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/output_queue.h"
#include "core/terminal_emulator.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/full_terminal_adapter.h"
#include "sessions/full_terminal_view.h"
#include "sessions/ssh/ssh_full_shell_reader.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

using Clock = std::chrono::steady_clock;

namespace {

// Fractional milliseconds on the steady clock, so a change of the system time cannot bend a
// figure.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Finds the line that starts with "VmRSS:" and skips those six characters; stol then passes over
// the blanks and stops at the unit. Gives -1 where the file or the line does not exist.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Handles pending events for at most ms. It returns early once none are left, so it is no sleep.
void pump(int ms = 1) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
}

// Keeps the UI thread turning while it waits, so drawing and timers go on. The predicate is tested
// before the limit, and one that is already true returns without handling an event. With a
// predicate that is never true it serves as a delay during which the UI stays alive.
bool wait_for(const std::function<bool()>& pred, double limit_ms) {
    const auto t = Clock::now();
    while (!pred()) {
        if (ms_since(t) > limit_ms) return false;
        pump();
    }
    return true;
}

// One window with a full terminal on a shell of its own.
struct Term {
    std::shared_ptr<SshConnection> conn;
    std::shared_ptr<SshShell> shell;
    std::shared_ptr<OutputQueue> queue = std::make_shared<OutputQueue>();
    // Shared with the reader, which gets its own reference and so can still look at the flag after
    // this object is gone.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<QWidget> window;
    // Owned by window through Qt's parent link, so it must not be deleted here.
    FullTerminalView* view = nullptr;
    std::unique_ptr<FullTerminalAdapter> adapter;

    // The order matters: the window is laid out and shown first, so that the view has its real
    // grid when the shell is opened with it, and the adapter exists before the reader, which needs
    // its feed.
    Term(const SshConnectOptions& o, int x) {
        // The callback turns down any host key it is asked about, so the server's key has to be in
        // known_hosts beforehand.
        conn = SshConnection::connect(o, [](const HostKeyInfo&) { return false; });
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new FullTerminalView(window.get());
        layout->addWidget(view);
        window->setGeometry(x, 0, 760, 420);
        window->show();
        // Lets the show and layout events through before cols() and rows() are read for the pty
        // size.
        pump(50);
        adapter = std::make_unique<FullTerminalAdapter>(view);
        shell = conn->open_shell(TerminalEmulator::TERM, view->cols(), view->rows());
        auto sh = shell;
        auto q = queue;
        // The sink captures copies of the shared pointers and not this, so a write still queued
        // keeps the queue and the shell it needs alive.
        adapter->set_sink([q, sh](std::string bytes) {
            q->write([sh, bytes = std::move(bytes)] {
                // An exception from the write, such as on a connection that has gone, ends here
                // and does not leave the queued job.
                try {
                    sh->write(bytes);
                } catch (...) {
                }
            });
        });
        ssh_full_shell_reader::start({shell, adapter->feed(), stop, nullptr, nullptr, nullptr});
        // A fixed prompt gives the Ctrl+C measurement in main a known text to look for, and
        // HISTFILE=/dev/null keeps the bench's commands out of the user's shell history.
        type("export PS1='READY$ ' HISTFILE=/dev/null");
        enter();
        wait_screen("READY$ ", 15000);
    }
    // Tells the reader to stop first. The adapter goes before the window because it works on the
    // view inside it, and the queue is shut down last, after the shell its jobs write to.
    ~Term() {
        stop->store(true);
        adapter.reset();
        window.reset();
        shell->close();
        queue->shutdown();
    }
    // Only what is visible counts, so a marker has to be the last thing a command prints or it
    // scrolls away.
    QString screen() const { return view->visible_text(); }
    bool wait_screen(const QString& s, double ms) const {
        return wait_for([&] { return screen().contains(s); }, ms);
    }
    void type(const QString& s) { QTest::keyClicks(view, s); }
    void enter() { QTest::keyClick(view, Qt::Key_Return); }
    // Runs command; the time until marker shows on the screen, in ms (-1: not seen).
    double shown(const QString& command, const QString& marker, double limit_ms) {
        // Typed before the clock starts: the figure runs from Return alone. The echo of this line
        // is on the screen too, so command must not contain marker literally.
        type(command);
        const auto t = Clock::now();
        enter();
        if (!wait_screen(marker, limit_ms)) return -1;
        return ms_since(t);
    }
};

// Baseline for the terminal's figures. It covers starting ssh and logging in as well, whereas
// shown() works in a shell that is already open. -F /dev/null leaves the user's ssh configuration
// out and BatchMode rules out prompts. The command is wrapped in single quotes and so must not
// contain any.
double openssh_tt(const testsupport::SshdFixture& sshd, const std::string& known_hosts, const std::string& command) {
    const std::string cmd = "ssh -tt -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                            known_hosts + " -o IdentitiesOnly=yes -i " + sshd.key_path().string() + " -p " +
                            std::to_string(sshd.port()) + " " + sshd.user() + "@127.0.0.1 '" + command +
                            "' > /dev/null 2>&1";
    const auto t = Clock::now();
    if (testsupport::run_command(cmd) != 0) return -1;
    return ms_since(t);
}

// Lines of 76 characters plus CR LF, 78 bytes each. A line is finished once begun, so the result
// can be up to 2 bytes longer than asked. The fixed seed yields the same text in every run.
std::string random_printable(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) {
        for (int i = 0; i < 76 && out.size() < bytes; ++i) out.push_back(alphabet[rng() % 64]);
        out += "\r\n";  // as a pty sends a line feed
    }
    return out;
}

// What a pty sends for seq 1 n: n = 3 gives "1\r\n2\r\n3\r\n", and n = 1000000 gives about 7.9 MB.
std::string seq_text(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) {
        out += std::to_string(i);
        out += "\r\n";
    }
    return out;
}

void emulator_alone() {
    std::printf("== The emulator alone (no network, no painting)\n");
    {
        const std::string text = random_printable(100u << 20, 1);
        TerminalEmulator t(80, 24);
        const auto start = Clock::now();
        // Fed in pieces of 64 KiB, as views into the text without copying. substr shortens the
        // last piece by itself.
        for (size_t at = 0; at < text.size(); at += 64 * 1024) t.feed(std::string_view(text).substr(at, 64 * 1024));
        (void)t.snapshot();
        const double ms = ms_since(start);
        // Bytes / 1000 / ms is decimal MB/s: 104,857,600 bytes in 500 ms come to about 209.7.
        std::printf("  100 MiB of printable random text (80x24): %.0f ms, %.1f MB/s\n", ms, text.size() / 1e3 / ms);
    }
    {
        const std::string text = seq_text(1000000);
        TerminalEmulator t(80, 24);
        const auto start = Clock::now();
        for (size_t at = 0; at < text.size(); at += 64 * 1024) t.feed(std::string_view(text).substr(at, 64 * 1024));
        std::printf("  seq 1 1000000 (%.1f MB): %.0f ms\n", text.size() / 1e6, ms_since(start));
    }
    for (int kind = 0; kind < 2; ++kind) {
        const long before = rss_kib();
        // Created outside the inner block so that it outlives the emulator and the text. Both are
        // gone when memory is read, and the growth then mostly shows the scrollback.
        auto sb = std::make_shared<TerminalScrollback>(1000000);
        {
            TerminalEmulator t(80, 24, sb);
            const std::string text = kind == 0 ? seq_text(1000000) : random_printable(1000000 * 77, 2);
            for (size_t at = 0; at < text.size(); at += 64 * 1024)
                t.feed(std::string_view(text).substr(at, 64 * 1024));
        }
        std::printf("  scrollback of 1,000,000 lines (%s): %zu lines kept, %.1f MB held, RSS +%.1f MB\n",
                    kind == 0 ? "seq 1 1000000" : "76 random characters each", sb->size(),
                    sb->memory_bytes() / 1e6, (rss_kib() - before) / 1024.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Run before the server is started, so nothing of it competes for the processor.
    emulator_alone();

    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    const auto known_hosts = home.path() / ".ssh" / "known_hosts";
    sshd.trust_host_key(known_hosts);
    SshConnectOptions o;
    o.host = sshd.host();
    o.port = sshd.port();
    o.user = sshd.user();
    o.password = sshd.password();
    o.known_hosts = known_hosts;

    std::printf("== Through a real shell on the test sshd (760x420 view)\n");
    {
        Term a(o, 0);
        // ssh is timed before and after the terminal's own run, so that a drift in the machine's
        // load shows up as a gap between its two figures.
        const double ssh_seq = openssh_tt(sshd, known_hosts.string(), "seq 1 1000000");
        // The screen shows END$((6*7)) as typed; only the shell's output reads END42, so the
        // marker cannot match the echo.
        const double ours = a.shown("seq 1 1000000; echo END$((6*7))", "END42", 120000);
        const double ssh_seq2 = openssh_tt(sshd, known_hosts.string(), "seq 1 1000000");
        std::printf("  seq 1 1000000, Return until the next line shows: %.0f ms (frames %llu)\n", ours,
                    static_cast<unsigned long long>(a.adapter->frames_shown()));
        std::printf("  ssh -tt host 'seq 1 1000000' > /dev/null: %.0f ms and %.0f ms\n", ssh_seq, ssh_seq2);
        const uint64_t parsed0 = a.adapter->parsed_bytes();
        const double random_ms =
            a.shown("base64 /dev/urandom | head -c 100000000; echo; echo END$((7*7))", "END49", 300000);
        // The counter runs for the adapter's whole life, so the part before the command is taken
        // off. Expect a little over 100 MB: the pty adds a CR to each of about 1.3 million lines.
        const uint64_t parsed = a.adapter->parsed_bytes() - parsed0;
        const double ssh_random =
            openssh_tt(sshd, known_hosts.string(), "base64 /dev/urandom | head -c 100000000");
        // 100 MB over ms / 1000 seconds: 2000 ms gives 50 MB/s. A run that timed out has -1 ms and
        // prints a rate of 0.
        std::printf("  100 MB of base64 random text shown: %.0f ms, %.1f MB/s (%.1f MB parsed)\n", random_ms,
                    random_ms > 0 ? 100e3 / random_ms : 0.0, parsed / 1e6);
        std::printf("  ssh -tt host 'base64 /dev/urandom | head -c 100000000' > /dev/null: %.0f ms, %.1f MB/s\n",
                    ssh_random, ssh_random > 0 ? 100e3 / ssh_random : 0.0);
    }

    std::printf("== One session floods, a second one types\n");
    {
        Term flood(o, 0);
        Term quiet(o, 780);
        // The longest gap between UI timer ticks meant to come every 5 ms.
        double worst_gap = 0;
        auto last = Clock::now();
        QTimer tick;
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            // The gap includes the timer's own interval, so a smooth UI reads about 5 ms, not 0.
            worst_gap = std::max(worst_gap, ms_since(last));
            last = Clock::now();
        });
        flood.type("base64 /dev/urandom");
        flood.enter();
        // Lets the flood get going before anything is measured; resetting last afterwards keeps
        // this half second out of the worst gap.
        wait_for([] { return false; }, 500);
        last = Clock::now();
        tick.start();
        std::vector<double> echo;
        for (int i = 0; i < 60; ++i) {
            // Counted rather than searched for, since earlier keys stay on the prompt line and the
            // export command typed at the start already holds an x.
            const int before = quiet.screen().count(QLatin1Char('x'));
            const auto t = Clock::now();
            QTest::keyClick(quiet.view, Qt::Key_X);
            // A key not echoed within 5 s ends the loop, and the figures then cover the keys
            // before it.
            if (!wait_for([&] { return quiet.screen().count(QLatin1Char('x')) > before; }, 5000)) break;
            echo.push_back(ms_since(t));
            wait_for([] { return false; }, 10);
        }
        tick.stop();
        std::sort(echo.begin(), echo.end());
        // With all 60 keys p50 is the sample at index 30, and p99 the one at 60 * 99 / 100 = 59,
        // which is also the maximum.
        if (!echo.empty())
            std::printf("  key echo of the second session: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu keys)\n",
                        echo[echo.size() / 2], echo[std::min(echo.size() - 1, echo.size() * 99 / 100)], echo.back(),
                        echo.size());
        std::printf("  longest UI stall meanwhile: %.1f ms; flood parsed %.1f MB\n", worst_gap,
                    flood.adapter->parsed_bytes() / 1e6);
        const auto t = Clock::now();
        QTest::keyClick(flood.view, Qt::Key_C, Qt::ControlModifier);
        // trimmed() drops the blank after the prompt and any empty rows below, so the text ends in
        // READY$ once the shell waits for input again.
        const bool back =
            wait_for([&] { return flood.screen().trimmed().endsWith(QStringLiteral("READY$")); }, 10000);
        std::printf("  Ctrl+C in the flood until the prompt shows: %s%.0f ms\n", back ? "" : "not seen after ",
                    ms_since(t));
    }
    std::fflush(stdout);
    // _Exit runs no destructor: the test server is stopped first.
    sshd.stop();
    std::_Exit(0);
}
