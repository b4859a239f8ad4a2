// The SSH terminal: text rules as tables, then the behaviours against a real
// shell on the test sshd, driven through the real input field.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocols/ssh/ssh_shell.h"
#include "sessions/ssh/nano_editor_window.h"
#include "sessions/ssh/ssh_browser_rows.h"
#include "sessions/ssh/ssh_terminal.h"
#include "sessions/terminal_view.h"
#include "test_ssh_session_support.h"

using namespace ssh_terminal;
using sshtest::output_text;
using sshtest::pump;
using sshtest::SessionRig;
using sshtest::type_command;
using sshtest::wait_for_output;
using sshtest::wait_until;

namespace {

// ---------------------------------------------------------------------------
// Text rules
// ---------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    // A std::string rather than a const char*, because one case holds a NUL byte, at which a C
    // string would end.
    std::string in;
    std::string out;
};

class Utf8Dropping : public ::testing::TestWithParam<DecodeCase> {};

// Each input is decoded by itself, with no memory of a chunk before it. A character cut by the
// chunk border therefore loses both halves: "ab" followed by byte C3 gives "ab", and byte A9
// followed by "cd" gives "cd".
TEST_P(Utf8Dropping, KeepsValidTextAndDropsTheRest) {
    EXPECT_EQ(decode_utf8_dropping_invalid(GetParam().in), GetParam().out);
}

