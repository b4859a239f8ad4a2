// Figures of many live SSH sessions in one process: memory with shells and
// statistics running, and the longest stall of the UI thread while every
// session streams output. Runs against the test sshd on 127.0.0.1; prints
// figures and never fails.
#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_app_window.h"
#include "common/allocator.h"
#include "common/message_box.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_session.h"
#include "storage/settings_manager.h"
#include "support/event_loop.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
// The same figures can be taken on a tree from before the terminal view.
#if __has_include("sessions/terminal_view.h")
#include "sessions/terminal_view.h"
// Switches shown_bytes() to the view's own byte counter; without it the document of the plain-text
// widget is counted.
#define HAS_TERMINAL_VIEW 1
#else
#include <QPlainTextEdit>
#endif

namespace {

// A reading means little alone: main() takes one before and one after the busy run and reports the
// difference.
long long shown_bytes(SSHSession& s) {
#ifdef HAS_TERMINAL_VIEW
    return static_cast<long long>(s.terminal().view()->buffer().appended_bytes());
#else
    // Counts the characters the document holds at this moment, not bytes, so figures from the two
    // branches have different units.
    return s.terminal().view()->document()->characterCount();
#endif
}

// The line reads like "VmRSS:   123456 kB". substr(6) drops the label, and stol skips the blanks
// and stops at the unit, giving 123456 KiB. Callers divide by 1024 for MiB. -1 means no such line
// was found.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Same parsing as rss_kib(), with an eight-character label: "Threads:" followed by a tab and 27
// gives 27.
int thread_count() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Longest gap between ticks of a 5 ms UI timer over ms, beyond its period.
struct StallMeter {
    // Holds the whole gap, period included, so an undisturbed 5 ms timer shows about 5 here, not
    // 0.
    double worst_ms = 0;
    std::vector<double> gaps;
    // Runs a nested event loop on the calling thread, so the sessions' queued work is handled
    // between ticks, and whatever holds the thread shows up as a late tick. Results pile up in
    // gaps, so each measurement takes a fresh StallMeter.
    void run(int ms) {
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        QTimer tick;
        // Qt's default coarse timers may drift by about 5 % of the interval, which would blur the
        // gaps being measured.
        tick.setTimerType(Qt::PreciseTimer);
        // The lambda holds references to clock and last. tick is declared after both and is
        // destroyed first, taking the connection with it.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            const double gap = (now - last) / 1e6;
            last = now;
            gaps.push_back(gap);
            worst_ms = std::max(worst_ms, gap);
        });
        tick.start(5);
        QEventLoop loop;
        // quit() is delivered by the same loop, so a stall at the deadline makes the run last
        // longer than ms.
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // p runs from 0 to 1 and the index is rounded down: 600 gaps at 0.99 give 0.99 * 599 = 593.01,
    // so element 593 of the sorted copy. An empty run gives 0.
    double percentile(double p) {
        if (gaps.empty()) return 0;
        std::vector<double> g = gaps;
        std::sort(g.begin(), g.end());
        return g[static_cast<size_t>(p * (g.size() - 1))];
    }
};

}  // namespace

