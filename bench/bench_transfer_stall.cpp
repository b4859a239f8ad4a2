// The longest stall of the UI thread while a large file goes up or down
// beside four SSH sessions whose shells stream output, in one process with
// the real main window and its loading overlay. The transfer runs through
// the session's own transfer part, progress reports and all. Runs against
// the test sshd on 127.0.0.1; prints figures and never fails.
//   bench_transfer_stall [MiB (256)] [quiet seconds (5)]
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_app_window.h"
#include "common/allocator.h"
#include "common/message_box.h"
#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/ssh_file_transfers.h"
#include "sessions/ssh/ssh_remote_browser.h"
#include "sessions/ssh/ssh_session.h"
#include "sessions/terminal_view.h"
#include "support/event_loop.h"
#include "support/ssh_login.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// What the UI thread did within one long gap: on the CPU (its own work) or
// off it (waiting on a lock or the disk, or not scheduled).
struct ThreadUsage {
    // What is left of a gap after subtracting this was spent off the CPU.
    double cpu_ms = 0;
    long voluntary = 0;    // gave up the CPU: waited on something
    long involuntary = 0;  // taken off the CPU by the scheduler
    // Faults that needed a read from disk, a sign that memory had been paged out or not yet
    // loaded.
    long major_faults = 0;
    // Both calls report on the calling thread, so this must run on the UI thread to describe it.
    // The figures are totals since the thread began; a single gap is the difference between two
    // readings.
    static ThreadUsage now() {
        ThreadUsage u;
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        // Seconds and nanoseconds joined as milliseconds: 2 s and 500000 ns give 2000.5.
        u.cpu_ms = ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
        rusage r{};
        getrusage(RUSAGE_THREAD, &r);
        u.voluntary = r.ru_nvcsw;
        u.involuntary = r.ru_nivcsw;
        u.major_faults = r.ru_majflt;
        return u;
    }
};

// StallMeter fills this by position in braces, so the order of these fields and of those in
// ThreadUsage must stay in step with that list.
struct LongGap {
    double gap_ms;
    // When the gap ended, in seconds from the start of the run.
    double at_s;
    ThreadUsage used;
};

// Gives an empty string if the file cannot be opened or has no content, so callers must cope with
// that.
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Where a thread is while it does not run: its state, system call and
// kernel wait point, read from /proc.
std::string where_is(pid_t tid) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
    const std::string stat = first_line(dir + "stat");
    // The thread's name stands in parentheses and may itself hold blanks or a ')'. Searching from
    // the right finds the true end: in "12 (a) b) S 1" the state S is two places after the last
    // one.
    const auto paren = stat.rfind(')');
    const std::string state =
        paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
    // The file starts with the system call's number, or with the word "running" if the thread is
    // on a CPU.
    std::istringstream sc(first_line(dir + "syscall"));
    std::string nr;
    sc >> nr;
    // atol gives 0 for "running", and 0 is itself a system call number on x86-64 (read). The word
    // is therefore tested before the numbers.
    const long n = std::atol(nr.c_str());
    // A number not in the list below is shown as it is.
    std::string name = nr;
    if (nr == "running")
        name = "running";
    else if (n == SYS_futex)
        name = "futex (a lock or condition)";
    else if (n == SYS_poll)
        name = "poll (event loop)";
    else if (n == SYS_ppoll)
        name = "ppoll (event loop)";
    else if (n == SYS_read)
        name = "read";
    else if (n == SYS_write)
        name = "write";
    // This text is also the key under which StallMeter counts its samples, so equal situations
    // must give equal text.
    return "state " + state + ", system call " + name + ", wchan " + first_line(dir + "wchan");
}

// With TOVARIN_BENCH_STACKS set, the watcher also takes the UI thread's
// stack (by a signal) once per stall.
void* stack_frames[48];
// Tells the watcher when the frames are ready: 0 means none yet, and the handler stores the depth
// after backtrace() has filled the array.
std::atomic<int> stack_depth{0};
// Signal handler. It runs on the UI thread because pthread_kill() aims the signal there, which
// makes these the UI thread's frames and not the watcher's.
void take_stack(int) {
    stack_depth = backtrace(stack_frames, 48);
}