// The expected values follow from the UTF-8 rules. C0 80 and E0 80 80 are overlong forms of
// U+0000, ED A0 80 is the surrogate U+D800, and F4 90 80 80 would be U+110000, one past the last
// code point. After the broken E2 82 the "(" can't continue a character, so it is kept as a new
// one. The literal after A9 is split, since the compiler would read "cd" as more hex digits. The
// NUL case gives its length of 6, as the constructor would otherwise stop after "a".
INSTANTIATE_TEST_SUITE_P(
    Chunks, Utf8Dropping,
    ::testing::Values(DecodeCase{"ascii", "plain $ text\n", "plain $ text\n"},
                      DecodeCase{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8F\xA0",
                                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8F\xA0"},
                      DecodeCase{"first_half_at_the_end", "ab\xC3", "ab"},
                      DecodeCase{"second_half_at_the_start",
                                 "\xA9"
                                 "cd",
                                 "cd"},
                      DecodeCase{"three_bytes_cut_after_two", "x\xE2\x82", "x"},
                      DecodeCase{"four_bytes_cut_after_three", "x\xF0\x9F\x8F", "x"},
                      DecodeCase{"broken_sequence_keeps_the_next_char", "a\xE2\x82(b", "a(b"},
                      DecodeCase{"overlong_two_bytes", "\xC0\x80z", "z"},
                      DecodeCase{"overlong_three_bytes", "\xE0\x80\x80z", "z"},
                      DecodeCase{"surrogate", "\xED\xA0\x80z", "z"},
                      DecodeCase{"above_the_last_code_point", "\xF4\x90\x80\x80z", "z"},
                      DecodeCase{"never_a_start_byte", "\xF5\xFFz", "z"},
                      DecodeCase{"nul_and_escape_pass", std::string("a\0\x1b[0m", 6),
                                 std::string("a\0\x1b[0m", 6)}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct PromptCase {
    const char* name;
    const char* chunk;
    std::optional<const char*> label;
};

class PromptDetection : public ::testing::TestWithParam<PromptCase> {};

// The cases agree on one rule: trim the chunk, take its last line, and use it as the label if a "$
// " or "# " is still in it. "[$ box]$ " trims to "[$ box]$", which keeps the blank after its first
// "$"; "user@host:~$ " loses its only blank and gives no label.
TEST_P(PromptDetection, TakesTheLastLineOfTheTrimmedChunk) {
    const auto got = detect_prompt(QString::fromUtf8(GetParam().chunk));
    ASSERT_EQ(got.has_value(), GetParam().label.has_value()) << GetParam().chunk;
    if (got) {
        EXPECT_EQ(*got, QString::fromUtf8(*GetParam().label));
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, PromptDetection,
                         ::testing::Values(
                             // The trim takes the blank after a trailing "$": no change.
                             PromptCase{"bare_dollar_prompt", "ls\nfile\n$ ", std::nullopt},
                             PromptCase{"user_prompt_ending_in_dollar", "user@host:~$ ",
                                        std::nullopt},
                             PromptCase{"dollar_blank_inside", "out\n[$ box]$ ", "[$ box]$"},
                             PromptCase{"root_prompt_with_command", "root@h:/# ls", "root@h:/# ls"},
                             PromptCase{"only_the_last_line", "a$ b\nplain", std::nullopt},
                             PromptCase{"empty", "", std::nullopt}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(CommonPrefix, NeverEndsInsideACharacter) {
    EXPECT_EQ(longest_common_prefix({QStringLiteral("beta1"), QStringLiteral("beta2")}),
              QStringLiteral("beta"));
    // Both emoji are surrogate pairs in a QString: D83C DFE0 and D83C DF0D. Compared by code unit
    // they share D83C, and a prefix ending there would hold half a character, so the result has to
    // stop at "x".
    EXPECT_EQ(
        longest_common_prefix({QString::fromUtf8("x\U0001F3E0"), QString::fromUtf8("x\U0001F30D")}),
        QStringLiteral("x"));
    // The cursor at 6 stands right after "be", and that word starts at 4, after "cat ". With no
    // blank before the cursor the word starts at 0.
    EXPECT_EQ(completion_word_start(QStringLiteral("cat be tail"), 6), 4);
    EXPECT_EQ(completion_word_start(QStringLiteral("ls"), 2), 0);
}

// ---------------------------------------------------------------------------
// Output path without a server
// ---------------------------------------------------------------------------

TEST(TerminalOutput, AppendsFromManyThreadsKeepEachThreadsOrder) {
    // connect() is not called here, so the session has a view but no shell; whatever the output
    // shows comes from the appends below.
    testsupport::TempHome home;
    QWidget frame;
    auto s = std::make_shared<SSHSession>(
        SessionContext{&frame, ConnectionDetails{{"label", "x"}}, 0, nullptr, {}});
    s->build_ui(false);
    constexpr int kThreads = 4, kLines = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                s->terminal().append_to_terminal("t" + std::to_string(t) + ":" + std::to_string(i) +
                                                 "\n");
        });
    for (auto& w : writers) w.join();
    // Widgets may only be changed on the UI thread, so the writers' lines need the event loop to
    // get into the view. 4 threads times 400 lines make 1600 line breaks to wait for.
    ASSERT_TRUE(wait_until([&] {
        const std::string text = output_text(*s);
        return std::count(text.begin(), text.end(), '\n') >= kThreads * kLines;
    }));
    std::istringstream lines(output_text(*s));
    // next[t] is the line number expected from thread t. Lines of different threads may mix in any
    // order, but "t2:7" may only come after "t2:6". line[1] is the thread number, which works
    // while kThreads stays below 10.
    std::vector<int> next(kThreads, 0);
    std::string line;
    int total = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const int t = line[1] - '0';
        EXPECT_EQ(line, "t" + std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);

    // The area keeps the newest lines up to its limit.
    QString many;
    // Rows 0 to MAX_OUTPUT_LINES + 49 are 50 more than the limit, so the oldest have to go. The
    // text is read right after the append without a wait, so this call must take effect before it
    // returns.
    for (int i = 0; i < MAX_OUTPUT_LINES + 50; ++i) many += QStringLiteral("row %1\n").arg(i);
    s->terminal()._append_to_terminal(many);
    const QString kept = s->terminal().view()->toPlainText();
    EXPECT_LE(s->terminal().view()->line_count(), static_cast<size_t>(MAX_OUTPUT_LINES));
    EXPECT_TRUE(kept.contains(QStringLiteral("row %1\n").arg(MAX_OUTPUT_LINES + 49)));
    EXPECT_FALSE(kept.contains(QStringLiteral("row 0\n")));

    // Clear empties the area and leaves the prompt label alone.
    s->terminal()._append_to_terminal(QStringLiteral("x\n[$ box]$ "));
    EXPECT_EQ(s->terminal().prompt_label()->text(), QStringLiteral("[$ box]$"));
    QTest::mouseClick(s->terminal().clear_button(), Qt::LeftButton);
    EXPECT_TRUE(output_text(*s).empty());
    EXPECT_EQ(s->terminal().prompt_label()->text(), QStringLiteral("[$ box]$"));
    // Without a shell, Return and Ctrl+C do nothing.
    s->terminal().input()->setEnabled(true);
    s->terminal().input()->setText(QStringLiteral("ls"));
    QTest::keyClick(s->terminal().input(), Qt::Key_Return);
    QTest::keyClick(s->terminal().input(), Qt::Key_C, Qt::ControlModifier);
    pump(50);
    EXPECT_EQ(s->terminal().input()->text(), QStringLiteral("ls"));
    EXPECT_TRUE(output_text(*s).empty());
    EXPECT_TRUE(s->terminal().command_history().empty());
}

// ---------------------------------------------------------------------------
// Against the real shell
// ---------------------------------------------------------------------------

std::vector<std::string> history_file_lines(const SessionRig& rig) {
    // A file that does not exist gives no lines, just like an empty one; the check made before any
    // command is recorded relies on that.
    std::ifstream in(rig.home.path() / ".tovarin_history.txt");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

TEST(SshTerminal, HistoryKeepsOneOfTwoEqualNeighboursAndTheStoreBoth) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    TerminalInput* input = s->terminal().input();

    // Up and Down with no history leave the field alone.
    input->setText(QStringLiteral("draft"));
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text(), QStringLiteral("draft"));

    type_command(*s, "");
    EXPECT_TRUE(s->terminal().command_history().empty());
    EXPECT_TRUE(history_file_lines(rig).empty());

    type_command(*s, "echo one-1");
    type_command(*s, "echo one-1");
    type_command(*s, "echo two-2");
    EXPECT_TRUE(wait_for_output(*s, "two-2\n"));
    // Three commands were sent, but this history holds two, as the repeat of its neighbour is left
    // out; the file below has all three. The index 2 equals the size: it stands one past the
    // newest entry.
    EXPECT_EQ(s->terminal().command_history(),
              (std::vector<std::string>{"echo one-1", "echo two-2"}));
    EXPECT_EQ(s->terminal().history_index(), 2);
    EXPECT_TRUE(input->text().isEmpty());
    const auto lines = history_file_lines(rig);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("test@sshd"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("echo one-1"), std::string::npos) << lines[0];

    // From index 2 the six key presses lead to 1, 0, 0, 1, 2, 2: the walk stops at either end and
    // does not wrap round.
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text(), QStringLiteral("echo two-2"));
    QTest::keyClick(input, Qt::Key_Up);
    QTest::keyClick(input, Qt::Key_Up);  // the oldest stays
    EXPECT_EQ(input->text(), QStringLiteral("echo one-1"));
    QTest::keyClick(input, Qt::Key_Down);
    EXPECT_EQ(input->text(), QStringLiteral("echo two-2"));
    QTest::keyClick(input, Qt::Key_Down);  // past the newest: empty
    EXPECT_TRUE(input->text().isEmpty());
    QTest::keyClick(input, Qt::Key_Down);
    EXPECT_TRUE(input->text().isEmpty());
    EXPECT_EQ(input->window()->focusWidget(), input) << "Up and Down never move the focus";
}

TEST(SshTerminal, NanoLinesGoToTheShellOnlyWithoutNano) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    // The test server has no nano: the line goes to the shell unchanged.
    ASSERT_FALSE(s->terminal().nano_installed());
    // The part before the semicolon fails in the shell, whose own "not found" message shows that
    // the line got there.
    type_command(*s, "nano notes.txt; echo after-nano");
    EXPECT_TRUE(wait_for_output(*s, "after-nano\n"));
    EXPECT_NE(output_text(*s).find("nano: not found"), std::string::npos);

    // With nano, the line opens the editor (a stand-in here) and the shell gets nothing.
    s->terminal().set_nano_installed(true);
    // opened takes the paths in the order in which the editor was asked for. The second handler
    // throws instead of recording, so "nano x" leaves no entry here.
    std::vector<std::string> opened;
    s->terminal().set_open_nano_editor_with_path(
        [&](const std::string& p) { opened.push_back(p); });
    type_command(*s, "nano notes.txt");
    type_command(*s, "sudo nano /etc/hostname");
    s->terminal().set_open_nano_editor_with_path(
        [](const std::string&) { throw std::runtime_error("busy"); });
    type_command(*s, "nano x");
    // Output arrives in order, so once the marker is there, any echo of the nano lines would be
    // there too, and its absence below means something.
    type_command(*s, "echo marker-3");
    EXPECT_TRUE(wait_for_output(*s, "marker-3\n"));
    // A relative name is joined to the folder of the remote tree, an absolute one is passed on as
    // it is, and a leading sudo is dropped.
    EXPECT_EQ(opened, (std::vector<std::string>{s->browser().remote_path() + "/notes.txt",
                                                "/etc/hostname"}));
    EXPECT_NE(output_text(*s).find("[ERROR] Could not open nano: busy"), std::string::npos);
    EXPECT_EQ(output_text(*s).find("sudo nano"), std::string::npos);
}

TEST(SshTerminal, NanoTildeOpensTheFileInTheLoginFolderWhereverThePaneIs) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::filesystem::path home = testsupport::SshdFixture::home();
    ASSERT_EQ(rig.sshd.run_as_user("printf 'text in the home\\n' > " +
                                   ssh_browser::shell_quote((home / "x").string())),
              0);
    // The pane elsewhere, so that a join to it would show.
    const std::string elsewhere = rig.sshd.user_dir().string();
    type_command(*s, "cd " + elsewhere);
    ASSERT_TRUE(sshtest::wait_for_remote_path(*s, elsewhere));
    s->terminal().set_nano_installed(true);

    // Joined to the pane, the path would be elsewhere + "/~/x"; it has to become the x in the
    // login folder instead.
    type_command(*s, "nano ~/x");
    NanoEditorWindow* editor = nullptr;
    // Nothing hands the editor to the test, so it is looked up among the top-level windows. busy()
    // must be false as well, or the text could be read before the file has arrived.
    ASSERT_TRUE(wait_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* e = dynamic_cast<NanoEditorWindow*>(w); e && e->isVisible() && !e->busy())
                editor = e;
        return editor != nullptr;
    }));
    EXPECT_EQ(editor->path(), (home / "x").string());
    EXPECT_EQ(editor->text_area()->toPlainText(), QStringLiteral("text in the home\n"))
        << "the file was read from the server";
    editor->close_window();
    // The windows are searched afresh instead of asking editor, a pointer that need not stay valid
    // after closing.
    EXPECT_TRUE(wait_until([] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (dynamic_cast<NanoEditorWindow*>(w) && w->isVisible()) return false;
        return true;
    }));

    // Another user's home is named, not guessed; nothing goes to the shell.
    type_command(*s, "nano ~nobody/y");
    EXPECT_TRUE(wait_for_output(
        *s,
        "\n[ERROR] Could not open nano: ~nobody/y: another user's home folder (~nobody) "
        "cannot be opened here; give the full path\n"));
    type_command(*s, "echo marker-4");
    EXPECT_TRUE(wait_for_output(*s, "marker-4\n"));
    // The error text reads "nano: ~nobody", with a colon, so this search can only match an echo of
    // the typed line, which would mean that the shell got it.
    EXPECT_EQ(output_text(*s).find("nano ~nobody"), std::string::npos);
    EXPECT_EQ(s->browser().remote_path(), elsewhere);
}

