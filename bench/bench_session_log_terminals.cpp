// Session logs through the sessions themselves: 200 line-terminal sessions
// (the Telnet terminal, built and set up as the registry does, over a
// transport that hands over 5 coloured lines every 0.1 s: 50 lines/s each)
// with logs off, then on. Figures: the process's CPU in each run, the part
// logging adds (in % of one core), the writer thread's own CPU, and what
// reached the files. Prints figures; never fails.
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "sessions/line_terminal_session.h"
#include "storage/session_log_writer.h"
#include "storage/settings_manager.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int SESSIONS = 200;
constexpr int LINES_PER_READ = 5;
constexpr auto RUN = 10s;

// The UI thread's loop, as the program runs it (waiting when idle), for span.
void pump_for(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

double process_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A peer that sends LINES_PER_READ lines each time the read loop looks
// (every 0.1 s, the Telnet terminal's pause).
class StreamingTransport : public LineTransport {
  public:
    explicit StreamingTransport(int session) : session_(session) {}
    Chunk read_waiting() override {
        Chunk c;
        for (int i = 0; i < LINES_PER_READ; ++i) {
            char text[96];
            std::snprintf(
                text, sizeof text,
                "\x1b[1;32msession %03d line %08ld ..............................\x1b[0m\r\n",
                session_, ++line_);
            c.bytes += text;
        }
        return c;
    }
    void write(std::string_view) override {}
    bool is_open() const override { return true; }
    void close() override {}

  private:
    int session_;
    long line_ = 0;
};

class StreamingSession : public LineTerminalSession {
  public:
    StreamingSession(SessionContext c, int n)
        : LineTerminalSession(TELNET_TRAITS, std::move(c)), n_(n) {}
    ConnectResult connect() override {
        return connect_with([this] { return std::make_shared<StreamingTransport>(n_); });
    }

  private:
    int n_;
};

struct Run {
    double cpu = 0;
    double writer_cpu = 0;  // the session-logs thread's part
    double seconds = 0;
};

Run run(SettingsManager& settings, bool logs, const fs::path& folder) {
    Settings s = settings.load_settings();
    SessionLogSettings l;
    l.enabled = logs;
    l.folder = folder.string();
    set_settings_session_logs(s, l);
    settings.save_settings(s);

    std::vector<std::unique_ptr<QWidget>> frames;
    std::vector<std::shared_ptr<StreamingSession>> sessions;
    SessionServices services;
    services.settings = &settings;
    for (int i = 0; i < SESSIONS; ++i) {
        frames.push_back(std::make_unique<QWidget>());
        frames.back()->resize(600, 400);
        ConnectionDetails d{{"protocol", "Telnet"},
                            {"label", "bench-" + std::to_string(i)},
                            {"host", "127.0.0.1"},
                            {"port", 23}};
        auto session = std::make_shared<StreamingSession>(
            SessionContext{frames.back().get(), d, i, nullptr, services}, i);
        session->connect();
        session->build_ui();
        session->finish_setup();
        sessions.push_back(std::move(session));
    }
    pump_for(2s);  // every loop and file under way
    const double cpu0 = process_cpu();
    const double writer0 = SessionLogWriter::shared().cpu_seconds();
    const auto t0 = Clock::now();
    pump_for(RUN);
    Run r{process_cpu() - cpu0, SessionLogWriter::shared().cpu_seconds() - writer0,
          seconds_since(t0)};
    for (auto& session : sessions) session->on_closing();
    pump_for(500ms);
    sessions.clear();
    frames.clear();
    pump_for(300ms);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    testsupport::TempHome home;
    SettingsManager settings;
    const fs::path folder = home.path() / "logs";

    const Run off = run(settings, false, folder);
    const Run on = run(settings, true, folder);

    uintmax_t bytes = 0;
    size_t files = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        bytes += e.file_size();
        ++files;
    }
    std::printf("%d line-terminal sessions, %d lines/s each, %.0f s per run\n", SESSIONS,
                LINES_PER_READ * 10, off.seconds);
    std::printf("logs off: process CPU %.1f %% of a core\n", off.cpu / off.seconds * 100);
    std::printf("logs on:  process CPU %.1f %% of a core\n", on.cpu / on.seconds * 100);
    std::printf("logging adds %.2f %% of a core (writer thread %.2f %%)\n",
                (on.cpu / on.seconds - off.cpu / off.seconds) * 100,
                on.writer_cpu / on.seconds * 100);
    std::printf("files: %zu, %.1f MB written\n", files, static_cast<double>(bytes) / 1e6);
    return 0;
}
