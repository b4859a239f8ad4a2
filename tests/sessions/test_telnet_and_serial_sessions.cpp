// Telnet and serial sessions driven through their real widgets inside the
// real main window, against busybox telnetd and socat pty pairs. Both kinds
// are the same line terminal, so most cases run for each kind with the
// kind's own expectations from one table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/main_app_window.h"
#include "app/viewport_grid.h"
#include "common/availability.h"
#include "common/message_box.h"
#include "common/timing.h"
#include "sessions/serial_session.h"
#include "sessions/telnet_session.h"
#include "sessions/terminal_find_bar.h"
#include "sessions/terminal_view.h"
#include "support/event_loop.h"
#include "support/session_window.h"
#include "support/process.h"
#include "support/socat_pty_fixture.h"
#include "support/telnetd_fixture.h"
#include "support/temp_home.h"
#include "support/timing_guard.h"

using namespace std::chrono_literals;

namespace {

using testsupport::wait_until;

// A file that does not exist or cannot be opened gives an empty string, not an error. The polling
// loops rely on this, since they may read before the other process has created its file.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct DecodeCase {
    const char* name;
    // Filled from C string literals, so a NUL byte in a case would end its text early.
    std::string bytes;
    TextCoding coding;
    std::string text;
};

TEST(DecodeReceived, KeepsOnlyWhatDecodes) {
    // Literals are split after a hex escape because the escape takes in every hex digit that
    // follows: "\xa9b" would be read as one oversized escape, not as the byte a9 and the letter b.
    const DecodeCase cases[] = {
        {"ascii keeps ASCII", "plain\r\n\x03", TextCoding::Ascii, "plain\r\n\x03"},
        {"ascii drops high bytes",
         "a\xc3\xa9"
         "b\xff",
         TextCoding::Ascii, "ab"},
        {"utf8 keeps whole characters",
         "a\xc3\xa9"
         "b \xe2\x82\xac \xf0\x9f\x8f\xa0",
         TextCoding::Utf8,
         "a\xc3\xa9"
         "b \xe2\x82\xac \xf0\x9f\x8f\xa0"},
        {"utf8 drops a character cut at the end", "ab\xe2\x82", TextCoding::Utf8, "ab"},
        {"utf8 drops the rest of a cut character",
         "\x82\xac"
         "cd",
         TextCoding::Utf8, "cd"},
        {"utf8 drops overlong forms",
         "x\xc0\xaf"
         "y",
         TextCoding::Utf8, "xy"},
        {"utf8 drops surrogates",
         "x\xed\xa0\x80"
         "y",
         TextCoding::Utf8, "xy"},
        {"utf8 drops beyond U+10FFFF",
         "x\xf4\x90\x80\x80"
         "y",
         TextCoding::Utf8, "xy"},
        {"utf8 keeps the byte after a bad lead",
         "\xe2"
         "A",
         TextCoding::Utf8, "A"},
    };
    // EXPECT, not ASSERT, so that one failing case still lets the later ones run; the name tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(decode_received(c.bytes, c.coding), c.text) << c.name;
}

// The far end of a session: it can send bytes to the session, show what the
// session sent, and go away.
class Peer {
  public:
    // The fixture owns its peer through a pointer to this base, so the destructor must be virtual
    // for the daemon or the pty pair to be torn down.
    virtual ~Peer() = default;
    // The record a user would have saved for this peer. Tests take a copy and change single keys,
    // such as dropping "label", before opening it.
    virtual ConnectionDetails record() const = 0;
    virtual void send_to_session(const std::string& bytes) = 0;
    // What the session sent so far, once `until` is in it (or 5 s passed).
    virtual std::string sent_by_session(const std::string& until) = 0;
    // Ends the far side abruptly, without telling the session through any call; the session has to
    // notice by itself.
    virtual void go_away() = 0;
    // What the session shows once the peer is ready for the test's bytes.
    virtual QString greeting() const { return {}; }
};

// A telnet daemon whose login program passes bytes through untouched: what
// the test appends to a file goes to the session, and what the session sends
// lands in another file.
class TelnetPeer : public Peer {
  public:
    TelnetPeer() : dir_("tovarin-telnet-peer") {
        ::chmod(dir_.path().c_str(), 0755);
        // The file must exist before the login script runs, because tail gives up on a file it
        // cannot open and nothing would then reach the session.
        std::ofstream(to_session()).close();
        // Raw mode without echo passes bytes such as 0x03 and CR through as data. "tail -c +1"
        // starts at the first byte, so text appended before tail is up is still delivered. "exec
        // cat" keeps the shell's process id, which is the $$ given to --pid, so tail ends when cat
        // does.
        server_ = std::make_unique<testsupport::TelnetdFixture>(
            "stty raw -echo\n"
            "printf 'ready\\r\\n'\n"
            "tail -c +1 -f --pid=$$ '" +
            to_session().string() +
            "' &\n"
            "exec cat > '" +
            from_session().string() + "'\n");
    }
    ConnectionDetails record() const override {
        return {{"protocol", "Telnet"},
                {"label", "tn-box"},
                {"host", "127.0.0.1"},
                {"port", server_->port()}};
    }
    void send_to_session(const std::string& bytes) override {
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // tail can see the bytes at once. Append mode keeps what earlier calls wrote.
        std::ofstream(to_session(), std::ios::app | std::ios::binary) << bytes;
    }
    // Rereads the whole file on each poll, so the result is everything sent since the login and
    // not just what is new. On a timeout it returns what had arrived, and the caller's own check
    // then fails with that text.
    std::string sent_by_session(const std::string& until) override {
        std::string got;
        wait_until([&] {
            got = read_file(from_session());
            return got.find(until) != std::string::npos;
        });
        return got;
    }
    void go_away() override { server_->kill(); }
    // Printed once the terminal is raw: a Ctrl+C before that would end the script.
    QString greeting() const override { return QStringLiteral("ready\n"); }