TEST(SshTerminal, CdMovesTheRemoteTreeWithTheShell) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string base = rig.sshd.user_dir().string();
    ASSERT_EQ(rig.sshd.run_as_user("mkdir -p " + ssh_browser::shell_quote(base + "/it's") + " " +
                                   ssh_browser::shell_quote(base + "/a b")),
              0);
    const std::string login = s->browser().login_folder();

    struct Step {
        std::string command;
        std::string expected;  // remote_path afterwards
    };
    // The steps build on one another, so their order matters: ".." goes back from it's to base,
    // and the missing folder is tried from the login folder, where the tree has to stay. The last,
    // bare cd sends the shell home and leaves the tree at "/".
    const std::vector<Step> steps = {
        {"cd " + base, base}, {"cd 'it'\\''s'", base + "/it's"},
        {"cd ..", base},      {"cd \"a b\"", base + "/a b"},
        {"cd ~", login},      {"cd " + base + "/missing-folder", login},
        {"cd /", "/"},        {"cd", "/"},  // not tracked, though the shell goes home
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        type_command(*s, step.command);
        // Where the expected path is already the current one, as for the missing folder and the
        // bare cd, this can return at once; the check after the pause is what catches a wrong move
        // there.
        EXPECT_TRUE(sshtest::wait_for_remote_path(*s, step.expected, 8000));
        pump(400);  // a late, wrong move would show here
        EXPECT_EQ(s->browser().remote_path(), step.expected);
    }

    // The shell went to the folder with the quote in its name too.
    type_command(*s, "cd " + ssh_browser::shell_quote(base + "/it's") + " && pwd");
    // The needle starts with a line break, so it can't match the echoed command, where the path
    // follows "cd "; pwd puts it at the start of a line. The absolute path also brings shell and
    // tree together again after the bare cd.
    EXPECT_TRUE(wait_for_output(*s, "\n" + base + "/it's\n"));
    EXPECT_TRUE(sshtest::wait_for_remote_path(*s, base + "/it's"));
}

