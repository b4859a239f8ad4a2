// Session logs on real file systems: what a file holds for known streams,
// its name, modes, roll-over and reconnection mark; and what a log does when
// its folder cannot be written or the disk fills (a read-only and a full
// tmpfs, mounted only inside a private mount namespace of the test's own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/timing.h"
#include "storage/atomic_file.h"
#include "storage/session_log.h"
#include "storage/session_log_writer.h"
#include "support/log_mounts.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr double T0 = 1798900732;  // 2027-01-02 14:38:52 UTC

// A missing file becomes a visible text, so a comparison fails with a readable message and nothing
// is thrown.
std::string slurp(const fs::path& p) {
    return read_file(p).value_or("<missing>");
}

// A folder that does not exist gives an empty list. Sorting matters because directory order is
// unspecified and the tests pick files by position.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Uses lstat, so a link reports its own mode and not its target's. The result is 0 if the path
// cannot be read, which matches no mode expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What a log reported, as the session would show it.
struct Reports {
    // Guards both lists, so events may arrive on another thread while a test reads them.
    std::mutex m;
    std::vector<std::string> stopped;
    std::vector<fs::path> opened;
    // The callbacks hold this object's address, so it must stay in place for as long as the log
    // can still report.
    SessionLog::Events events() {
        return {[this](const fs::path& p) {
                    std::lock_guard l(m);
                    opened.push_back(p);
                },
                [this](const std::string& r) {
                    std::lock_guard l(m);
                    stopped.push_back(r);
                }};
    }
    // Hands out a copy made under the lock, so the caller can look through it while more events
    // come in.
    std::vector<std::string> stops() {
        std::lock_guard l(m);
        return stopped;
    }
    std::vector<fs::path> files() {
        std::lock_guard l(m);
        return opened;
    }
};

class SessionLogTest : public testing::Test {
  protected:
    void SetUp() override {
        // File names, time stamps and reconnection marks show local time, so the zone is fixed to
        // make their text predictable.
        setenv("TZ", "UTC", 1);
        tzset();
        clock_ = T0;
        set_clock([this] { return clock_.load(); });
        // A known umask keeps the expected modes independent of the shell that starts the tests;
        // the old one is put back in TearDown.
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        set_clock({});
        ::umask(old_umask_);
    }
    SessionLogOptions options(const fs::path& folder) {
        SessionLogOptions o;
        o.folder = folder;
        return o;
    }
    // Members are destroyed in reverse order, so the writer goes before the clock it may read and
    // before the folder its files are in.
    testsupport::TempDir dir_;
    // Atomic because the clock callback may run on the writer's thread while a test moves the
    // time.
    std::atomic<double> clock_{T0};
    // A short interval keeps the many drain calls quick. LinesAreOnDiskWithinASecond makes its own
    // writer to test the default one.
    SessionLogWriter writer_{20ms};
    mode_t old_umask_ = 0;
    // In order: label, host, port and protocol, all as text.
    const session_log_name::Fields fields_{"root@web1:22", "web1", "22", "SSH"};
};