  private:
    std::filesystem::path to_session() const { return dir_.path() / "to_session"; }
    // Created by the script's redirection when cat starts, so it is missing until then and reads
    // as empty.
    std::filesystem::path from_session() const { return dir_.path() / "from_session"; }
    // Declared before the daemon: the constructor writes into the directory first, and on
    // destruction the daemon goes before the directory its script is using.
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::TelnetdFixture> server_;
};

// Both ends are plain pty devices with no login step, so there is no greeting and open() has
// nothing to wait for beyond the session's widgets.
class SerialPeer : public Peer {
  public:
    ConnectionDetails record() const override {
        return {{"protocol", "Serial (COM)"},
                {"label", "com-box"},
                {"port_path", pty_.device_path()},
                {"baud", 115200}};
    }
    void send_to_session(const std::string& bytes) override { pty_.write(bytes); }
    // Reading a pty consumes the bytes, so they are gathered in seen_ and the full text since the
    // start is returned, as the telnet peer does. If `until` was already seen, the call returns at
    // once without reading.
    std::string sent_by_session(const std::string& until) override {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (seen_.find(until) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            seen_ += pty_.read_for(20ms);
        return seen_;
    }
    void go_away() override { pty_.kill(); }

  private:
    testsupport::SocatPtyFixture pty_;
    std::string seen_;
};

// The table of what differs between the two kinds, as the user sees it.
struct Kind {
    const char* name;
    // A factory and not a peer, because the Kind objects are constants shared by all tests while
    // each test needs a fresh daemon or pty pair.
    std::function<std::unique_ptr<Peer>()> make_peer;
    std::string label;          // from the record
    std::string default_label;  // in the history for a record without a label
    std::string line_end;       // after each line sent
    bool local_echo;
    // Telnet decodes as ASCII and loses both bytes of the accented letter, leaving "ab"; serial
    // decodes as UTF-8 and keeps it.
    std::string shown_for_mixed;  // "a\xc3\xa9b" from the peer, as shown
};

const Kind kTelnet{"Telnet", [] { return std::make_unique<TelnetPeer>(); },
                   "tn-box", "Unknown Telnet",
                   "\n",     false,
                   "ab"};
const Kind kSerial{"Serial",
                   [] { return std::make_unique<SerialPeer>(); },
                   "com-box",
                   "Unknown Serial",
                   "\r\n",
                   true,
                   "a\xc3\xa9"
                   "b"};

// Each test gets its own home directory, window and peer, so the history file starts out empty and
// line counts in it can be exact.
class LineTerminal : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        // If the window fails to open, SetUp returns here and the test body is skipped, so no test
        // runs with a null window or peer.
        ASSERT_NO_FATAL_FAILURE(testsupport::open_session_window(mw));
        peer = GetParam().make_peer();
    }
    void TearDown() override {
        // Closed here, while the peer still exists, since the members are destroyed only after
        // TearDown. The session is therefore never seen losing its far end during cleanup.
        testsupport::close_session_window(mw);
    }

    // A session on the peer, shown and reading.
    std::shared_ptr<LineTerminalSession> open(ConnectionDetails record) {
        // The id has to be read before the session is added, because add_session takes the next
        // one and this is how the session is found afterwards.
        const int id = mw->registry().next_session_id();
        mw->add_session(record);
        std::shared_ptr<LineTerminalSession> s;
        // The session is registered and its widgets are built while the event loop runs, so both
        // are polled for. The cast gives null for an id not yet registered, which is why callers
        // assert the result before using it.
        wait_until([&] {
            s = std::dynamic_pointer_cast<LineTerminalSession>(mw->registry().session(id));
            return s && s->terminal_input;
        });
        // Only a peer with a greeting is waited for. The check is an EXPECT because ASSERT returns
        // without a value and cannot be used in a function that returns one.
        if (s && !peer->greeting().isEmpty()) {
            EXPECT_TRUE(wait_until([&] { return output(*s).contains(peer->greeting()); }));
        }
        return s;
    }
    std::shared_ptr<LineTerminalSession> open() { return open(peer->record()); }

    // Characters are sent as event text with no key code, so letters outside ASCII, such as the
    // one in the Telnet refusal test, reach the field just as plain ones do. The closing Return is
    // what submits the line.
    void type_line(LineTerminalSession& s, const QString& text) {
        s.terminal_input->setFocus();
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::Click, s.terminal_input, Qt::Key_unknown, QString(c),
                                Qt::NoModifier);
        QTest::keyClick(s.terminal_input, Qt::Key_Return);
    }
    // Gives an empty string while there is no output area, so it can be polled at any time in a
    // session's life.
    QString output(const LineTerminalSession& s) {
        return s.output_area ? s.output_area->toPlainText() : QString();
    }
    // Waits for text to appear, so it suits positive checks. That something is absent is checked
    // on output() directly, after a later text has shown that the earlier bytes were handled.
    bool output_has(const LineTerminalSession& s, const QString& text) {
        return wait_until([&] { return output(s).contains(text); });
    }
    // Reads the file afresh on each call; a file not yet written gives no lines.
    std::vector<std::string> history_lines() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(home.path() / ".tovarin_history.txt"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // Declared ahead of the window, so the temporary home is in place before the window is built
    // and outlives it on destruction.
    testsupport::TempHome home;
    testsupport::TimingGuard timing_guard_;
    std::unique_ptr<MainAppWindow> mw;
    std::unique_ptr<Peer> peer;
};