TEST(SshTerminal, TabCompletesOneMatchAndListsSeveral) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string base = rig.sshd.user_dir().string();
    ASSERT_EQ(rig.sshd.run_as_user("cd " + ssh_browser::shell_quote(base) +
                                   " && mkdir alpha_dir && touch beta1.txt beta2.txt gamma1 gamma2 "
                                   "solo.txt"),
              0);
    type_command(*s, "cd " + base);
    ASSERT_TRUE(sshtest::wait_for_remote_path(*s, base));
    // The lists below are read from the output: the shell's echo of the cd
    // and its prompt must be in before them.
    ASSERT_TRUE(sshtest::wait_for_shell_quiet(*s));
    TerminalInput* input = s->terminal().input();

    // One folder: completed with "/", the text after the cursor kept.
    input->setText(QStringLiteral("ls alp -l"));
    input->setCursorPosition(6);
    QTest::keyClick(input, Qt::Key_Tab);
    EXPECT_TRUE(wait_until([&] { return input->text() == QStringLiteral("ls alpha_dir/ -l"); }))
        << input->text().toStdString();
    // "ls " takes 3 characters and "alpha_dir/" takes 10, so position 13 is right after the slash
    // and before the kept " -l".
    EXPECT_EQ(input->cursorPosition(), 13);
    EXPECT_EQ(input->window()->focusWidget(), input) << "Tab never moves the focus";

    // One file: no "/".
    input->setText(QStringLiteral("cat sol"));
    QTest::keyClick(input, Qt::Key_Tab);
    EXPECT_TRUE(wait_until([&] { return input->text() == QStringLiteral("cat solo.txt"); }));

    // Several with a longer common beginning: extended, and listed.
    const QString prompt = s->terminal().prompt_label()->text();
    input->setText(QStringLiteral("cat be"));
    QTest::keyClick(input, Qt::Key_Tab);
    // beta1.txt and beta2.txt differ right after "beta", so the word grows from "be" to "beta" and
    // no further.
    EXPECT_TRUE(wait_until([&] { return input->text() == QStringLiteral("cat beta"); }));
    // The listing is headed by the line as it stood when Tab was pressed, "cat be", not by the
    // extended one.
    EXPECT_TRUE(wait_for_output(*s, "\ncat be\n"));
    const std::string out = output_text(*s);
    EXPECT_TRUE(out.find("beta1.txt   beta2.txt\n") != std::string::npos ||
                out.find("beta2.txt   beta1.txt\n") != std::string::npos)
        << out;

    // Several sharing nothing longer: the field stays, the list and the prompt follow.
    input->setText(QStringLiteral("ls gamma"));
    QTest::keyClick(input, Qt::Key_Tab);
    EXPECT_TRUE(wait_for_output(*s, "\nls gamma\n"));
    EXPECT_EQ(input->text(), QStringLiteral("ls gamma"));
    const std::string out2 = output_text(*s);
    // rfind takes the last such line, and the needle is 10 characters long with its two line
    // breaks, so listed is everything after it up to the end of the output. The exact comparison
    // shows that the prompt comes last, with nothing after it.
    const std::string listed = out2.substr(out2.rfind("\nls gamma\n") + 10);
    EXPECT_TRUE(listed == "gamma1   gamma2\n" + prompt.toStdString() ||
                listed == "gamma2   gamma1\n" + prompt.toStdString())
        << listed;

    // No match: nothing changes.
    input->setText(QStringLiteral("ls zzz"));
    QTest::keyClick(input, Qt::Key_Tab);
    // A completion that finds nothing leaves no sign to wait for, so the test gives a wrong change
    // a fixed time to appear.
    pump(500);
    EXPECT_EQ(input->text(), QStringLiteral("ls zzz"));
}