int main(int argc, char** argv) {
    tune_allocator();  // as the application's main() does
    // Qt picks its platform plugin while QApplication is constructed, so this has to come first. A
    // value already in the environment wins.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    QApplication qapp(argc, argv);
    // Read after QApplication has taken its own options out of argv. atoi gives 0 for text that is
    // no number, which becomes one session here and no streaming on the next line.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int stream_s = argc > 2 ? std::max(0, std::atoi(argv[2])) : 15;
    // "full": every session's scrollback is filled to its limit first.
    const bool full = argc > 3 && std::string(argv[3]) == "full";

    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    dialogs::set_test_mode(true);
    MainAppWindow app;
    testsupport::pump_for(std::chrono::milliseconds(300));

    QWidget grid;
    grid.resize(1600, 1000);
    auto* layout = new QGridLayout(&grid);
    grid.show();
    testsupport::pump_for(std::chrono::milliseconds(100));
    // Taken after the window and the grid are up and their events handled, so the per-session
    // figure leaves them out.
    const long rss_start = rss_kib();
    const int threads_start = thread_count();

    std::vector<std::shared_ptr<SSHSession>> sessions;
    QElapsedTimer connect_clock;
    connect_clock.start();
    for (int i = 0; i < count; ++i) {
        auto* frame = new QWidget(&grid);
        // Five frames to a row: session 7 goes to row 1, column 2.
        layout->addWidget(frame, i / 5, i % 5);
        const ConnectionDetails d = testsupport::key_login_record(sshd, "bench-" + std::to_string(i));
        auto s = std::make_shared<SSHSession>(app.session_context(i, frame, d));
        std::atomic<bool> done{false};
        ConnectResult r;
        // connect() gets a thread of its own while the UI thread waits below, so sessions connect
        // one after another. r is written before done is set, so whoever sees done true also sees
        // the complete result.
        std::thread([&] {
            r = s->connect();
            done = true;
        }).detach();
        testsupport::wait_until([&] { return done.load(); }, std::chrono::milliseconds(30000));
        // A failed session is left out of the list and its frame stays empty. Later figures
        // therefore use sessions.size(), not count.
        if (!r.ok) {
            std::cout << "session " << i << " failed: " << r.error << std::endl;
            continue;
        }
        // Widgets may be touched on the UI thread alone, so both steps run here and not in the
        // connecting thread.
        s->build_ui(true);
        s->finish_setup();
        sessions.push_back(s);
    }
    // Running out of time does not end the bench: ready only adds a note to the report, and later
    // steps check the shell channel for null.
    const bool ready = testsupport::wait_until(
        [&] {
            for (auto& s : sessions)
                if (!s->shell_channel() || !s->sftp_channel()) return false;
            return true;
        },
        std::chrono::milliseconds(60000));
    const double connect_s = connect_clock.elapsed() / 1000.0;
    testsupport::pump_for(
        std::chrono::milliseconds(7000));  // statistics run at 1 s, 2 s and then every 5 s
    const long rss_live = rss_kib();
    const int threads_live = thread_count();

    std::cout << "live SSH sessions: " << sessions.size() << " of " << count
              << (ready ? "" : " (set-up incomplete)") << ", connected and set up in " << connect_s
              << " s" << std::endl;
    std::cout << "RSS before sessions: " << rss_start / 1024.0 << " MiB, threads " << threads_start
              << std::endl;
    // The divisor is at least 1, so a run in which no session connected still prints. With 20
    // sessions, growth from 100000 to 300000 KiB comes to about 9.8 MiB each.
    std::cout << "RSS with " << sessions.size()
              << " live sessions (shells, statistics): " << rss_live / 1024.0 << " MiB, threads "
              << threads_live << ", per session "
              << (rss_live - rss_start) / 1024.0 / std::max<size_t>(1, sessions.size()) << " MiB"
              << std::endl;
    // Stops at the first label that is missing or still shows the placeholder, so the note appears
    // at most once.
    for (auto& s : sessions) {
        if (s->statistics().cpu_label() &&
            s->statistics().cpu_label()->text() != QStringLiteral("CPU: -- %"))
            continue;
        std::cout << "note: a CPU label still reads '--' (statistics not refreshed yet)"
                  << std::endl;
        break;
    }

    if (full) {
        // 20000 log-like lines of 80 columns in every session, in chunks as a
        // shell sends them.
        uint64_t x = 88172645463325252ull;
        // Xorshift generator: a zero state would stay zero, hence the non-zero seed. The seed is
        // fixed, so every run fills the sessions with the same text.
        const auto next = [&] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        static const char* const words[] = {"sshd",  "session", "opened",  "closed", "for",  "user",
                                            "root",  "from",    "port",    "kernel", "eth0", "link",
                                            "GET",   "POST",    "/api/v1", "status", "200",  "404",
                                            "error", "warn",    "info",    "cache",  "took", "ms",
                                            "bytes", "queue",   "worker",  "timeout"};
        for (auto& s : sessions)
            for (int n = 0; n < 20000 / 50; ++n) {
                // 400 chunks of 50 lines make the 20000. Each line is 80 characters and a line
                // feed, so a chunk has 4050 characters.
                QString chunk;
                for (int k = 0; k < 50; ++k) {
                    QString l = QStringLiteral("2026-12-21 02:%1:%2 host%3 ")
                                    .arg(next() % 60, 2, 10, QLatin1Char('0'))
                                    .arg(next() % 60, 2, 10, QLatin1Char('0'))
                                    .arg(next() % 16);
                    while (l.size() < 80) {
                        const uint64_t r = next();
                        l += (r % 4 == 0
                                  ? QString::number(r % 100000)
                                  : QLatin1String(words[r % (sizeof words / sizeof *words)])) +
                             QLatin1Char(' ');
                    }
                    // The last word may run past column 80; cutting it keeps every line at the
                    // same width.
                    l.truncate(80);
                    chunk += l + QLatin1Char('\n');
                }
                // Goes straight to the terminal, past the shell channel, so the fill does not
                // depend on the server.
                s->terminal()._append_to_terminal(chunk);
            }
        testsupport::pump_for(std::chrono::milliseconds(1000));
        std::cout << "RSS with " << sessions.size()
                  << " live sessions, each with a full scrollback (20000 lines): "
                  << rss_kib() / 1024.0 << " MiB" << std::endl;
    }
    // With no streaming time the memory figures are all that is wanted. It also keeps zero away
    // from the divisions by stream_s below.
    if (stream_s == 0) {
        std::cout.flush();
        std::_Exit(0);
    }

    // Idle UI: the baseline stall.
    StallMeter idle;
    idle.run(3000);
    std::cout << "UI stall, sessions quiet: worst " << idle.worst_ms << " ms, p99 "
              << idle.percentile(0.99) << " ms (5 ms timer)" << std::endl;

    // Every shell streams as fast as it can; the reader takes 4096 bytes per 0.1 s.
    for (auto& s : sessions)
        if (s->shell_channel())
            s->shell_channel()->write_line(
                "i=0; while :; do i=$((i+1)); echo \"line $i of a steady stream of shell output, "
                "long enough to wrap in a narrow pane\"; done");
    // Lets the streams get going, so their start is in neither the byte counts nor the stalls.
    testsupport::pump_for(std::chrono::milliseconds(1000));
    // Matched to sessions by index, so the list must not change until the differences are summed.
    std::vector<long long> chars_before;
    for (auto& s : sessions) chars_before.push_back(shown_bytes(*s));
    StallMeter busy;
    busy.run(stream_s * 1000);
    long long shown = 0;
    for (size_t i = 0; i < sessions.size(); ++i)
        shown += shown_bytes(*sessions[i]) - chars_before[i];
    // The rates are whole-number divisions, so fractions of a character per second are dropped.
    std::cout << "UI stall, " << sessions.size() << " sessions streaming for " << stream_s
              << " s: worst " << busy.worst_ms << " ms, p99 " << busy.percentile(0.99)
              << " ms, median " << busy.percentile(0.5) << " ms; characters shown "
              << shown / stream_s << " per s in total ("
              << shown / stream_s / std::max<size_t>(1, sessions.size()) << " per session)"
              << std::endl;
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    // Takes the whole line, so the kernel's task counts and last process id are printed after the
    // three averages.
    std::getline(loadavg, load);
    std::cout << "machine load (1, 5, 15 min): " << load << " on "
              << std::thread::hardware_concurrency() << " threads" << std::endl;
    std::cout << "RSS after streaming: " << rss_kib() / 1024.0 << " MiB" << std::endl;

    // The loops run until interrupted, so they are stopped and given time to end before the
    // sessions close.
    for (auto& s : sessions)
        if (s->shell_channel()) s->shell_channel()->send_interrupt();
    testsupport::pump_for(std::chrono::milliseconds(500));
    for (auto& s : sessions) s->on_closing();
    testsupport::pump_for(std::chrono::milliseconds(500));
    // _Exit() writes out no buffers, so both output streams are flushed by hand.
    std::cout.flush();
    std::fflush(stdout);
    // Workers are detached: end at once, as the application does.
    std::_Exit(0);
}
