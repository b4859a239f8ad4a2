// The SFTP reply parser on the server's bytes as a hostile server sends
// them: only owed answers come out; an answer to no request, a second
// answer, a bad packet or a VERSION out of turn stops it; an owed answer is
// overdue once the server has said nothing for the limit. The fuzz target's
// seeds run through it here too, so the sanitizer build replays them.
#include <gtest/gtest.h>
#include <libssh/sftp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "protocols/ssh/sftp_pipe.h"

using namespace std::chrono_literals;

namespace {

// High byte first, the order SFTP puts numbers on the wire. Each cast keeps only the low eight
// bits of its shift, so 0x10000002 becomes the bytes 10 00 00 02.
std::string u32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// An SFTP string is its length and then its bytes, with no terminator; an empty one is still four
// zero bytes.
std::string str(const std::string& s) {
    return u32(static_cast<uint32_t>(s.size())) + s;
}
// The length field counts the type byte too, hence the + 1. A status body is 16 bytes (id, code,
// two empty strings), so its length says 17 and the whole packet takes 21.
std::string packet(uint8_t type, const std::string& body) {
    return u32(static_cast<uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}
// The two empty strings stand where protocol version 3 has the message and its language tag.
std::string status(uint32_t id, uint32_t code) {
    return packet(SSH_FXP_STATUS, u32(id) + u32(code) + str("") + str(""));
}
std::string data(uint32_t id, const std::string& bytes) {
    return packet(SSH_FXP_DATA, u32(id) + str(bytes));
}

// A refusal does not empty replies: what came out before it stays, so a test can check both.
struct Fed {
    std::vector<SftpReply> replies;
    std::string error;  // empty: not refused
};

// Feeds bytes in reads of cut bytes, as the pump would.
Fed feed(SftpReplyParser& p, const std::string& bytes, size_t cut) {
    // Declared outside the try, so that replies from earlier reads survive a throw. The parser
    // belongs to the caller, who can still ask it for outstanding() after a refusal.
    Fed out;
    try {
        for (size_t at = 0; at < bytes.size(); at += cut) {
            // The last read may be shorter: 58 bytes cut by 7 are eight full reads and one of 2.
            // cut must not be 0, or the loop would never advance.
            const size_t n = std::min(cut, bytes.size() - at);
            // The order matters: reserve gives room for n bytes, the copy fills it, and commit
            // then counts them as received. Parsing after every read makes the parser meet packets
            // that are still incomplete.
            std::copy(bytes.data() + at, bytes.data() + at + n, p.reserve(n));
            p.commit(n);
            p.parse(out.replies, SshClock::now());
        }
    } catch (const SshError& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace

TEST(SftpReplyParser, OnlyOwedAnswersComeOutWhateverTheReads) {
    struct Row {
        const char* name;
        std::string bytes;
        size_t replies;     // taken before it stopped (or in all)
        const char* error;  // part of the refusal; nullptr: none
        size_t owed_after;  // of ids 1..3
    };
    // The wrong id 0x10000002 is 268435458 in decimal; the good answer to 2 behind it is not
    // taken, so 2 and 3 stay owed. The string past its packet sits in a packet of correct length,
    // 1 + 4 + 4 + 4 = 13, but claims 1000 bytes where 4 follow. The oversized packet is refused on
    // its length alone, as its body is not sent. The incomplete row ends 10 bytes into a packet of
    // 21, which is no error.
    const Row rows[] = {
        {"in order", status(1, 0) + data(2, "abc") + status(3, 1), 3, nullptr, 0},
        {"out of order", status(3, 0) + status(1, 0), 2, nullptr, 1},
        {"wrong id", status(1, 0) + status(0x10000002, 0) + status(2, 0), 1,
         "an answer to no request (id 268435458)", 2},
        {"duplicate", status(1, 0) + status(1, 0), 1, "a second answer to request 1", 2},
        {"string past its packet",
         u32(13) + static_cast<char>(SSH_FXP_DATA) + u32(2) + u32(1000) + "abcd", 0,
         "bad packet", 3},
        {"oversized packet", u32(1u << 25) + static_cast<char>(SSH_FXP_DATA), 0, "bad packet", 3},
        {"empty packet", u32(0) + "x", 0, "bad packet", 3},
        {"version out of turn", packet(SSH_FXP_VERSION, u32(3)), 0, "version packet", 3},
        {"incomplete waits", status(1, 0) + status(2, 0).substr(0, 10), 1, nullptr, 2},
    };
    for (const Row& row : rows) {
        // One byte at a time splits each field, 7 cuts at shifting places inside packets, and 4096
        // holds any row in a single read. The outcome must be the same for all three.
        for (size_t cut : {size_t{1}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(cut));
            SftpReplyParser p;
            for (uint32_t id = 1; id <= 3; ++id) p.expect(id, SshClock::now());
            const Fed fed = feed(p, row.bytes, cut);
            EXPECT_EQ(fed.replies.size(), row.replies);
            if (row.error)
                EXPECT_NE(fed.error.find(row.error), std::string::npos) << fed.error;
            else
                EXPECT_EQ(fed.error, "");
            EXPECT_EQ(p.outstanding(), row.owed_after);
        }
    }
}

TEST(SftpReplyParser, TheVersionComesFirstAndOnce) {
    SftpReplyParser p;
    p.expect_version(SshClock::now());
    // Id 1 was not asked for either, but the refusal must name the missing version.
    EXPECT_NE(feed(p, status(1, 0), 64).error.find("before the version"), std::string::npos);

    // A fresh parser, since the first has already refused a packet.
    SftpReplyParser q;
    q.expect_version(SshClock::now());
    // A version packet has the version number where other replies have their id, followed by pairs
    // of extension name and value.
    const std::string version =
        packet(SSH_FXP_VERSION, u32(3) + str("posix-rename@openssh.com") + str("1"));
    Fed fed = feed(q, version, 5);
    ASSERT_EQ(fed.replies.size(), 1u);
    EXPECT_EQ(fed.error, "");
    EXPECT_TRUE(sftp_parse_version(fed.replies[0].data).posix_rename);
    EXPECT_FALSE(sftp_parse_version(fed.replies[0].data).limits);
    // The first version used up the one that was owed, so the same bytes are now refused.
    EXPECT_NE(feed(q, version, 64).error.find("version packet"), std::string::npos);
}

TEST(SftpReplyParser, AnOwedAnswerIsOverdueAfterTheServersSilence) {
    // Times are handed in as arguments, so hours can pass here without sleeping.
    const auto t0 = SshClock::now();
    SftpReplyParser p;
    EXPECT_FALSE(p.overdue(t0 + 1h, 1s)) << "nothing owed";
    p.expect(1, t0);
    p.expect(2, t0);
    EXPECT_FALSE(p.overdue(t0 + 900ms, 1s));
    EXPECT_TRUE(p.overdue(t0 + 1100ms, 1s));
    // An answer to the first restarts the wait of the second.
    std::vector<SftpReply> replies;
    const std::string s = status(1, 0);
    std::copy(s.begin(), s.end(), p.reserve(s.size()));
    p.commit(s.size());
    // The answer comes long after the 1 s limit and is still taken: overdue() only reports, it
    // refuses nothing. The time given to parse is the one the silence is then counted from, so at
    // 5.9 s request 2 has waited 0.9 s, not 5.9.
    p.parse(replies, t0 + 5s);
    EXPECT_FALSE(p.overdue(t0 + 5s + 900ms, 1s));
    EXPECT_TRUE(p.overdue(t0 + 5s + 1100ms, 1s));
}

TEST(SftpReplyParser, LimitsStayWithinTheProtocolsBounds) {
    auto u64 = [](uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v)); };
    struct Row {
        std::string bytes;
        uint32_t read, write;
    };
    // The four numbers are the packet, read, write and open handle limits. Zero, or a limit as low
    // as 1, gives 32768; all ones are cut to 1 << 24 (16 MiB); a body too short for the numbers
    // gives 32768 for both.
    const Row rows[] = {
        {u64(262144) + u64(261120) + u64(261120) + u64(1024), 261120, 261120},  // OpenSSH
        {u64(0) + u64(0) + u64(0) + u64(0), 32768, 32768},
        {u64(~0ull) + u64(~0ull) + u64(~0ull) + u64(0), 1u << 24, 1u << 24},
        {u64(2000) + u64(1) + u64(1) + u64(0), 32768, 32768},
        {"short", 32768, 32768},
    };
    for (const Row& row : rows) {
        const SftpLimits l = sftp_parse_limits(row.bytes);
        EXPECT_EQ(l.max_read, row.read);
        EXPECT_EQ(l.max_write, row.write);
    }
}

// The fuzz target's seeds, read the way the target reads its input, each
// with its outcome.
TEST(SftpReplyParser, FuzzSeedsGiveTheirOutcome) {
    const char* src = std::getenv("TOVARIN_SOURCE_DIR");
    ASSERT_TRUE(src && *src);
    const auto dir = std::filesystem::path(src) / "fuzz" / "corpus" / "fuzz_sftp_pipe";
    struct Want {
        std::string error;  // part of the refusal; empty: none
        size_t owed_after;
    };
    const std::map<std::string, Want> want = {
        {"session", {"", 0}},
        {"wrong-id", {"an answer to no request", 1}},
        {"duplicate", {"a second answer to request 2", 1}},
        {"split", {"", 0}},
        {"truncated", {"", 1}},
    };
    size_t seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string input = ss.str();
        ASSERT_GE(input.size(), 2u);
        SftpReplyParser p;
        // The first byte tells what is owed: the low seven bits count the request ids from 1, the
        // high bit adds a version. 0x83 owes a version and the answers 1, 2 and 3.
        const auto owed = static_cast<uint32_t>(static_cast<unsigned char>(input[0]) & 0x7f);
        if (static_cast<unsigned char>(input[0]) & 0x80) p.expect_version(SshClock::now());
        for (uint32_t id = 1; id <= owed; ++id) p.expect(id, SshClock::now());
        // The second byte is the read size less one, so 0 reads single bytes and 255 reads 256.
        // The cast to unsigned char matters: a signed 0xff would be -1 and make the cut 0.
        const Fed fed = feed(p, input.substr(2), 1 + static_cast<unsigned char>(input[1]));
        (void)sftp_parse_version(input);
        (void)sftp_parse_limits(input);
        const auto w = want.find(name);
        // Such a seed has been through the parser by now; it only has no outcome to compare.
        if (w == want.end()) continue;  // a seed of the fuzzer's own finding
        ++seen;
        if (w->second.error.empty())
            EXPECT_EQ(fed.error, "");
        else
            EXPECT_NE(fed.error.find(w->second.error), std::string::npos) << fed.error;
        EXPECT_EQ(p.outstanding(), w->second.owed_after);
    }
    // Without this count a seed missing from the folder would pass unnoticed.
    EXPECT_EQ(seen, want.size());
}