TEST(SshTerminal, CtrlCInterruptsTheRunningCommand) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    type_command(*s, "sleep 60");
    ASSERT_TRUE(wait_for_output(*s, "sleep 60"));
    // The echo only shows that the line was typed; the pause gives the shell time to start sleep,
    // so that the interrupt meets a running command.
    pump(300);
    QTest::keyClick(s->terminal().input(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(wait_for_output(*s, "^C\n", 3000));
    type_command(*s, "echo after-interrupt");
    EXPECT_TRUE(wait_for_output(*s, "after-interrupt\n", 5000))
        << "the shell did not stop sleeping";
}

// The visible point of the first character of needle in the output view.
std::optional<QPoint> point_of(TerminalView* v, const QString& needle) {
    // Only the visible text is searched, so text scrolled out of view gives no point. The
    // rectangle is relative to the view while the mouse events go to its viewport, hence the
    // mapping.
    const qsizetype at = v->visible_text().indexOf(needle);
    if (at < 0) return std::nullopt;
    const QRect r = v->visible_char_rect(static_cast<int>(at));
    if (r.isNull()) return std::nullopt;
    return v->viewport()->mapFrom(v, r.center());
}

TEST(SshTerminal, OutputIsSelectedAndCopiedWhileCtrlCStillInterrupts) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    TerminalView* v = s->terminal().view();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->accessibleName(), QStringLiteral("Terminal output: test@sshd"));
    // The main window shows itself once started; then this one is made active.
    ASSERT_TRUE(wait_until([&] { return rig.app->started() && rig.app->isVisible(); }));
    // hasFocus(), which the waits below depend on, is only true for a widget in the active window.
    QWidget* window = s->terminal().input()->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    // The shell works out 6*7, so "copy-me-42" stands only in the output while the echo holds the
    // unevaluated sum; point_of therefore lands on the output line. The sleep keeps the shell busy
    // for the interrupt further down.
    type_command(*s, "echo copy-me-$((6*7)); sleep 60");
    ASSERT_TRUE(wait_for_output(*s, "copy-me-42\n"));
    pump(300);
    const auto at = point_of(v, QStringLiteral("copy-me-42"));
    ASSERT_TRUE(at) << v->visible_text().toStdString();
    QApplication::clipboard()->clear();
    QTest::mouseDClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, *at);
    EXPECT_EQ(v->selected_text(), QStringLiteral("copy-me-42"));
    QTest::keyClick(v, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("copy-me-42"));

    // Back in the command field Ctrl+C is the interrupt, as before.
    QTest::mouseClick(s->terminal().input(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return s->terminal().input()->hasFocus(); }));
    QTest::keyClick(s->terminal().input(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(wait_for_output(*s, "^C\n", 3000));
    type_command(*s, "echo after-$((1+1))");
    EXPECT_TRUE(wait_for_output(*s, "after-2\n", 5000)) << "the shell did not stop sleeping";
    // The clipboard still holds the earlier copy, so Ctrl+C in the command field copied nothing
    // over it.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("copy-me-42"));

    // In the output area without a selection Ctrl+C interrupts too.
    type_command(*s, "sleep 60; echo not-interrupted");
    ASSERT_TRUE(wait_for_output(*s, "sleep 60; echo not-interrupted\n"));
    pump(300);
    // The click moves the focus to the output area and clears the earlier selection; with text
    // still selected, the case without a selection would not be tested.
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    ASSERT_TRUE(wait_until([&] { return v->hasFocus() && !v->has_selected_text(); }));
    QTest::keyClick(v, Qt::Key_C, Qt::ControlModifier);
    type_command(*s, "echo after-$((2+1))");
    EXPECT_TRUE(wait_for_output(*s, "after-3\n", 5000)) << "the shell did not stop sleeping";
}

TEST(SshTerminal, ACharacterSplitAcrossReadsIsDroppedAWholeOneShown) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    // The two bytes of "é" arrive a second apart, so in two reads.
    type_command(*s, "printf 'X\\303'; sleep 1; printf '\\251Y\\n'; printf 'P\\303\\251Q\\n'");
    // The halves C3 and A9 are both dropped, which leaves "XY". In the echoed command a backslash
    // follows the X, so the echo can't match.
    ASSERT_TRUE(wait_for_output(*s, "XY\n"));
    const std::string out = output_text(*s);
    EXPECT_NE(out.find("P\xC3\xA9Q\n"), std::string::npos) << "a whole character is shown";
    // EF BF BD is U+FFFD, the replacement character that many decoders put in place of broken
    // bytes.
    EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos) << "nothing is shown wrongly";
}