TEST_P(LineTerminal, ShowsWhatThePeerSendsDecodedForItsKind) {
    auto s = open();
    ASSERT_TRUE(s);
    // The focus is checked once the refresh that shows the session has run:
    // it must keep the field focused, not hand the focus to a button.
    ASSERT_TRUE(wait_until([&] { return !mw->layout_pending(); }));
    EXPECT_TRUE(s->terminal_input->isEnabled());
    EXPECT_TRUE(s->terminal_input->hasFocus()) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    peer->send_to_session("one\r\n");
    // The peer's CR LF appears as a single newline in the output text.
    ASSERT_TRUE(output_has(*s, "one\n"));
    // The bar is an end mark that both codings keep. Once it shows, the bytes before it have been
    // decoded, so a missing letter means it was dropped and not that it is still on its way.
    peer->send_to_session(
        "a\xc3\xa9"
        "b|");
    ASSERT_TRUE(output_has(*s, "|"));
    EXPECT_TRUE(output(*s).contains(QString::fromUtf8(GetParam().shown_for_mixed + "|")))
        << output(*s).toStdString();
}

TEST_P(LineTerminal, SendsLinesWithItsLineEndAndRecordsThem) {
    const Kind& k = GetParam();
    auto s = open();
    ASSERT_TRUE(s);
    type_line(*s, "status");
    // The line end is part of the search, so "status" with the wrong ending fails: Telnet must
    // send "status\n" and serial "status\r\n".
    EXPECT_NE(peer->sent_by_session("status" + k.line_end).find("status" + k.line_end),
              std::string::npos);
    EXPECT_TRUE(s->terminal_input->text().isEmpty());
    // The telnet peer runs with its own echo off, so the word could only get into the output if
    // the session put it there.
    if (k.local_echo)
        EXPECT_TRUE(output_has(*s, "status\n"));
    else
        EXPECT_FALSE(output(*s).contains("status")) << "nothing is echoed locally";

    // Twice in a row: once in the session's list, twice in the file.
    type_line(*s, "status");
    // Waits until both lines have reached the peer, so the history is read after the second send
    // and not between the two.
    peer->sent_by_session("status" + k.line_end + "status" + k.line_end);
    EXPECT_EQ(s->command_history(), std::vector<std::string>{"status"});
    auto lines = history_lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines)
        EXPECT_NE(l.find("] (" + k.label + "): status"), std::string::npos) << l;

    // Return on an empty entry sends and records nothing.
    QTest::keyClick(s->terminal_input, Qt::Key_Return);
    type_line(*s, "marker");
    const std::string sent = peer->sent_by_session("marker");
    // An empty line between the two would show as two line ends in a row, as in "status\n\nmarker"
    // for Telnet. As "marker" was sent last, anything sent before it is already in the text.
    EXPECT_EQ(sent.find(k.line_end + k.line_end), std::string::npos) << "no empty line was sent";
    // Two for "status" and one for "marker"; a fourth would mean that the empty Return was
    // recorded.
    EXPECT_EQ(history_lines().size(), 3u);
}

TEST_P(LineTerminal, RecordWithoutLabelGoesToTheHistoryUnderTheKindsName) {
    ConnectionDetails r = peer->record();
    // With the key gone the session has to fall back on its kind's default name, which is what the
    // file must then show.
    r.erase("label");
    auto s = open(r);
    ASSERT_TRUE(s);
    type_line(*s, "uptime");
    peer->sent_by_session("uptime");
    auto lines = history_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(" + GetParam().default_label + "): uptime"), std::string::npos)
        << lines[0];
}

