// The SOCKS5 handshake a dynamic tunnel accepts and what it answers to
// anything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/ssh/socks5_handshake.h"

namespace {

using Step = Socks5Handshake::Step;

// Appending one byte at a time keeps NUL bytes, at which a string built from a plain C literal
// would stop. Taking ints lets the tables write 0xFF without a cast.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

const std::string GREETING = bytes({5, 1, 0});
const std::string CHOSEN = bytes({5, 0});
// The ten bytes are version, code, a reserved 0, address type 1 (IPv4), four address bytes and two
// port bytes. Address and port stay zero whatever the code.
std::string reply(int code) {
    return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
}

struct Case {
    const char* what;
    std::string input;
    Step step;
    std::string output;  // everything answered
    // Host and port are compared only for rows that end in connect; the other rows carry "" and 0
    // as fillers.
    std::string host;
    int port;
};

std::vector<Case> cases() {
    const std::string name = "db.internal";
    // The length byte comes from the name itself, 11 here. The port is in network order: 0x15 0x38
    // is 21 * 256 + 56 = 5432.
    std::string by_name =
        bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes({0x15, 0x38});
    // The expected output shows how far the exchange got. A bad version or an empty method list in
    // the greeting gets no answer, a greeting without method 0 gets 5, 0xFF, and a faulty request
    // gets CHOSEN followed by a ten-byte reply.
    return {
        {"connect by name", GREETING + by_name, Step::connect, CHOSEN, name, 5432},
        {"connect by IPv4", GREETING + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), Step::connect,
         CHOSEN, "127.0.0.1", 8080},
        {"connect by IPv6",
         GREETING + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
         Step::connect, CHOSEN, "::1", 80},
        {"no-auth among other methods", bytes({5, 3, 2, 1, 0}) + by_name, Step::connect, CHOSEN,
         name, 5432},
        {"greeting only", GREETING, Step::more, CHOSEN, "", 0},
        {"half a request", GREETING + bytes({5, 1, 0, 3, 11}) + "db.", Step::more, CHOSEN, "", 0},
        {"password only", bytes({5, 1, 2}), Step::refuse, bytes({5, 0xFF}), "", 0},
        {"SOCKS4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), Step::refuse, "", "", 0},
        {"no methods", bytes({5, 0}), Step::refuse, "", "", 0},
        {"BIND", GREETING + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), Step::refuse,
         CHOSEN + reply(7), "", 0},
        {"UDP ASSOCIATE", GREETING + bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), Step::refuse,
         CHOSEN + reply(7), "", 0},
        {"unknown address type", GREETING + bytes({5, 1, 0, 9, 1, 2}), Step::refuse,
         CHOSEN + reply(8), "", 0},
        {"reserved byte set", GREETING + bytes({5, 1, 1, 1, 127, 0, 0, 1, 0, 80}), Step::refuse,
         CHOSEN + reply(1), "", 0},
        {"wrong version in request", GREETING + bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
         Step::refuse, CHOSEN + reply(1), "", 0},
        {"empty name", GREETING + bytes({5, 1, 0, 3, 0, 0, 80}), Step::refuse, CHOSEN + reply(4),
         "", 0},
        {"name with a control byte", GREETING + bytes({5, 1, 0, 3, 3, 'a', 10, 'b', 0, 80}),
         Step::refuse, CHOSEN + reply(4), "", 0},
        {"name with NUL", GREETING + bytes({5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}), Step::refuse,
         CHOSEN + reply(4), "", 0},
        {"port 0", GREETING + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), Step::refuse,
         CHOSEN + reply(5), "", 0},
    };
}

// Runs each row twice on a fresh handshake, because the result must not depend on how the network
// cuts up the input.
TEST(Socks5Handshake, WholeAndByteByByte) {
    for (const Case& c : cases()) {
        for (bool one_by_one : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (one_by_one ? ", byte by byte" : ", at once"));
            Socks5Handshake h;
            std::string out;
            Step step = Step::more;
            if (one_by_one) {
                // Output is taken after each byte and joined, so a byte handed over twice would
                // show up as a mismatch. The loop stops at the first step other than more.
                for (char ch : c.input) {
                    step = h.feed(std::string_view(&ch, 1));
                    out += h.take_output();
                    if (step != Step::more) break;
                }
            } else {
                step = h.feed(c.input);
                out += h.take_output();
            }
            EXPECT_EQ(step, c.step);
            EXPECT_EQ(out, c.output);
            if (c.step == Step::connect) {
                EXPECT_EQ(h.host(), c.host);
                EXPECT_EQ(h.port(), c.port);
            }
        }
    }
}

TEST(Socks5Handshake, DataAfterTheRequestIsKeptAndFloodsAreRefused) {
    Socks5Handshake h;
    ASSERT_EQ(h.feed(GREETING + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}) + "GET /"), Step::connect);
    EXPECT_EQ(h.take_leftover(), "GET /");

    // A flood in one piece is answered as a whole and not kept.
    Socks5Handshake flood;
    // The greeting announces 255 methods, and the bytes that follow are all method 1, so no-auth
    // is not among them.
    EXPECT_EQ(flood.feed(bytes({5, 255}) + std::string(100000, 1)), Step::refuse);
    EXPECT_EQ(flood.take_output(), bytes({5, 0xFF}));
    EXPECT_EQ(flood.take_leftover(), "");

    // The longest name, byte by byte.
    Socks5Handshake longest;
    // 255 is the largest length that one byte can announce.
    std::string request =
        GREETING + bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + bytes({0, 22});
    Step s = Step::more;
    // Only the last step is kept, the one given for the final port byte.
    for (char ch : request) s = longest.feed(std::string_view(&ch, 1));
    EXPECT_EQ(s, Step::connect);
    EXPECT_EQ(longest.host(), std::string(255, 'a'));
    EXPECT_EQ(longest.port(), 22);
}

TEST(Socks5Handshake, ReplyForm) {
    EXPECT_EQ(Socks5Handshake::reply(Socks5Handshake::succeeded), reply(0));
    EXPECT_EQ(Socks5Handshake::reply(Socks5Handshake::connection_refused), reply(5));
}

}  // namespace
