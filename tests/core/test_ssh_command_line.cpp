// Where a shell command line leads, read the way the shell reads it, and
// the steps through the command history.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ssh_command_line.h"

using namespace ssh_terminal;

namespace {

struct CdCase {
    const char* name;
    const char* command;
    // False means that cd_target gives nothing; the two fields below are then not compared.
    bool tracked;
    // When true, path is relative to the home folder, and an empty path means home itself.
    bool from_home;
    const char* path;
};

class CdTargets : public ::testing::TestWithParam<CdCase> {};

TEST_P(CdTargets, ReadTheFirstWordAsTheShellDoes) {
    const CdCase& c = GetParam();
    const auto t = cd_target(c.command);
    ASSERT_EQ(t.has_value(), c.tracked) << c.command;
    if (!t) return;
    EXPECT_EQ(t->from_home, c.from_home);
    EXPECT_EQ(t->path, c.path);
}

// A target is taken only where the shell would see cd as a command: at the start or after a
// separator, not inside "abcd". Quotes and backslashes are resolved first, so a quoted "~" is a
// folder of that name while a bare one is home. Anything that needs the shell's own state, such as
// variables, substitutions, "cd -" or another user's home, is left untracked.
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
    [](const auto& info) { return std::string(info.param.name); });

TEST(NanoTarget, FindsTheFileOfNanoLinesOnly) {
    // A relative name is joined to the folder given as second argument, whereas an absolute one
    // ignores it. Leading blanks, sudo and options such as -w are skipped.
    EXPECT_EQ(nano_target("nano notes.txt", "/home/u"), "/home/u/notes.txt");
    EXPECT_EQ(nano_target("  sudo nano /etc/hosts ", "/home/u"), "/etc/hosts");
    EXPECT_EQ(nano_target("nano -w a.txt", "/"), "/a.txt");
    // The command must be the whole word nano in command position, so neither a longer word nor an
    // argument of echo matches.
    EXPECT_FALSE(nano_target("nanobot x", "/home/u"));
    EXPECT_FALSE(nano_target("echo nano x", "/home/u"));
}

TEST(CommandHistory, SkipsRepeatsAndStopsAtBothEnds) {
    std::vector<std::string> h;
    EXPECT_FALSE(step_history(h, 0, -1)) << "nothing to step through";
    // The result is the position just past the newest entry, which equals the number of entries.
    EXPECT_EQ(record_history(h, "ls"), 1);
    EXPECT_EQ(record_history(h, "ls"), 1) << "the same line twice is kept once";
    EXPECT_EQ(record_history(h, "pwd"), 2);
    EXPECT_EQ(record_history(h, "ls"), 3) << "only the newest entry counts as a repeat";
    EXPECT_EQ(h, (std::vector<std::string>{"ls", "pwd", "ls"}));
    struct Step {
        int from, step, to;
    };
    // With three entries the positions run from 0 to 3, where 3 lies past the newest. Stepping
    // back from 0 stays at 0 and stepping on from 3 stays at 3.
    for (const Step& s : {Step{3, -1, 2}, Step{1, -1, 0}, Step{0, -1, 0}, Step{0, +1, 1},
                          Step{2, +1, 3}, Step{3, +1, 3}})
        EXPECT_EQ(step_history(h, s.from, s.step), s.to) << s.from << " by " << s.step;
}

}  // namespace
