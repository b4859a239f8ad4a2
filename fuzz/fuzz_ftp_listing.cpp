// A listing's bytes in chunks of any size go through the line splitter
// within small limits: the lines handed over are exactly the lines of the
// bytes (LF or CR LF taken off) until a limit, and never pass one.
#include <string>
#include <vector>

#include "core/ftp_list_line.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // The first bytes pick the limits, small so that each is reached.
    const ftp_list::Limits limits{1u + data[0] % 64, 1u + data[1] % 32, 1u + data[2] * 4u};
    data += 3;
    size -= 3;

    std::vector<std::string> got;
    ftp_list::LineSplitter split([&](const std::string& l) { got.push_back(l); }, limits);
    // Chunks: each starts with its length byte.
    std::string fed;
    for (size_t i = 0; i < size;) {
        const size_t n = std::min<size_t>(data[i] % 48, size - i - 1);
        const std::string chunk(reinterpret_cast<const char*>(data + i + 1), n);
        const bool taken = split.feed(chunk);
        if (taken != (split.cut() == ftp_list::Cut::none)) fuzz::fail("feed and cut disagree");
        fed += chunk;  // a cut takes part of a chunk: the lines must still be a prefix
        i += 1 + n;
    }
    split.finish();

    // What a plain split of the bytes gives.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = fed.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(fed.substr(start, nl - start));
    if (start < fed.size()) lines.push_back(fed.substr(start));
    for (std::string& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();

    if (got.size() > limits.max_lines) fuzz::fail("more lines than allowed");
    size_t total = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        if (got[k].size() > limits.max_line_bytes) fuzz::fail("a line longer than allowed");
        if (got[k].find('\n') != std::string::npos) fuzz::fail("a line end inside a line");
        if (k >= lines.size() || got[k] != lines[k]) fuzz::fail("a line that is not in the bytes");
        total += got[k].size();
    }
    if (total > limits.max_bytes) fuzz::fail("more bytes than allowed");
    if (split.cut() == ftp_list::Cut::none && got != lines) fuzz::fail("lines lost without a cut");
    return 0;
}