TEST_P(LineTerminal, UpAndDownWalkTheHistory) {
    auto s = open();
    ASSERT_TRUE(s);
    QTest::keyClick(s->terminal_input, Qt::Key_Up);  // empty history: nothing happens
    EXPECT_TRUE(s->terminal_input->text().isEmpty());
    for (const char* c : {"first", "second", "third"}) type_line(*s, c);
    peer->sent_by_session("third");
    struct Step {
        Qt::Key key;
        const char* shown;
    };
    // Up goes from the newest line to the oldest and stays there, so the fourth Up still shows
    // "first". Down comes back through "second" and "third", then to an empty entry, and a further
    // Down stays empty.
    const Step steps[] = {{Qt::Key_Up, "third"}, {Qt::Key_Up, "second"},   {Qt::Key_Up, "first"},
                          {Qt::Key_Up, "first"}, {Qt::Key_Down, "second"}, {Qt::Key_Down, "third"},
                          {Qt::Key_Down, ""},    {Qt::Key_Down, ""}};
    for (const Step& st : steps) {
        QTest::keyClick(s->terminal_input, st.key);
        EXPECT_EQ(s->terminal_input->text().toStdString(), st.shown)
            << (st.key == Qt::Key_Up ? "Up" : "Down");
    }
}

TEST_P(LineTerminal, CtrlCSendsTheInterruptByteAndSaysSo) {
    auto s = open();
    ASSERT_TRUE(s);
    // Selected text is what makes the test meaningful: an ordinary line edit would copy it on
    // Ctrl+C, and the clipboard, emptied first, would then hold "half typed".
    s->terminal_input->setText("half typed");
    s->terminal_input->selectAll();
    QApplication::clipboard()->clear();
    QTest::keyClick(s->terminal_input, Qt::Key_C, Qt::ControlModifier);
    EXPECT_NE(peer->sent_by_session("\x03").find('\x03'), std::string::npos);
    EXPECT_TRUE(output_has(*s, "^C\n"));
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty()) << "Ctrl+C never copies here";
}

TEST_P(LineTerminal, NothingNewIsShownWhileIdleAndAllOfItAfter) {
    auto s = open();
    ASSERT_TRUE(s);
    peer->send_to_session("before\n");
    ASSERT_TRUE(output_has(*s, "before"));
    // Idle as a session nobody used goes idle: the window's idle check, once
    // a second, wakes a session that was used a moment ago.
    s->set_last_activity_time(0);
    s->enter_idle_mode();
    ASSERT_TRUE(s->is_idle());
    peer->send_to_session("during-idle\n");
    // A pass here uses the full 700 ms, which gives the bytes time to arrive and be wrongly shown,
    // yet ends before the once-a-second idle check would normally matter.
    EXPECT_FALSE(wait_until([&] { return output(*s).contains("during-idle"); }, 700ms));
    s->exit_idle_mode();
    // Text that came in during the idle time is held back, not lost: nothing new is sent after
    // leaving idle mode.
    EXPECT_TRUE(output_has(*s, "during-idle"));
}

TEST_P(LineTerminal, ClearEmptiesTheOutput) {
    auto s = open();
    ASSERT_TRUE(s);
    peer->send_to_session("some text\n");
    ASSERT_TRUE(output_has(*s, "some text"));
    QTest::mouseClick(s->clear_button, Qt::LeftButton);
    EXPECT_TRUE(output(*s).isEmpty());
}

