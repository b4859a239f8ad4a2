// 100 connections at once through one local forward of an SSH session in the
// shown main window (offscreen), with the session's "Tunnels" window open and
// refreshing its counters every second: the longest UI-thread stall (a 5 ms
// heartbeat), the longest refresh of the window, and the memory above idle;
// then the same 100 connections through the forwarding engine alone, side
// by side. Runs against the test sshd on 127.0.0.1; prints figures and never fails.
//   bench_ssh_tunnels_ui [MiB per connection (16)] [connections (100)]
// TOVARIN_TRACE_STALLS=1 prints where the UI thread was during stalls over 30 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main_app_window.h"
#include "app/session_registry.h"
#include "common/allocator.h"
#include "common/message_box.h"
#include "protocols/ssh/ssh_connection.h"
#include "protocols/ssh/ssh_tunnels.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/ssh/ssh_tunnels_part.h"
#include "sessions/ssh/ssh_tunnels_window.h"
#include "bench_tcp.h"
#include "stall_sampler.h"
#include "support/event_loop.h"
#include "support/process.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace {

using bench_tcp::drain;
using bench_tcp::rss_kib;
using bench_tcp::Source;

double ms_since(const std::chrono::steady_clock::time_point& t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct Round {
    bool complete = false;
    double seconds = 0;
    double mb = 0;
    double above_idle_mib = 0;
    double idle_mib = 0;
    int peak_open = 0;
    double worst_gap_ms = -1;      // UI heartbeat (UI round only)
    double worst_refresh_ms = -1;  // the window's refresh (UI round only)
    double worst_states_ms = 0;
};

// Runs `clients` drains of port at once; samples RSS and states() meanwhile.
// With a UI, the event loop runs on this thread while the clients run.
Round run_clients(int port, int clients, size_t each, const std::function<std::vector<TunnelState>()>& states,
                  bool with_ui, SshTunnelsWindow* window) {
    Round r;
    const long idle = rss_kib();
    r.idle_mib = idle / 1024.0;
    std::atomic<long> peak{idle};
    std::atomic<bool> done{false};
    std::atomic<size_t> moved{0};
    std::atomic<int> peak_open{0};
    std::atomic<long long> worst_states_us{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), rss_kib());
            if (!with_ui) {
                const auto t = std::chrono::steady_clock::now();
                const auto st = states();
                worst_states_us = std::max<long long>(worst_states_us, static_cast<long long>(ms_since(t) * 1000));
                for (auto& s : st) peak_open = std::max(peak_open.load(), s.open_connections);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            moved += drain(port);
            ++finished;
        });
    if (with_ui) {
        std::unique_ptr<StallSampler> trace;
        if (const char* t = std::getenv("TOVARIN_TRACE_STALLS"); t && *t == '1')
            trace = std::make_unique<StallSampler>(30);
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        double worst = 0, worst_refresh = 0, worst_states = 0;
        int open = 0;
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        int ticks = 0;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            worst = std::max(worst, (now - last) / 1e6);
            last = now;
            if (trace) trace->beat();
            // Every 50th beat: one refresh of the window and one states() read,
            // timed (the window's own timer refreshes it every second besides).
            if (++ticks % 50 == 0) {
                const auto t = std::chrono::steady_clock::now();
                const auto st = states();
                worst_states = std::max(worst_states, ms_since(t));
                for (auto& s : st) open = std::max(open, s.open_connections);
                const auto t2 = std::chrono::steady_clock::now();
                if (window) window->refresh();
                worst_refresh = std::max(worst_refresh, ms_since(t2));
                last = clock.nsecsElapsed();  // the timed calls are counted apart
            }
            if (finished.load() == clients) loop.quit();
        });
        tick.start(5);
        loop.exec();
        r.worst_gap_ms = worst;
        r.worst_refresh_ms = worst_refresh;
        r.worst_states_ms = worst_states;
        r.peak_open = open;
        if (trace && worst > 30) trace->print();
    }
    for (auto& t : threads) t.join();
    r.seconds = ms_since(start) / 1000;
    done = true;
    sampler.join();
    if (!with_ui) {
        r.worst_states_ms = worst_states_us / 1000.0;
        r.peak_open = peak_open;
    }
    r.mb = moved / 1e6;
    r.complete = moved == static_cast<size_t>(clients) * each;
    r.above_idle_mib = (peak - idle) / 1024.0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    tune_allocator();  // as the application's main() does
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    QApplication qapp(argc, argv);
    const size_t mib = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 16;
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    const size_t each = mib << 20;
    try {
        testsupport::TempHome home;
        testsupport::SshdFixture sshd;
        sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
        dialogs::set_test_mode(true);
        MainAppWindow::set_exit_process_on_close(false);
        Source source(each);

        // The session, opened as the window opens any, with one saved forward.
        const int port = testsupport::free_port();
        ConnectionDetails d = testsupport::key_login_record(sshd, "tunnels-bench");
        set_detail_tunnels(d, {StoredTunnel{"local", "127.0.0.1", port, "127.0.0.1", source.port()}});
        auto* app = new MainAppWindow();
        app->resize(1400, 900);
        app->show();
        app->run_app();
        app->add_session(d);
        std::shared_ptr<SSHSession> s;
        const bool up = testsupport::wait_until(
            [&] {
                s = std::dynamic_pointer_cast<SSHSession>(app->registry().session(0));
                return s && s->is_connected() && s->shell_channel() && s->sftp_channel() &&
                       testsupport::wait_for_port(port, std::chrono::milliseconds(1));
            },
            std::chrono::milliseconds(30000));
        if (!up) {
            std::printf("bench_ssh_tunnels_ui: the session or its forward did not come up\n");
            std::fflush(stdout);
            std::_Exit(0);
        }
        s->tunnels().open_window();
        SshTunnelsWindow* window = s->tunnels().window();
        // One connection first, so idle counts the engine's first buffers too; then quiet.
        drain(port);
        testsupport::pump_for(std::chrono::milliseconds(1500));

        const auto states = [&] { return s->tunnels().states(); };
        const Round ui = run_clients(port, clients, each, states, true, window);
        testsupport::pump_for(std::chrono::milliseconds(500));

        // The same through the engine alone, on a connection of its own.
        auto o = testsupport::key_options(sshd);
        o.allow_host_key_prompt = false;
        auto conn = SshConnection::connect(o);
        SshTunnels engine;
        engine.attach(conn);
        TunnelPlan plan;
        plan.target_host = "127.0.0.1";
        plan.target_port = source.port();
        const int id = engine.add(plan);
        int engine_port = 0;
        for (auto& st : engine.states())
            if (st.id == id) engine_port = st.bound_port;
        drain(engine_port);
        const Round alone = run_clients(engine_port, clients, each, [&] { return engine.states(); },
                                        false, nullptr);
        engine.close();

        std::printf("%d connections at once through one local forward, %zu MiB each\n", clients, mib);
        std::printf("                                 main window + Tunnels   engine alone\n");
        std::printf("  all bytes arrived              %-22s  %s\n", ui.complete ? "yes" : "NO",
                    alone.complete ? "yes" : "NO");
        std::printf("  throughput (MB/s)              %-22.1f  %.1f\n", ui.mb / ui.seconds,
                    alone.mb / alone.seconds);
        std::printf("  peak open connections          %-22d  %d\n", ui.peak_open, alone.peak_open);
        std::printf("  memory above idle (RSS, MiB)   %-22.1f  %.1f   (target < 64)\n",
                    ui.above_idle_mib, alone.above_idle_mib);
        std::printf("  idle RSS (MiB)                 %-22.1f  %.1f\n", ui.idle_mib, alone.idle_mib);
        std::printf("  longest states() call (ms)     %-22.2f  %.2f\n", ui.worst_states_ms,
                    alone.worst_states_ms);
        std::printf("  longest UI stall (ms)          %-22.1f  -      (target <= 50)\n",
                    ui.worst_gap_ms);
        std::printf("  longest window refresh (ms)    %-22.2f  -\n", ui.worst_refresh_ms);
        std::fflush(stdout);
        std::_Exit(0);  // as the application ends: connections end with the process
    } catch (const std::exception& e) {
        std::printf("bench_ssh_tunnels_ui: %s\n", e.what());
        return 1;
    }
}