// Each case plays its steps into a log of its own and compares the whole file, so an extra or
// missing line end fails too.
TEST_F(SessionLogTest, FilesReadLikeTheScreen) {
    struct Step {
        double at;  // clock when written
        std::string text;
        bool reconnect = false;
        bool own = false;  // the program's own text
    };
    struct Case {
        const char* name;
        bool time_stamps;
        std::vector<Step> steps;
        std::string file;
    };
    // Worked example for the stamps: "sec" comes at 14:38:52 and "ond" a second later, but the
    // joined line keeps :52, while "third" gets :53. T0 + 75 gives 14:40:07. For overwriting,
    // "10%", "50%" and "100%" share one line, and only the last is left on it. An open "$ " gets
    // its line end when the log closes or a reconnection mark follows.
    const std::vector<Case> cases = {
        {"shell output with colours, CR LF and the open prompt written at the end",
         false,
         {{T0, "$ ls --color\r\n\x1b[01;34mdir\x1b[0m  file\r\n$ "}},
         "$ ls --color\ndir  file\n$ \n"},
        {"CR overwrites and erases", false, {{T0, "10%\r50%\r100%\r\ndone\r\x1b[Kok\r\n"}}, "100%\nok\n"},
        {"the program's own lines", false,
         {{T0, "$ \n[INFO] Downloaded a.txt\n"}, {T0, "\n[ERROR] Upload failed: denied\n"}},
         "$ \n[INFO] Downloaded a.txt\n\n[ERROR] Upload failed: denied\n"},
        {"time stamps: each line the time its first character came", true,
         {{T0, "first\nsec"}, {T0 + 1, "ond\nthird\n"}, {T0 + 75, "later\n"}},
         "[2027-01-02 14:38:52] first\n[2027-01-02 14:38:52] second\n[2027-01-02 14:38:53] third\n"
         "[2027-01-02 14:40:07] later\n"},
        {"reconnection ends the open line and continues the file", false,
         {{T0, "$ uptime\nup 3 days\n$ "}, {T0 + 30, "", true}, {T0 + 31, "Welcome back\n$ "}},
         "$ uptime\nup 3 days\n$ \n--- reconnected 2027-01-02 14:39:22 ---\nWelcome back\n$ \n"},
        {"a mark carries no stamp of its own", true,
         {{T0, "a\n"}, {T0 + 2, "", true}, {T0 + 3, "b\n"}},
         "[2027-01-02 14:38:52] a\n--- reconnected 2027-01-02 14:38:54 ---\n[2027-01-02 14:38:55] b\n"},
        {"a peer's unfinished title cannot swallow the program's own lines", false,
         {{T0, "$ \x1b]0;never ended"}, {T0, "\n[INFO] Reconnected\n", false, true}, {T0, "ok\n"}},
         "$ \n[INFO] Reconnected\nok\n"},
        {"an escape split by the reconnection does not eat text", false,
         {{T0, "x\x1b[3"}, {T0, "", true}, {T0, "1mnew\n"}},
         "x\n--- reconnected 2027-01-02 14:38:52 ---\n1mnew\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder for each case, so the check for exactly one file is not upset by earlier cases.
        const fs::path folder = dir_.path() / ("case" + std::to_string(n++));
        SessionLogOptions o = options(folder);
        o.time_stamps = c.time_stamps;
        // The previous case may have moved the clock, and the log below must start at T0.
        clock_ = T0;
        SessionLog log(o, fields_, {}, writer_);
        for (const auto& s : c.steps) {
            clock_ = s.at;
            if (s.reconnect)
                log.mark_reconnected();
            else if (s.own)
                log.write_own(s.text);
            else
                log.write(s.text);
            // Waits before the next step moves the clock, so the text is handled at its own time
            // whichever thread reads the clock.
            ASSERT_TRUE(writer_.drain(5s));
        }
        // Closing ends a line that is still open, and the drain after it must finish before the
        // file is read.
        log.close();
        ASSERT_TRUE(writer_.drain(5s));
        const auto files = files_in(folder);
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(slurp(files[0]), c.file) << c.name;
    }
}

TEST_F(SessionLogTest, NamesModesAndTheFolderMadeWhenFirstNeeded) {
    const fs::path folder = dir_.path() / "made" / "here";
    Reports reports;
    // Label and host as a hostile server or saved entry may give them.
    SessionLog log(options(folder), {"../../../tmp/x\n", "h/../../y", "22", "SSH"}, reports.events(),
                   writer_);
    log.write("hello\n");
    // The folder and file are expected only once the writer has caught up, so each look at the
    // disk follows a drain.
    ASSERT_TRUE(writer_.drain(5s));
    // The parent had to be made as well, and it gets the same private mode as the log folder
    // itself.
    EXPECT_EQ(mode_of(dir_.path() / "made"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    const auto files = files_in(folder);
    ASSERT_EQ(files.size(), 1u);
    // In the label "../../../tmp/x" plus a newline, the leading dot, each slash and the newline
    // become "_", giving "_._.._.._tmp_x_". The host becomes "h_.._.._y". The dots that remain are
    // harmless because no slash is left to make them a path step.
    EXPECT_EQ(files[0].filename().string(), "_._.._.._tmp_x__h_.._.._y_2027-01-02_14-38-52.log");
    EXPECT_EQ(mode_of(files[0]), 0600u);
    // The log, the event and the directory listing must all name the same file.
    EXPECT_EQ(log.path(), files[0]);
    EXPECT_EQ(reports.files(), files);
    EXPECT_EQ(slurp(files[0]), "hello\n");
    EXPECT_TRUE(log.active());
    log.close();
    EXPECT_FALSE(log.active());
    EXPECT_EQ(files_in(dir_.path()).size(), 1u) << "nothing outside the folder";

    // A folder that exists keeps its mode (the user chose it); files are 0600 under any umask.
    const fs::path open_folder = dir_.path() / "shared";
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    ::umask(0);
    SessionLog second(options(open_folder), fields_, {}, writer_);
    // Nothing has been written to this log, yet its file is expected below: opening a log is
    // enough to make one.
    ASSERT_TRUE(writer_.drain(5s));
    EXPECT_EQ(mode_of(open_folder), 0755u);
    EXPECT_EQ(mode_of(second.path()), 0600u);
}

TEST_F(SessionLogTest, TakenNamesAndLinksAreNeverWrittenThrough) {
    const fs::path folder = dir_.path() / "logs";
    fs::create_directory(folder);
    // The label root@web1:22 with its colon replaced, then the host, then the time at T0. Both
    // logs below start in that second, so both want this name.
    const std::string name = "root@web1_22_web1_2027-01-02_14-38-52.log";
    // A link under the first name, pointing at a file elsewhere.
    const fs::path victim = dir_.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, folder / name);
    // The first name is taken by the link, so this log moves on to -2 and the next one, finding
    // that taken as well, to -3.
    SessionLog a(options(folder), fields_, {}, writer_);
    SessionLog b(options(folder), fields_, {}, writer_);
    a.write("from a\n");
    b.write("from b\n");
    a.close();
    b.close();
    ASSERT_TRUE(writer_.drain(5s));
    // Had the link been followed, this file would hold log text in place of "keep".
    EXPECT_EQ(slurp(victim), "keep");
    const auto files = files_in(folder);
    ASSERT_EQ(files.size(), 3u);
    // "-" sorts before ".", so the two suffixed names come ahead of the link, which has the plain
    // name.
    EXPECT_EQ(files[0].filename().string(), "root@web1_22_web1_2027-01-02_14-38-52-2.log");
    EXPECT_EQ(files[1].filename().string(), "root@web1_22_web1_2027-01-02_14-38-52-3.log");
    EXPECT_TRUE(fs::is_symlink(files[2]));
    EXPECT_EQ(slurp(files[0]) + slurp(files[1]), "from a\nfrom b\n");
}

TEST_F(SessionLogTest, RollsOverAtItsSize) {
    struct Case {
        const char* name;
        std::string file_name;
        std::vector<std::string> names;
    };
    // The names are listed in sorted order, not in the order of making: "web1.log" is the first
    // file made but sorts last.
    const std::vector<Case> cases = {
        {"suffix when the template has no counter", "{host}.log",
         {"web1-2.log", "web1-3.log", "web1-4.log", "web1.log"}},
        {"the counter names each file", "{host}-part{counter}.log",
         {"web1-part1.log", "web1-part2.log", "web1-part3.log", "web1-part4.log"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir_.path() / ("roll" + std::to_string(n++));
        SessionLogOptions o = options(folder);
        o.file_name = c.file_name;
        o.roll_over_bytes = 100;
        Reports reports;
        SessionLog log(o, fields_, reports.events(), writer_);
        std::string all;
        for (int i = 0; i < 16; ++i) {
            const std::string line = "line " + std::to_string(i) + " of the log\n";  // 17-18 bytes
            all += line;
            log.write(line);
            if (i % 5 == 0) {
                ASSERT_TRUE(writer_.drain(5s));
            }
        }
        log.close();
        ASSERT_TRUE(writer_.drain(5s));
        const auto files = files_in(folder);
        std::vector<std::string> names;
        for (const auto& f : files) names.push_back(f.filename().string());
        EXPECT_EQ(names, c.names) << c.name;
        // Every file made is reported as opened, not just the first.
        EXPECT_EQ(reports.files().size(), files.size()) << c.name;
        // In the order the files were made, whole lines, none over the size.
        std::string joined;
        // Goes by the reported order, since the sorted list would put the first lines of
        // "web1.log" at the end.
        for (const auto& f : reports.files()) {
            const std::string text = slurp(f);
            EXPECT_LE(text.size(), 100u) << f;
            EXPECT_EQ(text.back(), '\n') << f;
            joined += text;
        }
        EXPECT_EQ(joined, all) << c.name;
    }
}

TEST_F(SessionLogTest, LinesAreOnDiskWithinASecond) {
    SessionLogWriter writer;  // the real interval
    const fs::path folder = dir_.path() / "soon";
    SessionLog log(options(folder), fields_, {}, writer);
    // The first round includes making the file; the later ones time a line added to a file that is
    // already open.
    for (int round = 0; round < 3; ++round) {
        const std::string line = "round " + std::to_string(round) + " done";
        const auto start = std::chrono::steady_clock::now();
        log.write(line + "\r\n");
        bool there = false;
        // Gives up after two seconds, well past the one-second limit, so a lost line fails the
        // test instead of hanging it.
        while (!there && std::chrono::steady_clock::now() - start < 2s) {
            std::this_thread::sleep_for(10ms);
            // The path stays empty until the writer has opened the file, so the first polls may
            // have nothing to read.
            const fs::path p = log.path();
            there = !p.empty() && slurp(p).find(line + "\n") != std::string::npos;
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(there) << line;
        EXPECT_LT(took, 1s) << line;
    }
}

TEST_F(SessionLogTest, AFolderThatCannotBeMadeStopsTheLogOnce) {
    // A file stands where the folder should be.
    const fs::path blocker = dir_.path() / "blocker";
    std::ofstream(blocker) << "x";
    Reports reports;
    // The parent of the wanted folder is a regular file, so no directory can be made below it.
    SessionLog log(options(blocker / "logs"), fields_, reports.events(), writer_);
    log.write("lost\n");
    ASSERT_TRUE(writer_.drain(5s));
    const auto stops = reports.stops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].find("is not a folder"), std::string::npos) << stops[0];
    EXPECT_FALSE(log.active());
    // Harmless from here: no second notice, no file, nothing thrown.
    for (int i = 0; i < 3; ++i) {
        log.write("more\n");
        log.mark_reconnected();
        ASSERT_TRUE(writer_.drain(5s));
    }
    log.close();
    ASSERT_TRUE(writer_.drain(5s));
    EXPECT_EQ(reports.stops().size(), 1u);
    EXPECT_EQ(slurp(blocker), "x");
    // The writer has let go of the stopped log and does not keep it for another try.
    EXPECT_EQ(writer_.open_logs(), 0u);
    // The notice opens with a line end so that it starts on a fresh line even after an open
    // prompt.
    EXPECT_EQ(session_log_stop_notice(stops[0]), "\n[ERROR] Session log stopped: " + stops[0] + "\n");
}

TEST_F(SessionLogTest, ManyThreadsFeedingManyLogsLoseNothingAndKeepEachOnesOrder) {
    // Thread t feeds log t % 4, so each log has two feeders: log 0 gets threads 0 and 4, log 1
    // gets 1 and 5, and so on.
    constexpr int kLogs = 4, kThreads = 8, kLines = 400;
    std::vector<std::unique_ptr<SessionLog>> logs;
    // Made at full size at once: the mutex keeps a Reports from being moved, and the callbacks
    // hold its address.
    std::vector<Reports> reports(kLogs);
    for (int i = 0; i < kLogs; ++i)
        logs.push_back(std::make_unique<SessionLog>(options(dir_.path() / ("m" + std::to_string(i))),
                                                    fields_, reports[i].events(), writer_));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                logs[t % kLogs]->write("t" + std::to_string(t) + " n" + std::to_string(n) + "\r\n");
                if (n % 50 == 0) logs[t % kLogs]->mark_reconnected();
            }
        });
    // Paths and states are read while the writer and the feeders run.
    for (int i = 0; i < 50; ++i) {
        // The values do not matter; the calls are there to overlap with the writer and the
        // feeders.
        for (auto& l : logs) (void)l->path(), (void)l->active();
        std::this_thread::sleep_for(1ms);
    }
    // All feeders must be done before the logs close, or late lines would be missing from the
    // counts below.
    for (auto& th : threads) th.join();
    for (auto& l : logs) l->close();
    ASSERT_TRUE(writer_.drain(5s));
    for (int i = 0; i < kLogs; ++i) {
        const std::string text = slurp(reports[i].files().at(0));
        // The next line number expected from each thread. A lost, doubled or swapped line breaks
        // the sequence, while the two feeders may interleave freely.
        std::vector<int> next(kThreads, 0);
        int marks = 0;
        size_t start = 0;
        while (start < text.size()) {
            const size_t nl = text.find('\n', start);
            const std::string line = text.substr(start, nl - start);
            start = nl + 1;
            if (line.rfind("--- reconnected ", 0) == 0) {
                ++marks;
                continue;
            }
            int t = -1, n = -1;
            // Two writes run together in one line would not match this form or would upset the
            // numbering, so it also shows that writes stay whole.
            ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &t, &n), 2) << line;
            ASSERT_EQ(t % kLogs, i);
            EXPECT_EQ(n, next[t]) << "thread " << t;
            next[t] = n + 1;
        }
        // Starting at i in steps of four visits just the two threads that fed this log.
        for (int t = i; t < kThreads; t += kLogs) EXPECT_EQ(next[t], kLines) << "thread " << t;
        // Each thread marks at n = 0, 50, up to 350, which is 8 times; two threads make 16.
        EXPECT_EQ(marks, 2 * kLines / 50);
        EXPECT_TRUE(reports[i].stops().empty());
    }
}

