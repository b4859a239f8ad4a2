/*
 * Checks the two plain-text histories, commands and logins: the exact form of their lines, the
 * rule that drops lines older than 24 hours, and how failures are reported. The fixture fixes both
 * the time zone and the clock, so stamps written by the managers and stamps computed by a test
 * agree. Cleanup tests write raw text to a manager's path, run the cleanup and compare the whole
 * file with the expected rest. Appending is tested from several threads with the real clock,
 * because separate manager objects may write to one file at the same time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/timing.h"
#include "storage/atomic_file.h"
#include "storage/command_history_manager.h"
#include "storage/login_history_manager.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// A fixed zone with daylight saving, so local-time handling is really exercised.
class HistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // An optional tells an unset TZ from an empty one, so that TearDown can restore either
        // state.
        old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        // Winter time is UTC+1. Summer time runs from the last Sunday in March to the last Sunday
        // in October, when it ends at 03:00. This must be in force before local() is called, as
        // the conversion uses the current zone.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        // 2026-07-15 12:00:00 local (CEST, UTC+2).
        now_ = local(2026, 7, 15, 12, 0, 0);
        set_clock([this] { return now_; });
    }
    void TearDown() override {
        // Drops the function that points into this object, then puts the process-wide zone back so
        // that later tests are not affected.
        set_clock({});
        if (old_tz_)
            setenv("TZ", old_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Years count from 1900 and months from 0 in std::tm. With tm_isdst at -1, mktime works out
    // from the date whether summer time applies: 12:00 on 15 July becomes 10:00 UTC.
    static double local(int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        return static_cast<double>(std::mktime(&tm));
    }
    // The substitute text makes a missing file differ from an empty one in comparisons.
    static std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }
    // Binary mode matters for the rows with carriage returns and a zero byte. The temporary stream
    // is closed when the statement ends.
    static void write_raw(const fs::path& p, const std::string& data) {
        std::ofstream(p, std::ios::binary) << data;
    }

    testsupport::TempHome home_;
    double now_ = 0;
    std::optional<std::string> old_tz_;
};

TEST_F(HistoryTest, LinesHaveTheirExactForm) {
    CommandHistoryManager commands;
    LoginHistoryManager logins;
    EXPECT_EQ(commands.history_path, home_.path() / ".tovarin_history.txt");
    EXPECT_EQ(logins.history_path, home_.path() / ".login_history.txt");
    now_ += 0.75;  // fractions are cut off
    commands.add_command("web-01", "ls -la /var/log");
    commands.add_command("Unknown Telnet", "");
    now_ = local(2026, 1, 2, 3, 4, 5);
    logins.add_login(ConnectionDetails{{"protocol", "SSH"}, {"label", "web-01"}});
    logins.add_login(ConnectionDetails{{"protocol", "Serial (COM)"}});
    // With no fields at all, both the label and the protocol fall back to their "Unknown" texts,
    // and the line is still written.
    logins.add_login(ConnectionDetails::object());
    logins.add_login(ConnectionDetails{{"label", "\xC3\xBC"}, {"protocol", "Telnet"}});
    EXPECT_EQ(slurp(commands.history_path),
              "[2026-07-15 12:00:00] (web-01): ls -la /var/log\n"
              "[2026-07-15 12:00:00] (Unknown Telnet): \n");
    EXPECT_EQ(slurp(logins.history_path),
              "[2026-01-02 03:04:05] LOGIN: web-01 (Protocol: SSH)\n"
              "[2026-01-02 03:04:05] LOGIN: Unknown Session (Protocol: Serial (COM))\n"
              "[2026-01-02 03:04:05] LOGIN: Unknown Session (Protocol: Unknown Protocol)\n"
              "[2026-01-02 03:04:05] LOGIN: \xC3\xBC (Protocol: Telnet)\n");
    // Commands may hold secrets typed into a remote shell: owner-only.
    EXPECT_EQ(fs::status(commands.history_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HistoryTest, TwentyFourHourRuleKeepsOnlyLinesStrictlyAfterTheCutOff) {
    CommandHistoryManager commands;
    // Builds a bracketed stamp the given number of seconds from now, using the same formatter as
    // the library, so the boundary rows are exact to the second.
    auto stamp = [&](double offset) {
        return "[" + history::format_local_time(now_ + offset) + "]";
    };
    struct Row {
        std::string line;
        bool kept;
    };
    // The cut-off itself is already too old: an age of 86400 seconds is dropped, 86399 is kept.
    // Times in the future stay. A line whose stamp does not parse is dropped, whatever follows it,
    // while the character before the stamp is not examined.
    const std::vector<Row> rows = {
        {stamp(-86401) + " (a): one second too old", false},
        {stamp(-86400) + " (a): exactly the cut-off", false},
        {stamp(-86399) + " (a): one second inside", true},
        {stamp(-(23 * 3600 + 59 * 60)) + " (a): 23h59m old", true},
        {stamp(0) + " (a): now", true},
        {stamp(3600) + " (a): clock was ahead", true},
        {"no bracket at all", false},
        {"", false},
        {"[2026-07-15 11:00] (a): short time", false},
        {"[2026-02-30 11:00:00] (a): no such day", false},
        {"[2026-07-15 25:00:00] (a): no such hour", false},
        {"[2026-07-15T11:00:00] (a): wrong separator", false},
        {"[ 2026-07-15 11:00:00] (a): extra space", false},
        {"X" + stamp(-60).substr(1) + " (a): any first character is skipped", true},
        {stamp(-120) + "\r", true},  // CR LF line ends are read too
        {stamp(-90) + " (a): stray CRs\r\r", true},
        {std::string("\x00\xff[bin]", 6), false},
    };
    // The expected text is built alongside the input: kept lines in their old order, with trailing
    // carriage returns removed and one line feed each.
    std::string text;
    std::string expected;
    for (const auto& r : rows) {
        text += r.line + "\n";
        if (r.kept) {
            std::string l = r.line;
            while (!l.empty() && l.back() == '\r') l.pop_back();
            expected += l + "\n";
        }
    }
    // A final line without a line feed must be read like the others, and it gains one in the
    // rewritten file.
    text += stamp(-30) + " (a): last line without end";
    expected += stamp(-30) + " (a): last line without end\n";
    write_raw(commands.history_path, text);
    commands.cleanup_old_commands();
    EXPECT_EQ(slurp(commands.history_path), expected);

    LoginHistoryManager logins;
    // The same text serves for logins, because the rule looks at the stamp and not at the rest of
    // the line.
    write_raw(logins.history_path, text);
    logins.cleanup_old_logins();
    EXPECT_EQ(slurp(logins.history_path), expected);
}

TEST_F(HistoryTest, CutOffCountsRealSecondsAcrossDaylightSavingChange) {
    // 2026-10-25 03:00 CEST becomes 02:00 CET: that day has 25 hours.
    now_ = local(2026, 10, 25, 12, 0, 0);
    CommandHistoryManager commands;
    // Now is 12:00 CET, or 11:00 UTC. Going back 86400 seconds gives 11:00 UTC on the 24th, which
    // was 13:00 CEST. The line from 12:30 lies before that and the one from 13:30 after it,
    // although a comparison of wall-clock times would keep both.
    write_raw(commands.history_path,
              "[2026-10-24 12:30:00] (a): 23.5 wall hours but 24.5 real hours ago, removed\n"
              "[2026-10-24 13:30:00] (a): 23.5 real hours ago, kept\n");
    commands.cleanup_old_commands();
    EXPECT_EQ(slurp(commands.history_path),
              "[2026-10-24 13:30:00] (a): 23.5 real hours ago, kept\n");
}

TEST_F(HistoryTest, CleanupOfAMissingFileCreatesNothing) {
    CommandHistoryManager commands;
    commands.cleanup_old_commands();
    EXPECT_FALSE(fs::exists(commands.history_path));
}

TEST_F(HistoryTest, FailedCleanupRewriteLeavesOldContent) {
    CommandHistoryManager commands;
    // The first line is due for removal, so the cleanup has a reason to rewrite the file and
    // reaches the forced failure.
    const std::string old = "[2020-01-01 00:00:00] (a): old\n[2026-07-15 11:59:00] (a): new\n";
    write_raw(commands.history_path, old);
    // Has to be switched off again after the cleanup, since the setting outlasts this test.
    set_atomic_write_failure_after(5);
    testing::internal::CaptureStdout();
    commands.cleanup_old_commands();
    const std::string out = testing::internal::GetCapturedStdout();
    set_atomic_write_failure_after(-1);
    EXPECT_EQ(slurp(commands.history_path), old);
    EXPECT_EQ(
        out.rfind("Error cleaning up history file " + commands.history_path.string() + ": ", 0), 0u)
        << out;
}

TEST_F(HistoryTest, AppendsFromManyThreadsNeverInterleave) {
    set_clock({});  // the real clock, read from every thread
    CommandHistoryManager commands;
    constexpr int kThreads = 8, kLines = 400;
    // Long lines make a torn or mixed write likely to show up in the pattern below.
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            CommandHistoryManager own;  // separate instances share the file's lock
            // Odd lines go through the thread's own manager and even ones through the shared
            // manager, so contention occurs both within one object and between objects.
            for (int i = 0; i < kLines; ++i)
                (i % 2 ? own : commands)
                    .add_command("s" + std::to_string(t), std::to_string(i) + payload);
        });
    // The file may be read only after the writers have finished, otherwise the count could fall
    // short.
    for (auto& th : threads) th.join();
    std::istringstream in(slurp(commands.history_path));
    // The whole line has to match, so text from another thread in the middle or a missing line end
    // is caught.
    const std::regex form(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \(s\d\): \d+x{300})");
    std::map<std::string, int> per_session;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, form)) << line.substr(0, 80);
        // Takes the two characters after the bracket, such as "s3". This works only while thread
        // numbers have a single digit.
        ++per_session[line.substr(line.find('(') + 1, 2)];
        ++n;
    }
    // 8 threads with 400 lines each make 3200. The counts per session then show that no thread's
    // lines were lost in favour of another's.
    EXPECT_EQ(n, kThreads * kLines);
    for (auto& [s, count] : per_session) EXPECT_EQ(count, kLines) << s;
}

// A missing file yields a message, while a cleared one yields an empty text. Clearing empties the
// file but leaves it in place.
TEST_F(HistoryTest, ReadingAndClearing) {
    CommandHistoryManager commands;
    EXPECT_EQ(commands.get_history(), "No command history found.");
    commands.add_command("a", "uptime");
    EXPECT_EQ(commands.get_history(), "[2026-07-15 12:00:00] (a): uptime\n");
    EXPECT_TRUE(commands.clear_history());
    EXPECT_TRUE(fs::exists(commands.history_path));
    EXPECT_EQ(fs::file_size(commands.history_path), 0u);
    EXPECT_EQ(commands.get_history(), "");
    fs::remove(commands.history_path);
    EXPECT_TRUE(commands.clear_history());  // creates the file when missing
    EXPECT_TRUE(fs::exists(commands.history_path));
}

// Folders stand at the file paths because opening one for writing fails even for the superuser,
// whereas removed permissions would not stop that account.
TEST_F(HistoryTest, FailuresAreReportedOnStandardOutput) {
    CommandHistoryManager commands;
    LoginHistoryManager logins;
    // The paths are folders: every open for writing fails, reading fails too.
    fs::create_directory(commands.history_path);
    fs::create_directory(logins.history_path);
    testing::internal::CaptureStdout();
    commands.add_command("a", "ls");
    logins.add_login(ConnectionDetails{{"label", "a"}});
    const bool cleared = commands.clear_history();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(cleared);
    EXPECT_NE(out.find("Error writing to command history: "), std::string::npos) << out;
    EXPECT_NE(out.find("Error writing to login history: "), std::string::npos) << out;
    EXPECT_NE(out.find("Error clearing history file: "), std::string::npos) << out;
    // A reading error comes back as the returned text, unlike the writing errors, which are
    // printed.
    EXPECT_EQ(commands.get_history().rfind("Error reading history file: ", 0), 0u)
        << commands.get_history();
}

// The valid case is a leap day, converted to seconds and back, so its result does not depend on
// the zone. The rejected ones include the same day in a common year, month 0 and 13, minute 60, a
// one-digit month, a letter in the seconds and a trailing space: the text must have the full form
// with nothing after it.
TEST(HistoryTime, ParsesOnlyTheWrittenForm) {
    double t = 0;
    EXPECT_TRUE(history::parse_local_time("2024-02-29 23:59:59", &t));
    EXPECT_EQ(history::format_local_time(t), "2024-02-29 23:59:59");
    for (const char* bad : {"2023-02-29 00:00:00", "2024-13-01 00:00:00", "2024-00-10 00:00:00",
                            "2024-01-01 00:60:00", "2024-1-01 00:00:00", "2024-01-01 00:00:0a",
                            "2024-01-01 00:00:00 ", ""})
        EXPECT_FALSE(history::parse_local_time(bad, &t)) << bad;
}

}  // namespace
