// The file browser's text rules: quoting for the remote shell, POSIX path
// steps and sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/ssh_browser_text.h"

using namespace ssh_browser;

namespace {

TEST(BrowserText, QuotingPathsAndSizes) {
    struct Q {
        const char* in;
        const char* out;
    };
    // Inside single quotes the shell expands nothing, so only the quote itself needs care: close,
    // add an escaped quote, reopen. Empty text must still give a pair of quotes, or the argument
    // would vanish.
    for (const Q& q : {Q{"plain", "'plain'"}, Q{"it's", "'it'\\''s'"}, Q{"a b", "'a b'"},
                       Q{"$(rm -rf ~)", "'$(rm -rf ~)'"}, Q{"back\\slash", "'back\\slash'"},
                       Q{"''", "''\\'''\\'''"}, Q{"", "''"}})
        EXPECT_EQ(shell_quote(q.in), q.out) << q.in;

    // A trailing slash does not count as a step, and the root is its own parent.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"/", "/"}, {"/home", "/"}, {"/home/u", "/home"}, {"/home/u/", "/home"}, {"//", "/"}})
        EXPECT_EQ(posix_parent(in), out) << in;
    // Joining to the root must not double the slash.
    EXPECT_EQ(posix_join("/", "etc"), "/etc");
    EXPECT_EQ(posix_join("/home/u", "x y"), "/home/u/x y");

    for (const auto& [in, out] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"}})
        EXPECT_EQ(format_size(in), out) << in;
}

// A server's folder path on screen: each component escaped like any name
// from a server, slashes kept, the whole bounded.
TEST(BrowserText, ShownPaths) {
    for (const auto& [in, out] :
         std::vector<std::pair<std::string, std::string>>{{"/", "/"},
                                                          {"/home/u", "/home/u"},
                                                          {"relative/x", "relative/x"},
                                                          {"/odd\nname", "/odd\\nname"},
                                                          {"/a\xe2\x80\xaetxt/b", "/a\\u202Etxt/b"},
                                                          {"/bad\xff/c", "/bad\\xFF/c"},
                                                          {"/caf\xc3\xa9", "/caf\xc3\xa9"}})
        EXPECT_EQ(shown_path(in), out) << in;
    std::string deep;
    while (deep.size() < 3 * kShownPathMax) deep += "/\xc3\xa9\xc3\xa9\xc3\xa9";
    const std::string shown = shown_path(deep);
    const std::string note = "\u2026 (" + std::to_string(deep.size()) + " bytes)";
    ASSERT_GE(shown.size(), note.size());
    EXPECT_EQ(shown.substr(shown.size() - note.size()), note);
    EXPECT_LE(shown.size(), kShownPathMax + note.size());
    // Cut between characters: the rest is valid UTF-8 that starts as the path does.
    const std::string kept = shown.substr(0, shown.size() - note.size());
    EXPECT_EQ(deep.compare(0, kept.size(), kept), 0);
    EXPECT_NE(static_cast<unsigned char>(deep[kept.size()]) & 0xC0, 0x80);
}

}  // namespace
