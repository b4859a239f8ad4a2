// The gate between names a server sends and local paths: which names may
// become a path component, how refused names are shown, and the checks that
// a path stays inside its folder, lexically and through local links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/remote_name.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

// The rule is about one path component: not empty, not "." or "..", and without a slash or a NUL.
// Length, encoding, backslashes and line breaks are no reason to refuse a name.
TEST(RemoteName, WhichNamesMayBecomeAPathComponent) {
    const std::string long_name(5000, 'a');
    struct Case {
        // A std::string is needed because some names hold a NUL, which would end a C string early.
        std::string name;
        bool safe;
    } cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/abs", false},
        {"/home/user/.bashrc", false},
        {"../../x", false},
        {"x/", false},
        {"/", false},
        {"a\0b"s, false},
        {"\0"s, false},
        {"...", true},
        {"..a", true},
        {"a..", true},
        {".bashrc", true},
        {"a b", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // UTF-8
        {"\xFF\xFE", true},                                   // not UTF-8, still one component
        {"a\\b", true},
        {"line\nbreak", true},
        {long_name, true},  // the file system refuses it if it must
    };
    // Only the size is printed on failure, since a name may hold control bytes or be 5000
    // characters long.
    for (const Case& c : cases) EXPECT_EQ(remote_name::is_safe(c.name), c.safe) << c.name.size();
}

TEST(RemoteName, RefusedNamesAreShownSafely) {
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"../../x", "../../x"},
        {"", ""},
        {"a\0b"s, "a\\x00b"},
        {"notes\nchmod u+s /bin/bash", "notes\\nchmod u+s /bin/bash"},
        {"\x1b[2J\r\t\x7f", "\\x1B[2J\\r\\t\\x7F"},
        {"\xFF/x", "\\xFF/x"},
        {"\xC3", "\\xC3"},                            // cut sequence
        {"\xC0\xAF", "\\xC0\\xAF"},                   // overlong "/"
        {"a\xE2\x80\xAEgpj.exe", "a\\u202Egpj.exe"},  // right-to-left override
        {"\xC2\x9B"
         "31m",
         "\\u009B31m"},  // C1 control (CSI)
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"line\xE2\x80\xA8sep", "line\\u2028sep"},  // Unicode line separator
        {"back\\slash", "back\\\\slash"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remote_name::shown(c.name), c.shown);
        EXPECT_EQ(remote_name::skipped_message(c.name),
                  "Skipped unsafe name from the server: " + c.shown);
    }
    // Long names are cut, counting characters, not bytes.
    const std::string euros = [] {
        std::string s;
        for (int i = 0; i < 10000; ++i) s += "\xE2\x82\xAC";
        return s;
    }();
    // The slash and 10000 euro signs of 3 bytes each make 30001 bytes, the figure expected in the
    // note after the ellipsis.
    const std::string s = remote_name::shown("/" + euros);
    EXPECT_EQ(s.rfind("/", 0), 0u);
    EXPECT_NE(s.find("\xE2\x80\xA6 (30001 bytes)"), std::string::npos);
    // Each kept character takes at most 3 bytes here; the extra 40 leave room for the ellipsis and
    // the byte count.
    EXPECT_LT(s.size(), 3u * remote_name::kShownMax + 40);
    const std::string nuls(100000, '\0');
    // A NUL is shown as four characters, hence 4 bytes for each one kept.
    EXPECT_LT(remote_name::shown(nuls).size(), 4u * remote_name::kShownMax + 40);
}