TEST(SshTerminal, IdleModeHoldsOutputUntilItEnds) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    type_command(*s, "echo ready-1");
    ASSERT_TRUE(wait_for_output(*s, "ready-1\n"));
    pump(300);
    s->enter_idle_mode();
    ASSERT_TRUE(s->is_idle());
    pump(700);  // the reader is now sleeping in idle mode
    // Taken once the session is idle and earlier output has had time to settle, so a difference
    // after the next pause would come from the held command.
    const std::string before = output_text(*s);
    // Straight to the shell: a key press in the field would itself end idle mode.
    s->shell_channel()->write_line("echo held-2");
    pump(1500);
    EXPECT_EQ(output_text(*s), before);
    s->exit_idle_mode();
    EXPECT_TRUE(wait_for_output(*s, "held-2\n", 3000));
}

TEST(SshTerminal, PromptLabelFollowsTheShellsPrompt) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    // The label needs a prompt that still holds "$ " after trimming. The default prompt trims to a
    // bare "$" and would leave the label alone, as the PromptDetection cases show.
    type_command(*s, "PS1='[$ box]$ '");
    EXPECT_TRUE(wait_until([&] {
        return s->terminal().prompt_label()->text() == QStringLiteral("[$ box]$");
    })) << s->terminal().prompt_label()->text().toStdString();
}

// ---------------------------------------------------------------------------
// Password prompts and hostile names
// ---------------------------------------------------------------------------

// Real key presses into the field, then Return.
void type_keys(TerminalInput* input, const QString& text, bool press_return = true) {
    // Unlike type_command, this adds to whatever the field holds and sends each character as its
    // own key event, so typing itself is tested too. Callers that need an exact line start from an
    // empty field.
    input->setFocus();
    QTest::keyClicks(input, text);
    if (press_return) QTest::keyClick(input, Qt::Key_Return);
}

