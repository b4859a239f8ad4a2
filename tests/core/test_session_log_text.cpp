// What a session log makes of a terminal's text (the lines a reader of the
// screen sees) and of its file-name template, as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/session_log_name.h"
#include "core/session_log_text.h"

namespace {

// Feeds the chunks to one fresh SessionLogText, so state carries over between chunks but not
// between calls. The stamps are left out of the result, and a last line without an end appears
// only when finish is true.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks, bool finish = false) {
    SessionLogText t;
    std::vector<SessionLogText::Line> out;
    for (const auto& c : chunks) t.feed(c, 0, out);
    if (finish) t.finish(out);
    std::vector<std::string> texts;
    for (auto& l : out) texts.push_back(l.text);
    return texts;
}

TEST(SessionLogText, StreamsBecomeTheLinesTheScreenShows) {
    struct Case {
        const char* name;
        // The breaks matter where they fall inside a sequence, as in "a\x1b", "[3", "1mb": the
        // half-read escape has to be remembered from one feed to the next.
        std::vector<std::string> chunks;
        std::vector<std::string> lines;  // after finish()
    };
    // The line acts as a row of cells with a cursor. For "ab\b \bc" the cursor steps back onto b,
    // a blank replaces it, and after the second step back c lands there, giving "ac". In "abcdef",
    // three steps left put the cursor on d, and erasing to the cursor includes that cell, so four
    // blanks precede "ef". Columns count from 1, so column 3 overwrites c. A carriage return moves
    // the cursor but clears nothing: "xxxxxx\rab" leaves "abxxxx".
    const std::vector<Case> cases = {
        {"plain lines, CR LF and LF", {"one\r\ntwo\nthree"}, {"one", "two", "three"}},
        {"empty lines stay", {"a\n\n\nb\n"}, {"a", "", "", "b"}},
        {"colours and bold go", {"\x1b[1;31mred\x1b[0m and \x1b[32mgreen\x1b[m\n"}, {"red and green"}},
        {"CR overwrites from the start", {"xxxxxx\rab\n"}, {"abxxxx"}},
        {"progress bar shows its last state", {"10%\r20%\r100%\n"}, {"100%"}},
        {"CR then erase to the end clears the old text", {"long old text\r\x1b[Knew\n"}, {"new"}},
        {"erase whole line", {"abc\x1b[2K\rxy\n"}, {"xy"}},
        {"erase to the cursor blanks the start", {"abcdef\x1b[3D\x1b[1K\n"}, {"    ef"}},
        {"backspace echo erases", {"ab\b \bc\n"}, {"ac"}},
        {"backspace at the start stays there", {"\b\bab\n"}, {"ab"}},
        {"cursor left and overwrite", {"abcd\x1b[2DXY\n"}, {"abXY"}},
        {"cursor right pads with blanks", {"a\x1b[3Cb\n"}, {"a   b"}},
        {"column move", {"abcdef\x1b[3GZ\n"}, {"abZdef"}},
        {"escape split across chunks", {"a\x1b", "[3", "1mb\x1b[", "0mc\n"}, {"abc"}},
        {"OSC title ended by BEL", {"\x1b]0;user@host: ~\x07$ ls\n"}, {"$ ls"}},
        {"OSC ended by ESC backslash, split", {"\x1b]2;ti", "tle\x1b", "\\ok\n"}, {"ok"}},
        {"DCS string", {"\x1bPq#0;2;0;0;0\x1b\\after\n"}, {"after"}},
        {"private modes (bracketed paste, cursor)", {"\x1b[?2004h\x1b[?25l$ \x1b[?2004l\n"}, {"$ "}},
        {"charset and keypad escapes", {"\x1b(B\x1b)0\x1b=\x1b>\x1b" "7x\x1b" "8\n"}, {"x"}},
        {"bell and other controls show nothing", {"a\x07" "b\x01\x7f" "c\n"}, {"abc"}},
        {"tab kept", {"a\tb\n"}, {"a\tb"}},
        {"C1 CSI (U+009B) goes too", {"a\xc2\x9b" "31mb\n"}, {"ab"}},
        {"UTF-8 kept, invalid bytes dropped", {"P\xc3\xa9 \xff\xfe\xe2\x82\xac\n"}, {"P\xc3\xa9 \xe2\x82\xac"}},
        {"CR overwrites whole characters", {"\xc3\xa9\xc3\xa9\xc3\xa9\rx\n"}, {"x\xc3\xa9\xc3\xa9"}},
        {"the program's own lines pass", {"$ \n[INFO] Reconnected\n[ERROR] x\n"},
         {"$ ", "[INFO] Reconnected", "[ERROR] x"}},
        // The line feed acts; "b" then ends the sequence, as on a terminal.
        {"a line feed inside an escape acts", {"a\x1b[3\nb\n"}, {"a", ""}},
        {"vertical tab and form feed end lines", {"a\x0b" "b\x0c" "c"}, {"a", "b", "c"}},
        {"NEL", {"a\x1b" "Eb\n"}, {"a", "b"}},
        {"CAN aborts a sequence", {"a\x1b[3\x18" "b\n"}, {"ab"}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.chunks, true), c.lines) << c.name;
}