TEST_P(LineTerminal, OutputKeepsTheSelectionAndFindsTextWhileThePeerSends) {
    auto s = open();
    ASSERT_TRUE(s);
    peer->send_to_session("alpha beta\r\n");
    ASSERT_TRUE(output_has(*s, "alpha beta\n"));
    // Used by label_or only if the session has no label, so the expected name is built by the same
    // rule whatever the record holds.
    const std::string fallback = "Session " + std::to_string(s->session_id());
    EXPECT_EQ(s->output_area->accessibleName(),
              QStringLiteral("Terminal output: ") + QString::fromStdString(s->label_or(fallback)));
    s->output_area->select_all();
    // Everything shown so far is selected, including the telnet greeting, so the text is checked
    // with contains and then kept whole for the comparison below.
    const QString selected = s->output_area->selected_text();
    ASSERT_TRUE(selected.contains(QStringLiteral("alpha beta")));
    peer->send_to_session("gamma beta\r\n");
    ASSERT_TRUE(output_has(*s, "gamma beta\n"));
    EXPECT_EQ(s->output_area->selected_text(), selected) << "output took the selection away";

    // Ctrl+F in the session opens the find bar of its output.
    s->terminal_input->setFocus();
    QTest::keyClick(s->terminal_input, Qt::Key_F, Qt::ControlModifier);
    // The bar is looked for among the direct children of the output's parent, so a find bar
    // belonging to another session cannot be picked up by mistake.
    QPointer<TerminalFindBar> bar =
        s->output_area->parentWidget()->findChild<TerminalFindBar*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(bar);
    ASSERT_TRUE(wait_until([&] { return bar->isVisible() && bar->field()->hasFocus(); }));
    QTest::keyClicks(bar->field(), QStringLiteral("BETA"));
    // The search ignores case and starts from the newest match: "beta" stands in the alpha line
    // and in the gamma line, so the later one is 2 of 2. Return then moves back to the older one,
    // 1 of 2.
    EXPECT_EQ(bar->count_label()->text(), QStringLiteral("2 of 2"));
    QTest::keyClick(bar->field(), Qt::Key_Return);
    EXPECT_EQ(bar->count_label()->text(), QStringLiteral("1 of 2"));
    QTest::keyClick(bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
}

// Both signs are required, since hidden characters alone would not tell the user that the line
// stays out of the history.
bool masked(const QLineEdit* field) {
    return field->echoMode() == QLineEdit::Password &&
           field->placeholderText() == QStringLiteral("Password (not recorded)");
}

// The exact opposite state in both respects. A field with only one of the two changed is neither
// masked nor plain, so a half-finished switch fails either check.
bool plain(const QLineEdit* field) {
    return field->echoMode() == QLineEdit::Normal && field->placeholderText().isEmpty();
}

TEST_P(LineTerminal, PasswordPromptMasksTheEntryAndKeepsTheLineOutOfTheHistory) {
    const Kind& k = GetParam();
    auto s = open();
    ASSERT_TRUE(s);
    QLineEdit* field = s->terminal_input;
    ASSERT_TRUE(plain(field));
    // A login: the name is an ordinary line, the password is not.
    peer->send_to_session("login: ");
    ASSERT_TRUE(output_has(*s, "login: "));
    // A prompt for a name must not mask the entry, although it too ends in a colon and a space and
    // waits for an answer.
    EXPECT_TRUE(plain(field));
    type_line(*s, "operator");
    peer->sent_by_session("operator" + k.line_end);
    peer->send_to_session("\r\nPassword: ");
    ASSERT_TRUE(wait_until([&] { return masked(field); })) << output(*s).toStdString();
    type_line(*s, "s3cret-T1");
    EXPECT_NE(peer->sent_by_session("s3cret-T1" + k.line_end).find("s3cret-T1" + k.line_end),
              std::string::npos)
        << "the peer got the secret";
    EXPECT_TRUE(field->text().isEmpty());
    // The mask comes off with Return itself; the peer has sent nothing since the prompt.
    EXPECT_TRUE(plain(field)) << "one line answers the prompt";
    peer->send_to_session("\r\nwelcome\r\n");
    ASSERT_TRUE(output_has(*s, "welcome\n"));
    // This matters most for serial, which echoes ordinary lines locally and must leave this one
    // out. "welcome" is awaited first, so an echo would already be in the output.
    EXPECT_FALSE(output(*s).contains("s3cret")) << "never echoed by the program";

    // The prompt goes without an answer: what was typed masked is dropped,
    // never shown in clear.
    peer->send_to_session("Verification code: ");
    ASSERT_TRUE(wait_until([&] { return masked(field); }));
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("half-typed"));
    // The history holds "operator" by now, so a working recall would replace the masked text with
    // it.
    QTest::keyClick(field, Qt::Key_Up);
    EXPECT_EQ(field->text(), QStringLiteral("half-typed")) << "no command is recalled into it";
    peer->send_to_session("\r\ntimed out\r\n");
    ASSERT_TRUE(wait_until([&] { return plain(field); }));
    EXPECT_TRUE(field->text().isEmpty());
    // Emptying the field is not enough, because a line edit can keep its earlier content for undo
    // and the mask is already off.
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(field->text().isEmpty()) << "undo brought the secret back in clear";

    // A near-miss asks for nothing; the next ordinary line is recorded again.
    peer->send_to_session("Last password change: today\r\n$ ");
    ASSERT_TRUE(output_has(*s, "today\n$ "));
    EXPECT_TRUE(plain(field));
    type_line(*s, "status");
    peer->sent_by_session("status" + k.line_end);
    // Neither the answered prompt nor the abandoned one left an entry, in the session's list or in
    // the file.
    EXPECT_EQ(s->command_history(), (std::vector<std::string>{"operator", "status"}));
    const auto lines = history_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("): operator"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("): status"), std::string::npos) << lines[1];
    QTest::keyClick(field, Qt::Key_Up);
    EXPECT_EQ(field->text(), QStringLiteral("status"));
}