// masked() and plain() each check both the echo mode and the placeholder, so a field halfway
// between the two states satisfies neither.
bool masked(const TerminalInput* input) {
    return input->echoMode() == QLineEdit::Password &&
           input->placeholderText() == QStringLiteral("Password (not recorded)");
}

bool plain(const TerminalInput* input) {
    return input->echoMode() == QLineEdit::Normal && input->placeholderText().isEmpty();
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(SshTerminal, PasswordPromptMasksTheFieldAndKeepsTheLineOutOfEveryHistory) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    TerminalInput* input = s->terminal().input();
    ASSERT_TRUE(plain(input));
    // Where sudo exists, its case uses -k to drop remembered credentials, so a recent login can't
    // skip the prompt. The wrong password then brings the prompt back, and the loop leaves it with
    // Ctrl+C.
    const bool has_sudo = std::filesystem::exists("/usr/bin/sudo");
    struct Case {
        std::string name;
        std::string command;
        std::string secret;
        std::string answered;  // what shows once the shell has read the secret
        bool asks_again;       // sudo asks three times; Ctrl+C ends it
    };
    // bash is called by name, because read -s is not part of standard sh. The first secret holds a
    // variable, quotes and backquotes: it must reach read unexpanded, and echo prints the value of
    // x without expanding it again.
    std::vector<Case> cases = {
        {"read -s", "bash -c 'read -s -p \"Password: \" x; echo; echo \"got:$x\"'",
         "s3cret-R1 $HOME 'q' `id`", "got:s3cret-R1 $HOME 'q' `id`\n", false},
    };
    // sudo prints its prompt even for a user outside sudoers; without sudo on
    // this machine, the same prompt from read stands in.
    if (has_sudo)
        cases.push_back({"sudo", "sudo -k; sudo true", "s3cret-S2", "Sorry, try again.", true});
    else
        cases.push_back({"sudo's prompt",
                         "bash -c 'read -s -p \"[sudo] password for $(id -un): \" x; echo; "
                         "echo \"got:$x\"'",
                         "s3cret-S2", "got:s3cret-S2\n", false});
    // Collects what both histories should hold in the end: the command lines, and none of the
    // secrets.
    std::vector<std::string> commands;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type_keys(input, QString::fromStdString(c.command));
        commands.push_back(c.command);
        ASSERT_TRUE(wait_until([&] { return masked(input); }, 10000)) << output_text(*s);
        type_keys(input, QString::fromStdString(c.secret), false);
        EXPECT_EQ(input->text().toStdString(), c.secret);
        // The first 6 characters of each secret are "s3cret", enough to notice typing shown in
        // clear, while text() still has to hold the real characters.
        EXPECT_EQ(input->displayText().toStdString().find(c.secret.substr(0, 6)), std::string::npos)
            << "typed in clear";
        QTest::keyClick(input, Qt::Key_Return);
        EXPECT_TRUE(input->text().isEmpty());
        EXPECT_TRUE(wait_for_output(*s, c.answered)) << output_text(*s);
        if (c.asks_again) {
            ASSERT_TRUE(wait_until([&] { return masked(input); }, 10000));
            QTest::keyClick(input, Qt::Key_C, Qt::ControlModifier);
        }
        EXPECT_TRUE(wait_until([&] { return plain(input); }, 10000)) << output_text(*s);
        // The count below is only final once all output of this case is in.
        ASSERT_TRUE(sshtest::wait_for_shell_quiet(*s));
        // The shell never echoed the secret; only the line that shows what it read holds it.
        EXPECT_EQ(count_of(output_text(*s), c.secret), c.asks_again ? 0u : 1u) << output_text(*s);
    }

    // A broadcast that lands on a password prompt is sent, never shown or recorded.
    type_keys(input, QString::fromStdString(cases.front().command));
    commands.push_back(cases.front().command);
    ASSERT_TRUE(wait_until([&] { return masked(input); }, 10000));
    // Starts at -1 to tell "not reported yet" from a reported failure, which is 0. Being atomic,
    // it may be set from another thread.
    std::atomic<int> sent{-1};
    s->terminal().execute_head_command("s3cret-B3", [&](bool ok) { sent = ok ? 1 : 0; });
    EXPECT_TRUE(wait_for_output(*s, "got:s3cret-B3\n"));
    EXPECT_TRUE(wait_until([&] { return sent.load() == 1; }));
    EXPECT_EQ(output_text(*s).find("[HEAD-CMD] s3cret-B3"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return plain(input); }));

    // The next ordinary command is recorded again.
    type_keys(input, QStringLiteral("echo after-$((40+2))"));
    commands.push_back("echo after-$((40+2))");
    EXPECT_TRUE(wait_for_output(*s, "after-42\n"));
    // Four entries are expected: the two cases, the first command again, and the echo. The repeat
    // is not next to its twin, so the rule against equal neighbours does not drop it, and the
    // broadcast adds nothing.
    EXPECT_EQ(s->terminal().command_history(), commands);
    const auto lines = history_file_lines(rig);
    ASSERT_EQ(lines.size(), commands.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(commands[i]), std::string::npos) << lines[i];
        for (const char* secret : {"s3cret-R1", "s3cret-S2", "s3cret-B3"})
            EXPECT_EQ(lines[i].find(secret), std::string::npos) << lines[i];
    }
    // Recall must not offer a secret either: the first Up gives the echo, and the second goes
    // straight to the read command that the broadcast answered.
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text().toStdString(), commands.back());
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text().toStdString(), commands[commands.size() - 2]);
}