// Called on the watcher thread, since turning addresses into names allocates memory, which a
// signal handler should not do.
std::string stack_text() {
    const int n = stack_depth.load();
    char** names = backtrace_symbols(stack_frames, n);
    std::string out;
    // The first two entries belong to the handler and the signal delivery; the interrupted code
    // comes after them.
    for (int i = 2; i < n && i < 46; ++i) out += std::string("      ") + names[i] + "\n";
    // backtrace_symbols() returns one block holding the pointers and the strings, so a single free
    // releases it all.
    std::free(names);
    return out;
}

// Gaps between ticks of a 5 ms UI timer, until done() holds or max_ms passed.
// A watcher thread notes where the UI thread is whenever no tick came for
// 30 ms.
struct StallMeter {
    // Counts samples, not stalls: one long gap adds an entry about every 5 ms once it has passed
    // 30 ms. Written by the watcher, so read it after run() has returned.
    std::map<std::string, int> stalled_in;
    std::vector<std::string> stall_stacks;
    std::vector<LongGap> long_gaps;  // over 50 ms
    double worst_ms = 0;
    double elapsed_s = 0;
    // True if done() held at some tick, or if no done() was given and the run simply lasted its
    // time.
    bool finished = false;
    std::vector<double> gaps;
    // The UI thread runs a nested event loop with the timer while the watcher looks on from
    // outside, as a stalled thread cannot report on itself. Without done, the run lasts max_ms.
    // Lists are not cleared, so use a new meter for each run.
    void run(int max_ms, const std::function<bool()>& done = {}) {
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        ThreadUsage last_use = ThreadUsage::now();
        // The kernel's thread number, as the paths in /proc need it. The pthread handle below
        // names the same thread for pthread_kill().
        const pid_t ui_tid = static_cast<pid_t>(syscall(SYS_gettid));
        // The watcher's copy of last. It is atomic because the tick handler writes it while the
        // watcher reads it; last itself stays with the UI thread.
        std::atomic<qint64> last_tick{last};
        std::atomic<bool> stop{false};
        const bool stacks = std::getenv("TOVARIN_BENCH_STACKS") != nullptr;
        const pthread_t ui_thread = pthread_self();
        if (stacks) signal(SIGUSR2, take_stack);
        std::thread watcher([&] {
            // Tick time of the stall whose stack was already asked for. It stays the same
            // throughout one stall, which limits the signals to one per stall; -1 matches no tick.
            qint64 taken_for = -1;
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const qint64 tick_at = last_tick;
                // 30 ms in nanoseconds, well past the 5 ms period, so ordinary timer lateness is
                // not sampled.
                if (clock.nsecsElapsed() - tick_at <= 30'000'000) continue;
                const std::string where = where_is(ui_tid);
                ++stalled_in[where];
                if (stacks && taken_for != tick_at) {
                    taken_for = tick_at;
                    // Cleared before the signal goes out, otherwise the depth of the previous
                    // stack would pass for the new one.
                    stack_depth = 0;
                    pthread_kill(ui_thread, SIGUSR2);
                    // Waits at most 100 times 200 µs, about 20 ms plus scheduling delay. If no
                    // stack has come by then, this stall goes without one.
                    for (int i = 0; i < 100 && stack_depth == 0; ++i)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    if (stack_depth > 0) stall_stacks.push_back(where + "\n" + stack_text());
                }
            }
        });
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            const double gap = (now - last) / 1e6;
            last = now;
            last_tick = now;
            // Read at every tick, not just after long gaps: the reading at the previous tick is
            // the starting point for the next difference.
            const ThreadUsage use = ThreadUsage::now();
            if (gap > 50)
                long_gaps.push_back(
                    {gap,
                     now / 1e9,
                     {use.cpu_ms - last_use.cpu_ms, use.voluntary - last_use.voluntary,
                      use.involuntary - last_use.involuntary,
                      use.major_faults - last_use.major_faults}});
            last_use = use;
            gaps.push_back(gap);
            worst_ms = std::max(worst_ms, gap);
            // Checked after the gap is recorded, so the last gap counts too. The end is noticed at
            // a tick, hence up to one gap after it happened.
            if (done && done()) {
                finished = true;
                loop.quit();
            }
        });
        tick.start(5);
        // The upper limit, needed because done() may never hold. In that case finished stays false
        // and the report says so.
        QTimer::singleShot(max_ms, &loop, &QEventLoop::quit);
        loop.exec();
        elapsed_s = clock.nsecsElapsed() / 1e9;
        // Must come before join(), which would otherwise wait forever. Once the watcher has ended,
        // its map and stacks can be read without a lock.
        stop = true;
        watcher.join();
        if (!done) finished = true;
    }
    // Nearest element below, from a sorted copy: with 5 gaps, 0.5 gives index 2, the middle one.
    // gaps itself keeps its order in time.
    double percentile(double p) const {
        if (gaps.empty()) return 0;
        std::vector<double> g = gaps;
        std::sort(g.begin(), g.end());
        return g[static_cast<size_t>(p * (g.size() - 1))];
    }
    // How many gaps went beyond limit_ms.
    size_t over(double limit_ms) const {
        // Strictly above the limit, in line with long_gaps and with the report, where exactly 50
        // ms is still within the target.
        return static_cast<size_t>(
            std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g > limit_ms; }));
    }
};