// A log holds a bounded amount of waiting text. What does not fit is replaced by a line with its
// byte count, and the log stays active.
TEST_F(SessionLogTest, AFloodBeyondTheQueueIsCountedNotHeld) {
    SessionLog log(options(dir_.path() / "flood"), fields_, {}, writer_);
    log.write("before\nhalf a li");
    // More than a log holds at once: dropped whole and said so where it
    // would have stood; the log goes on.
    log.write(std::string(SessionLog::MAX_PENDING_BYTES + 1, 'z'));
    // Small enough to be accepted again. It lands after the notice and joins the "ne" of the next
    // write into one line.
    log.write(std::string(10, 'z'));
    log.write("ne\nafter\n");
    log.close();
    ASSERT_TRUE(writer_.drain(5s));
    // The notice ends the open "half a li" so that it has a line to itself. The limit is 8388608
    // bytes, hence the count of 8388609.
    EXPECT_EQ(slurp(log.path()),
              "before\nhalf a li\n--- 8388609 bytes not logged: more came than the log could hold ---\n"
              "zzzzzzzzzzne\nafter\n");
}

TEST(SessionLogFields, WhatNamesEachKindsFiles) {
    struct Case {
        const char* details;
        session_log_name::Fields fields;
    };
    // A port may come as a number or as a string, and both end up as text. A serial line has no
    // host, so its device path and baud rate take the places of host and port. With only a host
    // given, label and port stay empty and the protocol is SSH.
    const std::vector<Case> cases = {
        {R"({"protocol":"SSH","label":"u@h:22","host":"h","port":22,"user":"u"})", {"u@h:22", "h", "22", "SSH"}},
        {R"({"protocol":"Telnet","label":"sw:23","host":"sw","port":"23"})", {"sw:23", "sw", "23", "Telnet"}},
        {R"x({"protocol":"Serial (COM)","label":"/dev/ttyS0 @ 9600","port_path":"/dev/ttyS0","baud":9600})x",
         {"/dev/ttyS0 @ 9600", "/dev/ttyS0", "9600", "Serial (COM)"}},
        {R"({"host":"x"})", {"", "x", "", "SSH"}},
    };
    for (const auto& c : cases) {
        const auto f = session_log_fields(ConnectionDetails::parse(c.details));
        EXPECT_EQ(f.label, c.fields.label) << c.details;
        EXPECT_EQ(f.host, c.fields.host) << c.details;
        EXPECT_EQ(f.port, c.fields.port) << c.details;
        EXPECT_EQ(f.protocol, c.fields.protocol) << c.details;
    }
}