TEST(SshTerminal, TabWritesAHostileNameLiterallyOrRefusesIt) {
    SessionRig rig;
    auto s = rig.open();
    ASSERT_TRUE(s);
    const std::string base = rig.sshd.user_dir().string();
    const std::string mark = base + "/MARK";
    // A blank, quotes, $ and ` in one name; a line break in another, whose
    // second line would create the marker in the shell's folder.
    ASSERT_EQ(rig.sshd.run_as_user(
                  "cd " + ssh_browser::shell_quote(base) +
                  " && printf 'literal-ok\\n' > \"$(printf 'it'\"'\"'s a $HOME `x` \"f\"')\"" +
                  " && printf 'x' > \"$(printf 'notes\\ntouch MARK')\""),
              0);
    // ls -b writes the line break in the name as \n, so the name stays on one line and can be
    // searched for. Without this check a name that was never created would make the refusal below
    // meaningless.
    std::string listing;
    rig.sshd.run_as_user("ls -b " + ssh_browser::shell_quote(base), &listing);
    ASSERT_NE(listing.find("notes\\ntouch"), std::string::npos) << listing;
    type_command(*s, "cd " + base);
    ASSERT_TRUE(sshtest::wait_for_remote_path(*s, base));
    ASSERT_TRUE(sshtest::wait_for_shell_quiet(*s));
    TerminalInput* input = s->terminal().input();

    // The quoted one: completed as one literal word the shell reads back.
    type_keys(input, QStringLiteral("cat it"), false);
    QTest::keyClick(input, Qt::Key_Tab);
    // The word is put in single quotes, where $ and backquotes mean nothing to the shell. Its own
    // quote is written as '\'': close the quotes, add an escaped one, open them again.
    const QString completed = QStringLiteral("cat 'it'\\''s a $HOME `x` \"f\"'");
    ASSERT_TRUE(wait_until([&] { return input->text() == completed; }))
        << input->text().toStdString();
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(wait_for_output(*s, "literal-ok\n"));

    // The one with a line break: nothing inserted, a message says why.
    type_keys(input, QStringLiteral("cat no"), false);
    QTest::keyClick(input, Qt::Key_Tab);
    EXPECT_TRUE(wait_for_output(
        *s, "[ERROR] Tab completion skipped a name with control characters: notes\\ntouch MARK\n"));
    EXPECT_EQ(input->text(), QStringLiteral("cat no"));
    QTest::keyClick(input, Qt::Key_Return);

    // A pasted second line never reaches the shell: the line is refused whole.
    QApplication::clipboard()->setText(QStringLiteral("echo pasted\ntouch MARK"));
    input->clear();
    QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
    // Had the field dropped or replaced the line break while pasting, there would be nothing to
    // refuse, so this has to hold first.
    ASSERT_EQ(input->text(), QStringLiteral("echo pasted\ntouch MARK"));
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(wait_for_output(
        *s,
        "[ERROR] The line holds a line break or another control character; it was not sent.\n"));
    EXPECT_EQ(input->text(), QStringLiteral("echo pasted\ntouch MARK")) << "kept for mending";
    // When the shell answers this marker it has dealt with everything sent before, so a missing
    // MARK file means that no touch was run. The shell works in base, which is where the file
    // would be.
    ASSERT_TRUE(sshtest::wait_for_shell_quiet(*s));
    EXPECT_FALSE(std::filesystem::exists(mark)) << output_text(*s);
    // Neither the refused paste nor the skipped name may turn up in the stored history.
    for (const std::string& line : history_file_lines(rig))
        EXPECT_EQ(line.find("touch"), std::string::npos) << line;
}

}  // namespace
