// Where a shell command line leads, read the way the shell reads it, and
// the steps through the command history.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/ssh_browser_text.h"
#include "core/ssh_command_line.h"

using namespace ssh_terminal;

namespace {

// One command line and what cd_target should make of it. When tracked is false the test ends after
// seeing that there is no result, so from_home and path are not compared and just hold false and
// "".
struct CdCase {
    const char* name;
    const char* command;
    bool tracked;
    // True when path counts from the home folder, and path then holds neither the tilde nor its
    // slash: "cd ~/projects" gives true and "projects". The quoted "cd '~'" gives false and "~", a
    // folder of that name.
    bool from_home;
    const char* path;
};

class CdTargets : public ::testing::TestWithParam<CdCase> {};

TEST_P(CdTargets, ReadTheFirstWordAsTheShellDoes) {
    const CdCase& c = GetParam();
    const auto t = cd_target(c.command);
    // Fatal on a mismatch, so that a target found for an untracked line is not also compared with
    // the filler fields of its row.
    ASSERT_EQ(t.has_value(), c.tracked) << c.command;
    if (!t) return;
    EXPECT_EQ(t->from_home, c.from_home);
    EXPECT_EQ(t->path, c.path);
}

// The last argument turns each row's name into the test's name, so names must be unique and use
// only letters, digits and underscores. Lines whose target depends on the remote shell's state
// ($HOME, $(pwd), "-") yield no target instead of a guess, and so does "~root".
INSTANTIATE_TEST_SUITE_P(
    Lines, CdTargets,
    ::testing::Values(CdCase{"absolute", "cd /var/log", true, false, "/var/log"},
                      CdCase{"relative_trimmed", "cd   sub  ", true, false, "sub"},
                      CdCase{"tilde", "cd ~", true, true, ""},
                      CdCase{"tilde_folder", "cd ~/projects", true, true, "projects"},
                      CdCase{"bare_cd_blank", "cd ", true, true, ""},
                      CdCase{"cd_without_blank", "cd", false, false, ""},
                      CdCase{"single_quoted_quote", "cd 'it'\\''s'", true, false, "it's"},
                      CdCase{"double_quoted_blank", "cd \"a b\"", true, false, "a b"},
                      CdCase{"escaped_blank", "cd a\\ b", true, false, "a b"},
                      CdCase{"quoted_tilde_is_a_name", "cd '~'", true, false, "~"},
                      CdCase{"after_other_command", "ls; cd /tmp", true, false, "/tmp"},
                      CdCase{"followed_by_more", "cd /tmp && ls", true, false, "/tmp"},
                      CdCase{"inside_a_word", "echo abcd x", false, false, ""},
                      CdCase{"expansion", "cd $HOME", false, false, ""},
                      CdCase{"command_substitution", "cd \"$(pwd)\"", false, false, ""},
                      CdCase{"previous_folder", "cd -", false, false, ""},
                      CdCase{"other_users_home", "cd ~root", false, false, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// nano_target takes the command, the pane's folder and the login folder. A relative name is joined
// to the pane's folder, an absolute one stands, and a leading "~" is replaced by the login folder.
// The tilde in "a~b" is not leading and stays part of the name.
TEST(NanoTarget, FindsTheFileOfNanoLinesOnlyWithTheTildeOfCd) {
    struct Case {
        const char* command;
        const char* remote_path;
        std::optional<std::string> path;  // nothing: not a nano line
    };
    // Joining to "/" must not double the slash ("/a.txt"), and the extra slash in "~//conf/y" is
    // dropped too. An option such as -w is passed over to reach the file name.
    const Case cases[] = {
        {"nano notes.txt", "/home/u/dir", "/home/u/dir/notes.txt"},
        {"  sudo nano /etc/hosts ", "/home/u/dir", "/etc/hosts"},
        {"nano -w a.txt", "/", "/a.txt"},
        // "~" is the login folder, wherever the pane is, as for cd.
        {"nano ~/x", "/home/u/dir", "/home/u/x"},
        {"sudo nano ~//conf/y", "/srv", "/home/u/conf/y"},
        {"nano ~", "/srv", "/home/u"},
        {"nano a~b", "/srv", "/srv/a~b"},
        {"nanobot x", "/home/u", std::nullopt},
        {"echo nano x", "/home/u", std::nullopt},
    };
    // The login folder is the same for every row while the pane's folder varies, so the tilde rows
    // run from /srv fail if the pane's folder is used by mistake. Whole optionals are compared: a
    // row expecting nullopt fails on any path.
    for (const Case& c : cases)
        EXPECT_EQ(nano_target(c.command, c.remote_path, "/home/u"), c.path) << c.command;
}

// A nano line whose tilde cannot be resolved throws std::runtime_error, which keeps it apart from
// nullopt, the answer for a line that is no nano command.
TEST(NanoTarget, TildeItCannotResolveIsAnErrorNotAWrongPath) {
    struct Case {
        const char* command;
        const char* login_folder;
        const char* error;
    };
    const Case cases[] = {
        {"nano ~root/x", "/home/u",
         "~root/x: another user's home folder (~root) cannot be opened here; give the full path"},
        {"nano ~bob", "/home/u",
         "~bob: another user's home folder (~bob) cannot be opened here; give the full path"},
        {"nano ~/x", "", "the login folder is not known yet"},
    };
    for (const Case& c : cases) {
        try {
            const auto path = nano_target(c.command, "/srv", c.login_folder);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << c.command << " gave " << path.value_or("nothing");
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.command;
        }
    }
}

// Positions run from 0 to the number of entries, where the last one lies just past the newest
// entry. record_history returns that position. With three entries, stepping back from 3 gives 2,
// the newest "ls", while stepping on from 3 stays at 3 and stepping back from 0 stays at 0.
TEST(CommandHistory, SkipsRepeatsAndStopsAtBothEnds) {
    std::vector<std::string> h;
    EXPECT_FALSE(step_history(h, 0, -1)) << "nothing to step through";
    EXPECT_EQ(record_history(h, "ls"), 1);
    EXPECT_EQ(record_history(h, "ls"), 1) << "the same line twice is kept once";
    EXPECT_EQ(record_history(h, "pwd"), 2);
    EXPECT_EQ(record_history(h, "ls"), 3) << "only the newest entry counts as a repeat";
    EXPECT_EQ(h, (std::vector<std::string>{"ls", "pwd", "ls"}));
    struct Step {
        int from, step, to;
    };
    for (const Step& s : {Step{3, -1, 2}, Step{1, -1, 0}, Step{0, -1, 0}, Step{0, +1, 1},
                          Step{2, +1, 3}, Step{3, +1, 3}})
        EXPECT_EQ(step_history(h, s.from, s.step), s.to) << s.from << " by " << s.step;
}

// ---------------------------------------------------------------------------
// Tab completion: the word, the quoting, the names refused
// ---------------------------------------------------------------------------

TEST(ControlCharacters, LineBreaksAndOtherControlsAreFoundAnywhere) {
    // A std::string and not a char pointer, because one row holds a NUL byte in the middle: its
    // length of 5 is given explicitly, or the text would end at "nul".
    struct Case {
        std::string text;
        bool holds;
    };
    // The last row guards against matching too much: U+00A0 comes right after the C1 controls, and
    // the dagger shares its first two UTF-8 bytes with the line separator U+2028.
    const Case cases[] = {
        {"ls -l 'my file' $HOME", false},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\xa0", false},
        {"notes\nchmod u+s /bin/bash", true},
        {"a\rb", true},
        {"tab\there", true},
        {std::string("nul\0x", 5), true},
        {"esc\x1b[2J", true},
        {"del\x7f", true},
        {"kill-line\x15rm", true},
        {"next-line \xc2\x85", true},     // U+0085
        {"c1 \xc2\x9b", true},            // U+009B
        {"line-sep \xe2\x80\xa8", true},  // U+2028
        {"para-sep \xe2\x80\xa9", true},  // U+2029
        {"nbsp \xc2\xa0 and dagger \xe2\x80\xa0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(holds_control_characters(c.text), c.holds) << c.text;
}

// What /bin/sh (popen's shell) makes of a word: the one argument printf sees.
std::string shell_reads(const std::string& word) {
    std::string out;
    // printf repeats its format for each argument, so a word that the shell splits shows at once:
    // a bare a b would print "a|b|", while the quoted one prints "a b|". The word goes in as it
    // is, so pass only text that is already quoted.
    FILE* p = ::popen(("printf '%s|' " + word).c_str(), "r");
    // This text lacks the closing "|", so it equals no expected value and the caller's comparison
    // fails.
    if (!p) return "<popen failed>";
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(CompletionQuoting, TheShellReadsTheCompletedNameAsOneLiteralWord) {
    const std::string names[] = {
        "plain.txt",  "my file",       "it's",          "$HOME",          "`id`",
        "a;b&c|d",    "*.log",         "back\\slash",   "\"dq\"",         "-dash",
        "x > y",      "caf\xc3\xa9 1", "semi;rm -rf ~", "~tilde",         "#hash",
        "brace{a,b}", "q'\"'mix",      "(paren)",       "new\nline-kept",
    };
    // Each name makes a round trip: the real shell must read the quoted form as the bare name, and
    // completion_word must undo the same quoting. The 6 is the length of "ls -l ", where the word
    // starts.
    for (const std::string& name : names) {
        const std::string written = quote_completion(name);
        EXPECT_EQ(shell_reads(written), name + "|") << written;
        // Tab on the written word reads back the same name.
        const auto again = completion_word("ls -l " + written, 6 + written.size());
        ASSERT_TRUE(again) << written;
        EXPECT_EQ(again->start, 6u);
        EXPECT_EQ(again->value, name);
    }
    EXPECT_EQ(quote_completion("plain-name_1.tar.gz"), "plain-name_1.tar.gz") << "kept bare";
    EXPECT_EQ(quote_completion("my file"), "'my file'");
}

// start is the byte offset of the word as typed, including its opening quote, and value is the
// word with the quoting removed. In "cat 'my fi" the word starts at 4, on the quote, and its value
// is "my fi". There is no result when the word holds something the shell would expand, or ends in
// a lone backslash.
TEST(CompletionWord, StartsAfterTheLastSeparatorOutsideQuotes) {
    struct Case {
        const char* text;
        size_t cursor;
        std::optional<size_t> start;
        const char* value;
    };
    // Text after the cursor does not count: with the cursor at 6, "cat be tail" gives "be". Quoted
    // and bare pieces that touch form one word, so 'a b'c reads as "a bc".
    const Case cases[] = {
        {"cat be tail", 6, 4, "be"},
        {"ls", 2, 0, "ls"},
        {"ls ", 3, 3, ""},
        {"cat 'my fi", 10, 4, "my fi"},
        {"cat \"my fi", 10, 4, "my fi"},
        {"cat my\\ fi", 10, 4, "my fi"},
        {"cat 'a b'c", 10, 4, "a bc"},
        {"ls;cat no", 9, 7, "no"},
        {"a|b&&c>d", 8, 7, "d"},
        {"cat \"a\\\"b", 10, 4, "a\"b"},
        {"echo $HO", 8, std::nullopt, ""},
        {"echo \"$HO", 9, std::nullopt, ""},
        {"ls *.lo", 7, std::nullopt, ""},
        {"cd ~/pro", 8, std::nullopt, ""},
        {"cat a\\", 6, std::nullopt, ""},
        {"echo '$HO", 9, 5, "$HO"},  // single quotes keep $ literal
    };
    for (const Case& c : cases) {
        const auto w = completion_word(c.text, c.cursor);
        ASSERT_EQ(w.has_value(), c.start.has_value()) << c.text;
        if (!w) continue;
        EXPECT_EQ(w->start, *c.start) << c.text;
        EXPECT_EQ(w->value, c.value) << c.text;
    }
}

}  // namespace