// feed adds only ended lines to out and holds the open one back; finish writes that one and resets
// the parser. The same object and the same out are used throughout, so the sizes grow from 1 to 3.
TEST(SessionLogText, OpenLineWaitsForItsEndAndFinishWritesIt) {
    SessionLogText t;
    std::vector<SessionLogText::Line> out;
    t.feed("done\nuser@host:~$ ", 7, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "done");
    t.feed("\x1b[31", 8, out);  // an escape under way when the log ends
    // The unfinished colour escape is dropped here. If it were kept, the "m" fed next would
    // complete it and the third line would come out empty.
    t.finish(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].text, "user@host:~$ ");
    EXPECT_EQ(out[1].stamp, 7) << "a line keeps the stamp of the text it began in";
    // The next connection starts clean: "m" is text, not the end of the old escape.
    t.feed("m\n", 9, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].text, "m");
    EXPECT_EQ(out[2].stamp, 9);
    // The last line has already ended, so a second finish must not add an empty line.
    t.finish(out);
    EXPECT_EQ(out.size(), 3u) << "nothing open, nothing written";
}

TEST(SessionLogText, EveryBufferIsBounded) {
    // An endless line is cut at the bound and goes on in the next.
    SessionLogText t;
    std::vector<SessionLogText::Line> out;
    const std::string chunk(1000, 'x');
    // This feeds 20000 cells without a line end. The counts below expect just two full lines from
    // them, so they depend on the size of MAX_LINE_CELLS.
    for (int i = 0; i < 20; ++i) t.feed(chunk, 0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text.size(), SessionLogText::MAX_LINE_CELLS);
    EXPECT_EQ(out[1].text.size(), SessionLogText::MAX_LINE_CELLS);
    // The rest is still open, which shows that no cell was lost at the two cuts.
    EXPECT_EQ(t.open_cells(), 20000 - 2 * SessionLogText::MAX_LINE_CELLS);

    // A cursor sent far right stays within the bound.
    EXPECT_EQ(lines_of({"\x1b[99999Cx\n"}, true)[0].size(), SessionLogText::MAX_LINE_CELLS);
    // Huge parameters are held, not overflowed.
    EXPECT_EQ(lines_of({"ab\x1b[99999999999999999999Dc\n"}, true), std::vector<std::string>{"cb"});

    // An OSC that never ends stops hiding text after its bound.
    SessionLogText o;
    // feed appends, so the lines of the earlier part have to go first.
    out.clear();
    o.feed("\x1b]0;", 0, out);
    // These fill the title string up to its bound without a terminator, so the parser has to give
    // up hiding text by itself.
    o.feed(std::string(SessionLogText::MAX_STRING_CHARS, 'q'), 0, out);
    o.feed("visible\n", 0, out);
    ASSERT_EQ(out.size(), 1u);
    // A few q past the bound may come out as text, so the length is only held below 64 and just
    // the last seven characters are compared.
    EXPECT_LT(out[0].text.size(), 64u);
    EXPECT_EQ(out[0].text.substr(out[0].text.size() - 7), "visible");
}

// --- File names --------------------------------------------------------------

struct LocalUtc {
    LocalUtc() {
        // The last argument replaces a TZ that is already set. The dates expected below then hold
        // whatever zone the machine uses.
        setenv("TZ", "UTC", 1);
        // Makes the C library read the changed TZ at once.
        tzset();
    }
};