TEST_P(LineTerminal, ALineWithALineBreakIsRefusedWhole) {
    auto s = open();
    ASSERT_TRUE(s);
    QApplication::clipboard()->setText(QStringLiteral("first\nsecond"));
    s->terminal_input->setFocus();
    QTest::keyClick(s->terminal_input, Qt::Key_V, Qt::ControlModifier);
    // Checks the premise of the test: the field keeps a pasted line break as it is. If it were
    // changed on pasting, the refusal below would have nothing to refuse.
    ASSERT_EQ(s->terminal_input->text(), QStringLiteral("first\nsecond"));
    QTest::keyClick(s->terminal_input, Qt::Key_Return);
    EXPECT_TRUE(output_has(*s, "[ERROR] The line holds a line break"));
    EXPECT_EQ(s->terminal_input->text(), QStringLiteral("first\nsecond")) << "kept for mending";
    s->terminal_input->setText(QStringLiteral("after"));
    QTest::keyClick(s->terminal_input, Qt::Key_Return);
    // "after" goes out last, so once the peer has it, any part of the refused text sent earlier
    // would be there too.
    const std::string sent = peer->sent_by_session("after");
    EXPECT_EQ(sent.find("first"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("second"), std::string::npos) << sent;
    EXPECT_EQ(history_lines().size(), 1u);
}

// The function supplies the kind's name as the test's suffix in place of an index, so names must
// stay unique and made of characters a test name allows.
INSTANTIATE_TEST_SUITE_P(Kinds, LineTerminal, ::testing::Values(kTelnet, kSerial),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// What is left to each kind alone.
using TelnetOnly = LineTerminal;
using SerialOnly = LineTerminal;

TEST_P(TelnetOnly, LineOutsideAsciiIsRefusedWholeWithAMessage) {
    auto s = open();
    ASSERT_TRUE(s);
    // Telnet sends ASCII only, so the one accented letter at the end must stop the whole line,
    // including the "caf" before it.
    type_line(*s, QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_TRUE(output_has(*s, "[ERROR]"));
    EXPECT_EQ(s->terminal_input->text(), QString::fromUtf8("caf\xc3\xa9")) << "kept for mending";
    EXPECT_TRUE(s->command_history().empty());
    s->terminal_input->setText("after");
    QTest::keyClick(s->terminal_input, Qt::Key_Return);
    // Compared as a whole and not searched, so even a single stray byte ahead of "after" fails the
    // test.
    EXPECT_EQ(peer->sent_by_session("after\n"), "after\n") << "no part of the refused line went";
    EXPECT_TRUE(history_lines().size() == 1u);
}

TEST_P(TelnetOnly, HostClosingTheConnectionClosesTheSession) {
    auto s = open();
    ASSERT_TRUE(s);
    const int id = s->session_id();
    // A QPointer turns null when the widget is deleted, so the pane's end can be observed without
    // touching freed memory. The shared pointer s likewise keeps the session object usable after
    // it has left the registry.
    QPointer<QFrame> frame = mw->grid().session_frame(id);
    peer->go_away();
    EXPECT_TRUE(wait_until([&] { return !mw->registry().is_registered(id); }));
    EXPECT_TRUE(wait_until([&] { return frame.isNull(); })) << "its pane is gone too";
    EXPECT_FALSE(s->is_connected());
}

// A peer that floods empty lines (yes '') far past the line limit: the
// session's output keeps its limit and its memory stays bounded all along
// (it held 4 bytes per line before), what waits for a busy UI thread is
// bounded too, the flood's end shows, and the session still sends what the
// user types.
TEST_P(TelnetOnly, FloodOfEmptyLinesKeepsTheOutputsMemoryBounded) {
    testsupport::TempDir dir("tovarin-telnet-flood");
    ::chmod(dir.path().c_str(), 0755);
    const auto typed = dir.path() / "typed";
    // "yes ''" prints bare line feeds, so each byte is one line: 40 << 20 gives 41,943,040 of
    // them.
    const size_t flood = 40u << 20;  // line feeds: 40 M lines, a few seconds
    // "read go" holds the flood back until the test types a line, so it starts only when the
    // session is up. The "typed" file therefore receives only what is typed after the flood.
    testsupport::TelnetdFixture server("stty raw -echo\n"
                                       "printf 'ready\\r\\n'\n"
                                       "read go\n"
                                       "yes '' | head -c " + std::to_string(flood) + "\n"
                                       "printf 'flood-over\\r\\n'\n"
                                       "exec cat > '" + typed.string() + "'\n");
    // open() still waits for the fixture peer's greeting, which is why this script has to print
    // the same "ready" line.
    auto s = open({{"protocol", "Telnet"}, {"label", "flood"}, {"host", "127.0.0.1"},
                   {"port", server.port()}});
    ASSERT_TRUE(s);
    type_line(*s, QStringLiteral("go"));
    const TerminalBuffer& buffer = s->output_area->buffer();
    ASSERT_TRUE(wait_until([&] { return buffer.appended_bytes() > 0; }));
    // The UI thread busy for a while: the peer's bytes wait in the
    // connection, not in the UI thread's queue (that held 10 MiB a second).
    const uint64_t before = buffer.appended_bytes();
    // Sleeping on this thread, without running the event loop, is what makes the UI busy. The
    // single processEvents that follows then lets in whatever was queued meanwhile.
    std::this_thread::sleep_for(2s);
    QApplication::processEvents();
    // Bounds what one burst may add: the session's own limit for unshown bytes plus 3 MiB of slack
    // for data that arrives while the events are being handled.
    EXPECT_LE(buffer.appended_bytes() - before, MAX_UNSHOWN_BYTES + (3u << 20));
    const size_t bound = 1u << 20;
    size_t most = 0;
    const bool over = wait_until(
        [&] {
            // Sampled on every poll, because a check at the end alone would miss memory that grew
            // during the flood and was released later.
            most = std::max(most, s->output_area->buffer().memory_bytes());
            return output(*s).endsWith(QStringLiteral("flood-over\n"));
        },
        60s);
    ASSERT_TRUE(over) << output(*s).right(200).toStdString();
    // Counts every byte ever appended, including lines since trimmed. With the line count at its
    // maximum, this shows that the flood was taken in whole and then cut, not skipped.
    EXPECT_GE(s->output_area->buffer().appended_bytes(), flood);
    EXPECT_EQ(s->output_area->line_count(), TerminalBuffer::DEFAULT_MAX_LINES);
    EXPECT_LE(most, bound);
    EXPECT_LE(s->output_area->buffer().memory_bytes(), bound);
    EXPECT_TRUE(s->is_connected());
    type_line(*s, QStringLiteral("still here"));
    EXPECT_TRUE(wait_until([&] { return read_file(typed).find("still here\n") != std::string::npos; }));
}

TEST_P(SerialOnly, UnpluggedDeviceEndsReadingButTheSessionStays) {
    auto s = open();
    ASSERT_TRUE(s);
    const int id = s->session_id();
    peer->send_to_session("hello\n");
    ASSERT_TRUE(output_has(*s, "hello"));
    peer->go_away();
    // The port object belongs to the serial class alone, so the shared line terminal pointer has
    // to be cast to reach it.
    auto* serial = dynamic_cast<SerialSession*>(s.get());
    ASSERT_TRUE(serial);
    EXPECT_TRUE(wait_until([&] { return !serial->ser->is_open(); }));
    // The condition never holds, so this simply runs the event loop for 300 ms and gives a late
    // message or an unwanted close time to appear before the checks.
    wait_until([] { return false; }, 300ms);
    EXPECT_TRUE(mw->registry().is_registered(id));
    EXPECT_TRUE(s->is_connected());
    EXPECT_TRUE(s->terminal_input);
    EXPECT_EQ(output(*s).toStdString(), "hello\n") << "no message";
    // A line cannot be written now: it stays in the entry and is not echoed.
    s->terminal_input->setText("lost");
    QTest::keyClick(s->terminal_input, Qt::Key_Return);
    // Serial echoes a line locally once it is written, so an unchanged output shows that the
    // failed write was not treated as sent.
    EXPECT_EQ(output(*s).toStdString(), "hello\n");
    QTest::mouseClick(s->disconnect_button(), Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return !mw->registry().is_registered(id); }));
}

TEST_P(SerialOnly, MissingPortShowsConnectionFailedNamingThePort) {
    ConnectionDetails r = peer->record();
    // A path inside the test's own home, where nothing creates such a device, so opening it fails
    // the same way on every machine.
    r["port_path"] = (home.path() / "ttyNothing").string();
    const int id = mw->registry().next_session_id();
    mw->add_session(r);
    QLabel* message = nullptr;
    // The frame itself may not exist at first, so it is looked up again on each poll and the label
    // is sought by object name inside it.
    wait_until([&] {
        auto frame = mw->grid().session_frame(id);
        message = frame ? frame->findChild<QLabel*>(QStringLiteral("message_label")) : nullptr;
        return message != nullptr;
    });
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text().toStdString(), "Connection Failed\nCould not open " +
                                                 r["port_path"].get<std::string>() +
                                                 ": No such file or directory");
    // Finding the label does not mean it is on screen yet, so its visibility is waited for
    // separately.
    EXPECT_TRUE(wait_until([&] { return message->isVisible(); }));
}