// The window's host, counting what the transfer part reports to the overlay
// and timing each report on the UI thread.
class CountingHost : public SessionHost {
  public:
    // Wraps the window's host. Every call is handed on to it, so the session behaves as it would
    // without the counting.
    explicit CountingHost(std::shared_ptr<SessionHost> inner) : inner_(std::move(inner)) {}
    void status_changed(int id, const QString& t, const QString& c) override {
        inner_->status_changed(id, t, c);
    }
    void link_changed(int id, LinkState s, const QString& r) override {
        inner_->link_changed(id, s, r);
    }
    void reconnect_wanted(int id, std::optional<int> d) override {
        inner_->reconnect_wanted(id, d);
    }
    void solo_toggle_requested(int id) override { inner_->solo_toggle_requested(id); }
    QWidget* dialog_parent() const override { return inner_->dialog_parent(); }
    bool is_active_session(int id) const override { return inner_->is_active_session(id); }
    // The window's token stays with the tap, and the session gets one that points to the tap. Each
    // report thus passes through the tap before reaching the overlay.
    BusyToken begin_busy(const QString& m) override {
        shown = true;
        hidden = false;
        BusyToken inner;
        timed([&] { inner = inner_->begin_busy(m); });
        return tap_->begin(std::move(inner));
    }
    // Needed before each transfer: hidden stays true after the previous one and would end the next
    // run at its first tick.
    void reset() {
        shown = hidden = false;
        updates = 0;
        worst_report_ms = 0;
        last_line.clear();
    }

    bool shown = false;
    // Set when the session's token ends. main() takes this as the end of a transfer.
    bool hidden = false;
    // Counts messages and progress lines. Fractions are timed but not counted.
    int updates = 0;
    double worst_report_ms = 0;  // longest single overlay call
    QString last_line;

  private:
    // fn runs at once on the calling thread, so the time is what the report cost that thread.
    void timed(const std::function<void()>& fn) {
        QElapsedTimer t;
        t.start();
        fn();
        worst_report_ms = std::max(worst_report_ms, t.nsecsElapsed() / 1e6);
    }
    // Passes each report on to the window's token, counted and timed.
    class Tap : public BusySink, public std::enable_shared_from_this<Tap> {
      public:
        // The reference holds because the host owns its tap through tap_.
        explicit Tap(CountingHost& host) : host_(host) {}
        BusyToken begin(BusyToken inner) {
            // The same number keys the window's token here and goes into the token handed out, so
            // it is raised after both uses.
            tokens_.emplace(next_, std::move(inner));
            return BusyToken(weak_from_this(), next_++);
        }
        void busy_message(std::uint64_t id, const QString& t) override {
            ++host_.updates;
            host_.timed([&] { tokens_[id].set_message(t); });
        }
        void busy_progress(std::uint64_t id, const QString& l) override {
            ++host_.updates;
            host_.last_line = l;
            host_.timed([&] { tokens_[id].set_progress(l); });
        }
        void busy_fraction(std::uint64_t id, std::optional<double> f) override {
            host_.timed([&] { tokens_[id].set_fraction(f); });
        }
        void busy_cancel(std::uint64_t id, std::function<void()> fn) override {
            tokens_[id].set_cancel(std::move(fn));
        }
        void busy_end(std::uint64_t id) override {
            // Set before the erase, which destroys the window's token and is timed like any other
            // report.
            host_.hidden = true;
            host_.timed([&] { tokens_.erase(id); });
        }

