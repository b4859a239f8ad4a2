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

}  // namespace