TEST_P(SerialOnly, WithoutTheSerialLibraryConnectFailsAtOnceSayingSo) {
    // A global flag shared by all tests. It is set back right after connect() and before any
    // check, so a failing check cannot leave it false for the tests that follow.
    SERIAL_AVAILABLE = false;
    SerialSession s(SessionContext{nullptr, peer->record(), 99, nullptr, {}});
    const ConnectResult r = s.connect();
    SERIAL_AVAILABLE = true;
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("not installed"), std::string::npos) << r.error;
    EXPECT_FALSE(s.is_connected());
    // No port object was created, so the refusal came before any attempt to open the device.
    EXPECT_FALSE(s.ser);
}

// A Telnet peer of the test's own that takes the echo in the middle of the
// session, as routers do before a password, behind a prompt no text rule
// knows, and gives it back after the answer. What it receives goes to a file.
class EchoTakingPeer {
  public:
    EchoTakingPeer() : dir_("tovarin-echo-peer"), port_(testsupport::free_port()) {
        const auto script = dir_.path() / "peer.py";
        // The script reads one byte at a time and logs it at once, so a line is in the file before
        // the peer answers it. IAC WILL ECHO (255, 251, 1) announces that the peer takes over
        // echoing, and IAC WONT ECHO (255, 252, 1) gives it back. The ".ready" file is made after
        // listen(), so a connection made once it exists is accepted.
        std::ofstream(script) << R"(import socket, sys
port, log = int(sys.argv[1]), sys.argv[2]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(1)
open(log + ".ready", "w").close()
conn, _ = srv.accept()
def line():
    got = b""
    while not got.endswith(b"\n"):
        part = conn.recv(1)
        if not part:
            sys.exit(0)
        got += part
        with open(log, "ab") as f:
            f.write(part)
    return got
IAC, WILL, WONT, ECHO = 255, 251, 252, 1
conn.sendall(b"Username: ")
line()
conn.sendall(bytes([IAC, WILL, ECHO]) + b"\r\nEnter the word> ")
line()
conn.sendall(bytes([IAC, WONT, ECHO]) + b"\r\nwelcome\r\n> ")
while True:
    line()
)";
        // Started only after the script has been written and its stream closed. The port and the
        // log path are passed as arguments, and the script's own output goes to peer.log, apart
        // from the received bytes.
        server_ = testsupport::Process({testsupport::require_program("/usr/bin/python3"),
                                        script.string(), std::to_string(port_), log().string()},
                                       (dir_.path() / "peer.log").string());
        // A probe connection would be taken for the session: wait for its word instead.
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(log().string() + ".ready"); }));
    }
    ConnectionDetails record() const {
        return {
            {"protocol", "Telnet"}, {"label", "echo-box"}, {"host", "127.0.0.1"}, {"port", port_}};
    }
    // What the session sent, once `until` is in it (or 5 s passed).
    std::string received(const std::string& until) const {
        // The log holds every byte the session sends, which can include Telnet option replies, so
        // callers search it for text and do not compare it whole.
        std::string got;
        wait_until([&] {
            got = read_file(log());
            return got.find(until) != std::string::npos;
        });
        return got;
    }

  private:
    std::filesystem::path log() const { return dir_.path() / "received"; }
    // The directory comes before the process for the same reason as in the telnet peer: the
    // process is destroyed first, while its script and log still exist.
    testsupport::TempDir dir_;
    int port_;
    testsupport::Process server_;
};

