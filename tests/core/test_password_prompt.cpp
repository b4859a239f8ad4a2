// When the peer's last open line asks for a secret, read from a table of
// prompts and near-misses, and the tracker that follows the peer's output.
#include <gtest/gtest.h>

#include <string>

#include "core/password_prompt.h"

using terminal_text::is_password_prompt;
using terminal_text::PromptTracker;

namespace {

struct PromptCase {
    const char* shown;
    bool asks;
};

TEST(PasswordPrompt, TheOpenLastLineDecides) {
    const PromptCase cases[] = {
        // Prompts of login, su, sudo, ssh, git, passwd, gpg, mysql, tokens.
        {"Password: ", true},
        {"Password:", true},
        {"password:", true},
        {"PASSWORD:  \t", true},
        {"login: alice\r\nPassword: ", true},
        {"[sudo] password for alice: ", true},
        {"Sorry, try again.\n[sudo] password for alice: ", true},
        {"Password for 'https://alice@example.com': ", true},
        {"alice@127.0.0.1's password: ", true},
        {"Enter passphrase for key '/home/alice/.ssh/id_ed25519': ", true},
        {"Enter passphrase (empty for no passphrase): ", true},
        {"Enter PEM pass phrase:", true},
        {"Current password: ", true},
        {"Retype new password: ", true},
        {"Enter PASSCODE:", true},
        {"PIN: ", true},
        {"Enter PIN for token [slot 0]: ", true},
        {"Verification code: ", true},
        {"Enter verification code:", true},
        {"Password (again): ", true},
        // Near-misses: a line end after it, more text after the colon, other words.
        {"Last password change: Jan 01, 2027\n", false},
        {"Password: \n", false},
        {"[sudo] password for alice: \n$ ", false},
        {"password: hunter2 is weak$ ", false},
        {"Last password change:", false},
        {"Your password has expired; contact the admin:", false},
        {"passwords:", false},
        {"Spin:", false},
        {"Opinion:", false},
        {"login: ", false},
        {"Username:", false},
        {"user@host:~$ ", false},
        {"Password", false},
        {"", false},
        {"\n", false},
    };
    for (const PromptCase& c : cases) EXPECT_EQ(is_password_prompt(c.shown), c.asks) << c.shown;
}

TEST(PasswordPrompt, TrackerFollowsThePeersOpenLineInPieces) {
    PromptTracker t;
    EXPECT_FALSE(t.asks_for_password());
    struct Step {
        const char* fed;
        bool asks;
    };
    const Step steps[] = {
        {"$ sudo true\r\n", false},
        {"[sudo] pass", false},
        {"word for alice: ", true},
        {"\r\n", false},  // the answer ended the line
        {"Sorry, try again.\r\nPassword:", true},
        {" ", true},
        {"\r", true},  // carriage returns are dropped as the output drops them
        {"x", false},
    };
    for (const Step& s : steps) {
        t.feed(s.fed);
        EXPECT_EQ(t.asks_for_password(), s.asks) << s.fed;
    }
    t.feed("\nPassword: ");
    ASSERT_TRUE(t.asks_for_password());
    t.clear();
    EXPECT_FALSE(t.asks_for_password());
}

// The tail holds the line as shown, whatever the reads: carriage returns in
// it are dropped before the tail is cut, so a long read of a prompt line
// that redraws itself masks the line as short reads do.
TEST(PasswordPrompt, CarriageReturnsDoNotCountAgainstTheTail) {
    const std::string returns(300, '\r');
    struct Case {
        const char* name;
        std::string fed;
        bool asks;
    };
    const Case cases[] = {
        {"returns between the word and the colon",
         "Password for " + std::string(300, 'a') + returns + ": ", true},
        {"returns before the word", returns + returns + "Password: ", true},
        {"a prompt of as many shown characters as the tail holds",
         "Password for " + std::string(PromptTracker::MAX_TAIL - 15, 'a') + returns + ": ", true},
        {"one more, and the word has left the tail",
         "Password for " + std::string(PromptTracker::MAX_TAIL - 14, 'a') + returns + ": ", false},
    };
    for (const Case& c : cases) {
        for (size_t read : {size_t{1}, size_t{7}, size_t{64}, c.fed.size()}) {
            PromptTracker t;
            for (size_t at = 0; at < c.fed.size(); at += read)
                t.feed(std::string_view(c.fed).substr(at, read));
            EXPECT_EQ(t.asks_for_password(), c.asks) << c.name << ", in reads of " << read;
        }
    }
}

TEST(PasswordPrompt, AnEndlessLineKeepsOnlyItsEnd) {
    PromptTracker t;
    const std::string flood(1 << 20, 'a');
    for (int i = 0; i < 8; ++i) t.feed(flood);
    t.feed(" Password: ");
    EXPECT_TRUE(t.asks_for_password());
    t.feed(std::string(10 << 20, 'b'));
    EXPECT_FALSE(t.asks_for_password());
}

}  // namespace