// --- Read-only and full file systems -------------------------------------------

// Runs inside the namespace that ReadOnlyFolderAndFullDisk makes, with a
// read-only tmpfs at $TOVARIN_LOG_MOUNTS/ro and a 64 KiB one at .../full.
TEST_F(SessionLogTest, DISABLED_InsideMountNamespace) {
    // The DISABLED_ prefix keeps this test out of ordinary runs, where the mounts do not exist;
    // ReadOnlyFolderAndFullDisk starts it by name.
    const char* mounts = std::getenv("TOVARIN_LOG_MOUNTS");
    ASSERT_NE(mounts, nullptr);
    const fs::path root = mounts;

    // Read-only: the folder cannot be made, or the file in it cannot.
    for (const fs::path& folder : {root / "ro" / "logs", root / "ro"}) {
        Reports reports;
        SessionLog log(options(folder), fields_, reports.events(), writer_);
        log.write("a line\n");
        ASSERT_TRUE(writer_.drain(5s));
        const auto stops = reports.stops();
        ASSERT_EQ(stops.size(), 1u) << folder;
        EXPECT_NE(stops[0].find("Read-only file system"), std::string::npos) << stops[0];
        // The log has already stopped, so this write must not bring a second notice.
        log.write("more\n");
        log.close();
        ASSERT_TRUE(writer_.drain(5s));
        EXPECT_EQ(reports.stops().size(), 1u);
    }

    // Full: the log stops once, the file keeps what fitted, a healthy log
    // beside it loses nothing.
    Reports full_reports, ok_reports;
    // Both logs share one writer, so a failure that held it up or upset it would show in the
    // healthy log.
    SessionLog full(options(root / "full" / "logs"), fields_, full_reports.events(), writer_);
    SessionLog ok(options(dir_.path() / "ok"), fields_, ok_reports.events(), writer_);
    std::string written, ok_written;
    const std::string filler(1000, 'f');
    // The lines add up to 200690 bytes, about three times the 64 KiB mount, so the disk is sure to
    // fill on the way.
    for (int i = 0; i < 200; ++i) {
        const std::string line = std::to_string(i) + filler + "\n";
        written += line;
        ok_written += line;
        full.write(line);
        ok.write(line);
        // Draining every ten lines lets the disk fill while writing goes on, so many of the later
        // lines reach a log that has already stopped.
        if (i % 10 == 0) {
            ASSERT_TRUE(writer_.drain(5s));
        }
    }
    ASSERT_TRUE(writer_.drain(5s));
    const auto stops = full_reports.stops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].find("No space left on device"), std::string::npos) << stops[0];
    EXPECT_FALSE(full.active());
    const fs::path full_file = full_reports.files().at(0);
    const std::string kept = slurp(full_file);
    // Shows that a good part was stored before the disk filled, so the prefix check below does not
    // pass on a nearly empty file.
    EXPECT_GT(kept.size(), 10000u);
    EXPECT_LT(kept.size(), written.size());
    // The file must be an exact beginning of what was sent, though it may end in the middle of a
    // line.
    EXPECT_EQ(written.substr(0, kept.size()), kept) << "what fitted is what was written";
    // Later writes are harmless: no second notice, the file unchanged.
    full.write("after\n");
    full.mark_reconnected();
    full.close();
    ok.close();
    ASSERT_TRUE(writer_.drain(5s));
    EXPECT_EQ(full_reports.stops().size(), 1u);
    EXPECT_EQ(slurp(full_file), kept);
    EXPECT_TRUE(ok_reports.stops().empty());
    EXPECT_EQ(slurp(ok_reports.files().at(0)), ok_written);

    // Another log in the full folder reports for itself.
    Reports second_reports;
    // Shows that a stop belongs to one log: neither the shared writer nor the folder remembers
    // that it was already reported.
    SessionLog second(options(root / "full" / "logs"), fields_, second_reports.events(), writer_);
    second.write(filler + "\n");
    ASSERT_TRUE(writer_.drain(5s));
    second.close();
    ASSERT_TRUE(writer_.drain(5s));
    EXPECT_EQ(second_reports.stops().size(), 1u);
}

// Runs the disabled test above where its mounts exist and judges it by exit code and output.
TEST(SessionLogMounts, ReadOnlyFolderAndFullDisk) {
    const testsupport::LogMountsRun run = testsupport::run_with_log_mounts("SessionLogTest.DISABLED_InsideMountNamespace", 120);
    EXPECT_EQ(run.rc, 0) << run.out;
    // A Google Test run whose filter matches nothing can also exit with 0, so the summary must
    // show that one test really ran and passed.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
    // Nothing stayed mounted out here.
    EXPECT_EQ(run.left_mounted, "0\n");
}

}  // namespace
