// Time from process start to the main window shown, and to the end of the
// start-up sequence (widgets built, first layout, bindings, timers; it runs
// 100 ms after the constructor by design). Each run is a fresh process with a
// fresh HOME, started the way the program starts.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/main_app_window.h"
#include "common/availability.h"
#include "storage/crypto_manager.h"

// Run without "--child", the program is the parent: for each run it makes an empty home, reads the
// clock, spawns its own executable with that reading and collects the child's output through a
// pipe. The child builds the real application, watches the window's events, prints four times
// relative to the parent's reading and ends. The parent takes the last line of that output, keeps
// the runs that gave four figures and prints their medians.
extern char** environ;

namespace {

double now_ms() {
    // The monotonic clock is shared by the whole machine, so a reading from the parent can be
    // subtracted in the child.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class ShowWatch : public QObject {
  public:
    double shown_at = 0;
    double painted_at = 0;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        // Zero means "not seen yet", so later shows and repaints leave the first time in place.
        if (e->type() == QEvent::Show && shown_at == 0) shown_at = now_ms();
        if (e->type() == QEvent::Paint && painted_at == 0) painted_at = now_ms();
        // False lets the event go on to the window, which must behave as if nobody watched.
        return false;
    }
};

// The program's own start, timed against the parent's clock reading.
int child(double t0) {
    int argc = 1;
    char name[] = "tovarin";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    detect_availability();
    CRYPTOGRAPHY_AVAILABLE = CRYPTOGRAPHY_AVAILABLE && probe_cryptography();
    const double qt_ready = now_ms();
    auto* window = new MainAppWindow();
    ShowWatch watch;
    window->installEventFilter(&watch);
    window->hide();
    window->showMaximized();
    QTimer poll;
    double started_at = 0;
    // Reported from inside the loop: quitting would close the window, and
    // closing ends the program at once.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Both the finished sequence and a first paint are needed, whichever comes last, or a
        // figure would still be zero.
        if (!window->started() || watch.painted_at == 0) return;
        started_at = now_ms();
        std::printf("%.2f %.2f %.2f %.2f\n", qt_ready - t0, watch.shown_at - t0,
                    watch.painted_at - t0, started_at - t0);
        // _Exit does not flush stdio, and a pipe is buffered in full, so without this the line
        // would be lost.
        std::fflush(stdout);
        std::_Exit(0);
    });
    poll.start(1);
    return app.exec();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With 7 values this is index 3, the middle one; with 4 it is index 2, the upper of the two.
    // The list must not be empty.
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return child(std::atof(argv[2]));
    // Text that is no number gives 0 from atoi and so one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<double> qt, shown, painted, started;
    for (int i = 0; i < runs; ++i) {
        char tmpl[] = "/tmp/tovarin-bench-home-XXXXXX";
        const std::string home = mkdtemp(tmpl);
        setenv("HOME", home.c_str(), 1);
        int fds[2];
        if (pipe(fds) != 0) return 1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        char t0_text[64];
        const double t0 = now_ms();
        std::snprintf(t0_text, sizeof t0_text, "%.3f", t0);
        char flag[] = "--child";
        char* args[] = {argv[0], flag, t0_text, nullptr};
        pid_t pid = 0;
        // /proc/self/exe finds this binary whatever argv[0] or the working directory is; environ
        // carries the new HOME.
        if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, args, environ) != 0) return 1;
        // While the parent holds a write end, the read loop below would never see the end of the
        // pipe.
        close(fds[1]);
        std::string out;
        char buf[256];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        close(fds[0]);
        int status = 0;
        // Waiting comes after reading, since a child blocked on a full pipe would never exit.
        waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&fa);
        std::filesystem::remove_all(home);
        double a = 0, b = 0, p = 0, c = 0;
        // Lines from the stores (missing sound file and the like) come first.
        const auto last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
        // The search skips the final newline: "note\n1 2 3 4\n" gives "1 2 3 4\n".
        const std::string line = last == std::string::npos ? out : out.substr(last + 1);
        if (std::sscanf(line.c_str(), "%lf %lf %lf %lf", &a, &b, &p, &c) != 4) {
            std::printf("run %d: no figures (%s)\n", i, out.c_str());
            continue;
        }
        qt.push_back(a);
        shown.push_back(b);
        painted.push_back(p);
        started.push_back(c);
        std::printf(
            "run %d: Qt ready %.1f ms, window shown %.1f ms, first paint %.1f ms, "
            "start-up done %.1f ms\n",
            i, a, b, p, c);
    }
    if (shown.empty()) return 0;
    std::printf(
        "platform %s, %d runs, medians: Qt ready %.1f ms, window shown %.1f ms, first paint %.1f "
        "ms, start-up sequence done %.1f ms (it runs 100 ms after the constructor by design)\n",
        std::getenv("QT_QPA_PLATFORM"), static_cast<int>(shown.size()), median(qt), median(shown),
        median(painted), median(started));
    return 0;
}
