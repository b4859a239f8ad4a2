// Any server output through a session log's text rules, and any label or
// host through its file names: lines stay within their bound and hold no
// escape, carriage return or other control character but tabs; names are one
// safe component of bounded length. The input is split into reads at each
// NUL, the first read also serving as label and host.
#include <string>
#include <vector>

#include "core/remote_name.h"
#include "core/session_log_name.h"
#include "core/session_log_text.h"
#include "fuzz_support.h"

namespace {

void check_line(const std::string& line) {
    size_t chars = 0;
    for (unsigned char c : line) {
        if ((c & 0xC0) != 0x80) ++chars;
        if ((c < 0x20 && c != '\t') || c == 0x7F) fuzz::fail("control character in a log line");
    }
    if (chars > SessionLogText::MAX_LINE_CELLS) fuzz::fail("log line past its bound");
    for (size_t i = 0; i + 1 < line.size(); ++i)
        if (static_cast<unsigned char>(line[i]) == 0xC2 && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(line[i + 1]) <= 0x9F)
            fuzz::fail("C1 control in a log line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> reads;
    for (size_t start = 0;;) {
        const size_t nul = in.find('\0', start);
        reads.push_back(in.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    SessionLogText text;
    std::vector<SessionLogText::Line> lines;
    for (size_t i = 0; i < reads.size(); ++i) {
        text.feed(reads[i], static_cast<int64_t>(i), lines);
        if (text.open_cells() > SessionLogText::MAX_LINE_CELLS) fuzz::fail("open line past its bound");
    }
    text.finish(lines);
    for (const auto& l : lines) check_line(l.text);

    const std::string name =
        session_log_name::expand(reads.size() > 1 ? reads[1] : "{label}_{host}.log",
                                 {reads[0], reads[0], reads[0], reads[0]}, 0, 1);
    if (!remote_name::is_safe(name) || name.size() > session_log_name::MAX_NAME_BYTES || name[0] == '.')
        fuzz::fail("unsafe log file name");
    const std::string suffixed = session_log_name::with_suffix(name, 99);
    if (!remote_name::is_safe(suffixed) || suffixed.size() > session_log_name::MAX_NAME_BYTES)
        fuzz::fail("unsafe suffixed log file name");
    return 0;
}