TEST_P(TelnetOnly, PeerTakingTheEchoMidSessionMasksTheNextLine) {
    EchoTakingPeer echo_peer;
    // The session is opened by hand because open() would wait for the fixture peer's "ready" line,
    // which this peer never sends.
    const int id = mw->registry().next_session_id();
    mw->add_session(echo_peer.record());
    std::shared_ptr<LineTerminalSession> s;
    ASSERT_TRUE(wait_until([&] {
        s = std::dynamic_pointer_cast<LineTerminalSession>(mw->registry().session(id));
        return s && s->terminal_input;
    }));
    QLineEdit* field = s->terminal_input;
    ASSERT_TRUE(output_has(*s, "Username: "));
    EXPECT_TRUE(plain(field));
    type_line(*s, "operator");
    ASSERT_TRUE(output_has(*s, "Enter the word> "));
    // The mask has to come from the peer's WILL ECHO, sent just ahead of this prompt, since the
    // words of the prompt match no rule.
    ASSERT_TRUE(wait_until([&] { return masked(field); })) << "the peer withholds the echo";
    type_line(*s, "s3cret-E1");
    EXPECT_NE(echo_peer.received("s3cret-E1\n").find("s3cret-E1\n"), std::string::npos);
    ASSERT_TRUE(output_has(*s, "welcome\n> "));
    // Waited for and not checked at once, because the WONT ECHO and the text after it are handled
    // as the event loop runs.
    EXPECT_TRUE(wait_until([&] { return plain(field); })) << "the peer echoes again";
    type_line(*s, "status");
    echo_peer.received("status\n");
    EXPECT_EQ(s->command_history(), (std::vector<std::string>{"operator", "status"}));
    const auto lines = history_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The answer was masked because of the echo option alone, and that is enough to keep it out of
    // the file as well.
    for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// TelnetOnly and SerialOnly are aliases of one fixture class, but tests are grouped by the written
// name, so each group needs its own instantiation and runs only with the kind listed for it.
INSTANTIATE_TEST_SUITE_P(Kinds, TelnetOnly, ::testing::Values(kTelnet),
                         [](const auto& case_info) { return std::string(case_info.param.name); });
INSTANTIATE_TEST_SUITE_P(Kinds, SerialOnly, ::testing::Values(kSerial),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