// The paths are compared as text after "." and ".." are worked out, so "/dl/a/../x" counts as
// "/dl/x" but "/dl/a/../../x" as "/x". The folder does not lie inside itself, and "/dlx" shows
// that whole components must match, not just a prefix.
TEST(RemoteName, LiesInsideIsLexical) {
    struct Case {
        const char* folder;
        const char* path;
        bool inside;
    } cases[] = {
        {"/dl", "/dl/x", true},
        {"/dl/", "/dl/x", true},
        {"/dl", "/dl/a/b", true},
        {"/dl", "/dl/./x", true},
        {"/dl", "/dl/a/../x", true},
        {"/dl", "/dl", false},
        {"/dl", "/dl/", false},
        {"/dl", "/dl/.", false},
        {"/dl", "/dl/..", false},
        {"/dl", "/dl/../x", false},
        {"/dl", "/dl/a/../../x", false},
        {"/dl", "/dlx", false},
        {"/dl", "/home/user/.bashrc", false},
        {"/dl", "x", false},
        {"/", "/x", true},
        {"/", "/", false},
        {"bin", "bin/x", true},
        {"bin", "../bin/x", false},
        {".", "x", true},
        {".", "../x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remote_name::lies_inside(c.folder, c.path), c.inside)
            << c.folder << " " << c.path;
}

TEST(RemoteName, JoinInsideRefusesNamesAndLinksThatLeadOut) {
    testsupport::TempDir tmp("tovarin-remote-name");
    const fs::path dl = tmp.path() / "dl";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(dl / "sub");
    fs::create_directories(outside);
    fs::create_symlink(outside, dl / "out");            // a folder link leading out
    // The target is never created, so a check that only follows links to existing files would miss
    // this one, though writing through it would create a file outside.
    fs::create_symlink(outside / "f", dl / "outfile");  // a dangling link leading out
    fs::create_symlink("sub", dl / "insub");            // a link that stays inside
    fs::create_symlink(dl, tmp.path() / "dl-link");     // the folder itself reached by a link

    // The result is the joined path as spelled, not the resolved one: "insub" is not turned into
    // "sub", and "x" need not exist.
    EXPECT_EQ(remote_name::join_inside(dl, "x"), dl / "x");
    EXPECT_EQ(remote_name::join_inside(dl, "..a"), dl / "..a");
    EXPECT_EQ(remote_name::join_inside(dl, "insub"), dl / "insub");
    EXPECT_EQ(remote_name::join_inside(tmp.path() / "dl-link", "x"), tmp.path() / "dl-link" / "x");

    for (std::string bad : {""s, "."s, ".."s, "../../x"s, "/home/user/.bashrc"s, "a\0b"s}) {
        try {
            remote_name::join_inside(dl, bad);
            // This is reached only when the name was accepted. It records the failure and lets the
            // other names be tried.
            ADD_FAILURE() << "accepted " << remote_name::shown(bad);
        } catch (const remote_name::UnsafeName& e) {
            // The exception carries the same text that is shown for a skipped name, with its
            // control bytes escaped.
            EXPECT_EQ(e.what(), remote_name::skipped_message(bad));
        }
    }
    EXPECT_THROW(remote_name::join_inside(dl, "out"), remote_name::OutsideFolder);
    EXPECT_THROW(remote_name::join_inside(dl, "outfile"), remote_name::OutsideFolder);
    // The folder counts as it resolves: the user may keep downloads behind a link.
    EXPECT_EQ(remote_name::join_inside(dl / "out", "x"), dl / "out" / "x");
    EXPECT_TRUE(remote_name::resolves_inside(dl, dl / "insub" / "y"));
    EXPECT_FALSE(remote_name::resolves_inside(dl, dl / "out" / "y"));
    EXPECT_FALSE(remote_name::resolves_inside(dl, dl / "sub" / ".." / ".." / "y"));
    // "out" leads to the outside folder, ".." goes up from there to the temporary folder, and "y"
    // then lies beside dl, not in it.
    EXPECT_FALSE(remote_name::resolves_inside(dl, dl / "out" / ".." / "y"))
        << "\"..\" after a link climbs from where the link leads (lexically: dl/y)";
    // The link points to itself and can never be resolved; the answer must be false, not an
    // exception.
    fs::create_symlink("loop", dl / "loop");
    EXPECT_FALSE(remote_name::resolves_inside(dl, dl / "loop" / "y"));
}

// The text after the last dot is kept with its case if it is 1 to 10 plain characters. Otherwise
// the whole extension is dropped, not trimmed: ten letters pass, eleven give "".
TEST(RemoteName, ExtensionKeepsOnlyAPlainType) {
    struct Case {
        const char* name;
        const char* ext;
    } cases[] = {
        {"photo.JPG", ".JPG"},
        {"a.tar.gz", ".gz"},
        {"x.png/../../../y", ""},
        {"../../.bashrc", ".bashrc"},
        {"noext", ""},
        {"dot.", ""},
        {"a.p\xC3\xA9g", ""},
        {"a.png\nx", ""},
        {"a.abcdefghijk", ""},
        {"a.abcdefghij", ".abcdefghij"},
    };
    for (const Case& c : cases) EXPECT_EQ(remote_name::extension(c.name), c.ext) << c.name;
}