      private:
        CountingHost& host_;
        std::map<std::uint64_t, BusyToken> tokens_;
        std::uint64_t next_ = 1;
    };
    // weak_from_this() in begin() works only for an object owned by a shared_ptr, so the tap
    // cannot be a plain member.
    std::shared_ptr<Tap> tap_ = std::make_shared<Tap>(*this);
    std::shared_ptr<SessionHost> inner_;
};

// Random bytes (xorshift), so nothing on the way can squeeze them.
void write_random_file(const fs::path& p, std::uint64_t bytes) {
    std::ofstream out(p, std::ios::binary);
    // 131072 values of 8 bytes, so the file is written in blocks of 1 MiB. The generator's state
    // carries on from block to block, which keeps them different.
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t written = 0; written < bytes;) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        // Cuts the last block to what remains: 2.5 MiB would be written as 1, 1 and 0.5 MiB.
        const std::uint64_t n = std::min<std::uint64_t>(bytes - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// Sum over all sessions. Callers take it before and after a run and report the difference.
long long shown_bytes(const std::vector<std::shared_ptr<SSHSession>>& sessions) {
    long long n = 0;
    for (const auto& s : sessions)
        n += static_cast<long long>(s->terminal().view()->buffer().appended_bytes());
    return n;
}

// A negative mb_per_s leaves the throughput out and a null host leaves the overlay figures out, as
// the case without a transfer needs. Expects a meter that has run, since the shells' rate is
// divided by its elapsed_s.
void print_case(const std::string& what, const StallMeter& m, double mb_per_s,
                const CountingHost* host, long long shown) {
    std::cout << what << ": worst UI stall " << m.worst_ms << " ms, p99 " << m.percentile(0.99)
              << " ms, median " << m.percentile(0.5) << " ms, gaps over 50 ms " << m.over(50)
              << " of " << m.gaps.size() << " (" << (m.worst_ms <= 50 ? "within" : "OVER")
              << " the 50 ms target)";
    if (mb_per_s >= 0) std::cout << "; throughput " << mb_per_s << " MB/s";
    if (host)
        std::cout << "; overlay reports " << host->updates << ", longest one "
                  << host->worst_report_ms << " ms; last line \"" << host->last_line.toStdString()
                  << "\"";
    std::cout << "; shells' output shown " << static_cast<long long>(shown / m.elapsed_s)
              << " bytes per s in total";
    if (!m.finished) std::cout << " [did not finish in time]";
    std::cout << std::endl;
    for (const LongGap& g : m.long_gaps)
        std::cout << "    gap of " << g.gap_ms << " ms at " << g.at_s << " s: UI thread on the CPU "
                  << g.used.cpu_ms << " ms, waits " << g.used.voluntary << ", preempted "
                  << g.used.involuntary << ", major page faults " << g.used.major_faults
                  << std::endl;
    for (const std::string& st : m.stall_stacks) std::cout << "    stack in a stall: " << st;
    for (const auto& [where, n] : m.stalled_in)
        std::cout << "    UI thread seen " << n << " time(s), 30 ms or more after a tick: " << where
                  << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    // The offscreen platform's notes on every window would bury the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::cerr << msg.toStdString() << std::endl;
    });
    tune_allocator();  // as the application's main() does
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
    QApplication qapp(argc, argv);
    // Text that is no number counts as 0 and is raised to 1, so there is at least 1 MiB to send.
    const std::uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
    const int quiet_s = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int count = 4;
    const std::uint64_t bytes = mib << 20;

    testsupport::TempHome home;
    testsupport::SshdFixture sshd;
    sshd.trust_host_key(home.path() / ".ssh" / "known_hosts");
    dialogs::set_test_mode(true);
    MainAppWindow app;
    app.resize(1400, 900);
    app.show();  // the overlay paints on the shown window
    testsupport::pump_for(std::chrono::milliseconds(300));

    QWidget grid;
    grid.resize(1400, 900);
    auto* layout = new QGridLayout(&grid);
    grid.show();
    testsupport::pump_for(std::chrono::milliseconds(100));

    std::vector<std::shared_ptr<SSHSession>> sessions;
    std::shared_ptr<CountingHost> host;
    for (int i = 0; i < count; ++i) {
        auto* frame = new QWidget(&grid);
        layout->addWidget(frame, i / 2, i % 2);
        const ConnectionDetails d = testsupport::key_login_record(sshd, "stall-" + std::to_string(i));
        SessionContext ctx = app.session_context(i, frame, d);
        if (i == 0) {
            // Session 0 alone gets the counting host, as it does the transfers. The swap must
            // happen before ctx is moved into the session.
            host = std::make_shared<CountingHost>(ctx.host);
            ctx.host = host;
        }
        auto s = std::make_shared<SSHSession>(std::move(ctx));
        std::atomic<bool> done{false};
        ConnectResult r;
        std::thread([&] {
            // The result is stored before done is set, so it is complete once the wait below sees
            // done.
            r = s->connect();
            done = true;
        }).detach();
        testsupport::wait_until([&] { return done.load(); }, std::chrono::milliseconds(30000));
        // One failed session ends the bench, because the figures are meant for exactly four
        // streaming sessions.
        if (!r.ok) {
            std::cout << "session " << i << " failed: " << r.error << std::endl;
            std::_Exit(0);
        }
        s->build_ui(true);
        s->finish_setup();
        sessions.push_back(s);
    }
    // The shells carry the background load and the SFTP channel is needed for the remote pane, so
    // both must be there before going on.
    const bool ready = testsupport::wait_until(
        [&] {
            for (auto& s : sessions)
                if (!s->shell_channel() || !s->sftp_channel()) return false;
            return true;
        },
        std::chrono::milliseconds(60000));
    if (!ready) {
        std::cout << "set-up incomplete: shell or SFTP channel missing" << std::endl;
        std::_Exit(0);
    }
    // The transferring session's remote pane in the server's scratch folder.
    SSHSession& s0 = *sessions.front();
    // The test server runs on this machine, so its folder is also a local path. The upload's
    // result is checked through it directly.
    const std::string base = sshd.user_dir().string();
    s0.browser().set_login_folder(base);
    s0.populate_remote_treeview();
    // Rows count only when the pane is at the scratch folder with no listing under way, otherwise
    // they could belong to another folder or an older state. An empty name is met by the first
    // row; a tree without rows is not yet listed.
    const auto listed = [&](const std::string& name) {
        if (s0.browser().remote_path() != base || s0.browser().remote_listing_pending())
            return false;
        QTreeWidget* tree = s0.browser().remote_tree();
        if (!tree) return false;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (name.empty() || SshRemoteBrowser::tree_row_name(tree->topLevelItem(i)) == name)
                return true;
        return false;
    };
    if (!testsupport::wait_until([&] { return listed(""); }, std::chrono::milliseconds(15000))) {
        std::cout << "the remote pane did not reach " << base << std::endl;
        std::_Exit(0);
    }

    const fs::path local = home.path() / "big.bin";
    // Written before the shells start and before any meter runs, because it keeps the UI thread
    // busy.
    write_random_file(local, bytes);

    // Each shell streams bursts of short lines, as a log tail does.
    for (auto& s : sessions)
        s->shell_channel()->write_line("while :; do seq 1 50; sleep 0.02; done");
    // Together with the next wait, this lets the streams settle before the first figures.
    testsupport::pump_for(std::chrono::milliseconds(2000));
    testsupport::pump_for(
        std::chrono::milliseconds(6000));  // statistics run at 1 s, 2 s and then every 5 s

    std::cout << count << " SSH sessions streaming ('while :; do seq 1 50; sleep 0.02; done'), "
              << "5 ms heartbeat, " << mib << " MiB file" << std::endl;

    // (a) No transfer.
    long long shown_before = shown_bytes(sessions);
    StallMeter quiet;
    // No end condition is given, so this runs its full time and counts as finished.
    quiet.run(quiet_s * 1000);
    print_case("(a) no transfer, " + std::to_string(quiet_s) + " s", quiet, -1, nullptr,
               shown_bytes(sessions) - shown_before);

    // Ten minutes, the limit for each transfer.
    const int max_ms = 600000;
    // (b) Upload through the transfer part (what the file chooser leads to).
    host->reset();
    QElapsedTimer up_clock;
    // Started before the transfer is asked for, so the throughput includes its preparation. The
    // meter starts once the call has returned.
    up_clock.start();
    shown_before = shown_bytes(sessions);
    s0.transfers().start_file_uploads({local});
    StallMeter up;
    // If the transfer is already over, hidden is still set and the first tick ends the run.
    up.run(max_ms, [&] { return host->hidden; });
    const double up_s = up_clock.nsecsElapsed() / 1e9;
    // Whole means present with exactly the expected size; the content is not compared.
    const bool up_whole = fs::exists(fs::path(base) / "big.bin") &&
                          fs::file_size(fs::path(base) / "big.bin") == bytes;
    // Throughput is in decimal megabytes: 256 MiB is 268.4 MB, so 4 s give about 67 MB/s.
    print_case(
        "(b) upload of " + std::to_string(mib) + " MiB" + (up_whole ? "" : " [file not whole]"), up,
        bytes / 1e6 / up_s, host.get(), shown_bytes(sessions) - shown_before);

    // (c) Download of the same file, its row selected in the remote pane.
    fs::remove(local);
    // A timeout needs no check here: the row is then missing and the test below ends the bench.
    testsupport::wait_until([&] { return listed("big.bin"); }, std::chrono::milliseconds(15000));
    QTreeWidget* tree = s0.browser().remote_tree();
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (SshRemoteBrowser::tree_row_name(tree->topLevelItem(i)) == "big.bin")
            row = tree->topLevelItem(i);
    if (!row) {
        std::cout << "(c) download: big.bin not listed in the remote pane" << std::endl;
        std::_Exit(0);
    }
    // Leaves big.bin as the one selected row, since the download is started from the pane's
    // selection.
    tree->clearSelection();
    tree->setCurrentItem(row);
    row->setSelected(true);
    const fs::path target = fs::path(s0.download_dir()) / "big.bin";
    // The upload left hidden set, so without this the download's run would stop at its first tick.
    host->reset();
    QElapsedTimer down_clock;
    down_clock.start();
    shown_before = shown_bytes(sessions);
    s0.transfers().download_selected_file();
    StallMeter down;
    down.run(max_ms, [&] { return host->hidden; });
    const double down_s = down_clock.nsecsElapsed() / 1e9;
    std::error_code ec;
    // With an error code these calls do not throw, so a missing or unreadable file is reported as
    // not whole and the figures still appear.
    const bool down_whole = fs::exists(target, ec) && fs::file_size(target, ec) == bytes;
    print_case(
        "(c) download of " + std::to_string(mib) + " MiB" + (down_whole ? "" : " [file not whole]"),
        down, bytes / 1e6 / down_s, host.get(), shown_bytes(sessions) - shown_before);
    fs::remove(target, ec);

    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::cout << "machine load (1, 5, 15 min): " << load << " on "
              << std::thread::hardware_concurrency() << " threads" << std::endl;

    // Stops the endless loops before the sessions are closed; the pauses let the interrupts and
    // then the closing take effect.
    for (auto& s : sessions)
        if (s->shell_channel()) s->shell_channel()->send_interrupt();
    testsupport::pump_for(std::chrono::milliseconds(500));
    for (auto& s : sessions) s->on_closing();
    testsupport::pump_for(std::chrono::milliseconds(500));
    // _Exit() leaves buffered output unwritten, so both streams are flushed first.
    std::cout.flush();
    std::fflush(stdout);
    // Workers are detached: end at once, as the application does.
    std::_Exit(0);
}
