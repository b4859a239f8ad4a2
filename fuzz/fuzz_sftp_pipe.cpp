// Any bytes from an SFTP server, cut into reads anywhere, go through the
// reply parser without a crash, and only owed answers come out: each reply
// answers one request that was sent and not yet answered, the count of owed
// answers falls by exactly the replies taken, no string outgrows its packet,
// and whatever the parser refuses stops it as the pipe would stop. The same
// bytes also go through the VERSION and limits readers.
//
// Input: byte 0: requests owed (ids 1..n; bit 7: a VERSION is owed too);
// byte 1: the size of each read; the rest: the server's bytes.
#include <libssh/sftp.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "protocols/ssh/sftp_pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t owed = data[0] & 0x7f;
    const bool version = data[0] & 0x80;
    const size_t cut = 1 + data[1];
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto t0 = SshClock::now();
    SftpReplyParser parser;
    if (version) parser.expect_version(t0);
    std::set<uint32_t> waiting;
    for (uint32_t id = 1; id <= owed; ++id) {
        parser.expect(id, t0);
        waiting.insert(id);
    }
    bool version_waiting = version;
    if (parser.outstanding() != waiting.size() + (version ? 1 : 0)) fuzz::fail("owed count at start");

    std::vector<SftpReply> replies;
    try {
        for (size_t at = 0; at < input.size(); at += cut) {
            const size_t n = std::min(cut, input.size() - at);
            char* room = parser.reserve(n);
            std::copy(input.data() + at, input.data() + at + n, room);
            parser.commit(n);
            replies.clear();
            const size_t before = parser.outstanding();
            auto check = [&] {
                if (parser.outstanding() != before - replies.size()) fuzz::fail("owed count");
                for (const SftpReply& r : replies) {
                    if (r.data.size() > (1u << 24)) fuzz::fail("string beyond the packet limit");
                    if (r.type == SSH_FXP_VERSION) {
                        if (!version_waiting) fuzz::fail("a VERSION nobody asked for");
                        version_waiting = false;
                        continue;
                    }
                    if (waiting.erase(r.id) != 1) fuzz::fail("an answer that is not owed");
                }
            };
            try {
                parser.parse(replies, t0);
            } catch (const SshError&) {
                // Refused: the replies before it still count, then the pipe stops.
                check();
                throw;
            }
            check();
        }
    } catch (const SshError&) {
    }
    if (parser.outstanding() != waiting.size() + (version_waiting ? 1 : 0))
        fuzz::fail("owed count at the end");
    if (parser.outstanding() == 0 && parser.overdue(t0 + std::chrono::hours(1), std::chrono::seconds(1)))
        fuzz::fail("overdue with nothing owed");
    if (parser.outstanding() > 0 && !parser.overdue(t0 + std::chrono::hours(1), std::chrono::seconds(1)))
        fuzz::fail("an owed answer never overdue");

    const SftpVersionInfo info = sftp_parse_version(input);
    (void)info;
    const SftpLimits limits = sftp_parse_limits(input);
    if (limits.max_read < 32768 || limits.max_read > (1u << 24) || limits.max_write < 32768 ||
        limits.max_write > (1u << 24))
        fuzz::fail("data lengths outside the protocol's bounds");
    return 0;
}