TEST(SessionLogName, TemplatesAndUntrustedFields) {
    // The zone has to be set before the first call of expand.
    LocalUtc utc;
    const std::time_t when = 1798900732;  // 2027-01-02 14:38:52 UTC
    struct Case {
        const char* name;
        std::string tmpl;
        // The order is label, host, port, protocol, as the row with every field shows.
        session_log_name::Fields f;
        unsigned counter;
        std::string file;
    };
    // Slashes, colons, reserved and control characters each become "_", whether they come from a
    // field or from the template. For "../../etc/passwd" the slashes give ".._.._etc_passwd", and
    // the leading dot is then replaced too, giving "_._.._etc_passwd". A leading dash is treated
    // likewise. An empty template selects the default one, an unknown field stays as written, and
    // a name with nothing in it becomes "session".
    const std::vector<Case> cases = {
        {"default template", "", {"root@web1:22", "web1", "22", "SSH"}, 1,
         "root@web1_22_web1_2027-01-02_14-38-52.log"},
        {"every field", "{protocol}-{host}-{port}-{counter}-{date}T{time}.txt",
         {"l", "10.0.0.5", "2222", "Telnet"}, 3, "Telnet-10.0.0.5-2222-3-2027-01-02T14-38-52.txt"},
        {"unknown fields stay", "{label}{nope}.log", {"a", "", "", ""}, 1, "a{nope}.log"},
        {"slashes cannot leave the folder", "{label}.log", {"../../etc/passwd", "", "", ""}, 1,
         "_._.._etc_passwd.log"},
        {"a label of dots", "{label}", {"..", "", "", ""}, 1, "__"},
        {"slash in the template itself", "logs/{host}.log", {"", "h", "", ""}, 1, "logs_h.log"},
        {"backslash and reserved characters", "{label}.log", {"a\\b<c>d:e\"f|g?h*i", "", "", ""}, 1,
         "a_b_c_d_e_f_g_h_i.log"},
        {"control characters and escapes", "{label}.log", {"a\nb\x1b[31m\x7f", "", "", ""}, 1,
         "a_b_[31m_.log"},
        {"direction override cannot hide the extension", "{label}.log",
         {"x\xe2\x80\xaegol.exe", "", "", ""}, 1, "x_gol.exe.log"},
        {"hidden and option-like names", "{label}", {".bashrc", "", "", ""}, 1, "_bashrc"},
        {"leading dash", "{label}.log", {"-rf", "", "", ""}, 1, "_rf.log"},
        {"invalid UTF-8 dropped", "{label}.log", {"a\xff\xfe" "b", "", "", ""}, 1, "ab.log"},
        {"serial label", "{label}_{date}.log", {"/dev/ttyUSB0 @ 9600", "", "", "Serial (COM)"}, 1,
         "_dev_ttyUSB0 @ 9600_2027-01-02.log"},
        {"nothing at all", "{host}", {"", "", "", ""}, 1, "session"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_log_name::expand(c.tmpl, c.f, when, c.counter), c.file) << c.name;
}

TEST(SessionLogName, LongNamesAreCutAndKeepTheirExtension) {
    LocalUtc utc;
    const std::string label(300, 'a');
    // The name is far over the limit, so it must be shortened before ".log", not at its very end.
    const std::string name = session_log_name::safe(std::string(300, 'b') + "\xc3\xa9" + ".log");
    EXPECT_LE(name.size(), session_log_name::MAX_NAME_BYTES);
    EXPECT_EQ(name.substr(name.size() - 4), ".log");
    // A long field cannot push the date out of the name.
    const std::string e =
        session_log_name::expand("{label}_{date}.log", {label, "", "", ""}, 0, 1);
    // Time 0 is 1970-01-01. The label of 300 is cut as a field, before the whole name would be, so
    // the date after it survives.
    EXPECT_NE(e.find("_1970-01-01.log"), std::string::npos) << e;
    // Cut at a character boundary.
    const std::string cjk = session_log_name::safe(std::string(199, 'x') + "\xe4\xb8\xad\xe4\xb8\xad");
    // The first three-byte character would fill bytes 200 to 202. It does not fit whole, so it is
    // left out altogether, not kept in part.
    EXPECT_EQ(cjk, std::string(199, 'x'));
    // Suffixes for taken names and roll-overs.
    EXPECT_EQ(session_log_name::with_suffix("a.log", 2), "a-2.log");
    EXPECT_EQ(session_log_name::with_suffix("noext", 3), "noext-3");
    const std::string long_suffixed = session_log_name::with_suffix(name, 12);
    EXPECT_LE(long_suffixed.size(), session_log_name::MAX_NAME_BYTES);
    // The name was already cut to the limit, so the stem has to give up room for "-12" while the
    // extension stays.
    EXPECT_EQ(long_suffixed.substr(long_suffixed.size() - 7), "-12.log");
    EXPECT_TRUE(session_log_name::has_counter("{counter}.log"));
    // An empty template stands for the default, whose result above has no counter in it.
    EXPECT_FALSE(session_log_name::has_counter(""));
}

}  // namespace
