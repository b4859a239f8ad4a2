// Any bytes, cut into reads anywhere, go through the decoder and the terminal
// buffer without a crash; the buffer keeps its limit, keeps exactly the tail
// of what was appended, and decoding its own output changes nothing. The
// input is sent up to 64 times over, so that a few KiB of line feeds make far
// more lines than a block holds; after every read the buffer's memory stays
// under memory_limit, whatever the volume.
#include <algorithm>
#include <string>
#include <vector>

#include "core/terminal_buffer.h"
#include "core/terminal_text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t max_lines = 1 + data[0] % 16;
    const TextCoding coding = data[1] & 1 ? TextCoding::Ascii : TextCoding::Utf8;
    const size_t cut = 1 + (data[1] >> 1);
    const size_t times = 1 + data[2] % 64;
    const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);

    std::vector<std::string> reads;
    for (size_t at = 0; at < input.size(); at += cut) {
        reads.push_back(terminal_text::decode(input.substr(at, cut), coding));
        if (terminal_text::decode(reads.back(), TextCoding::Utf8) != reads.back())
            fuzz::fail("decoded text is not UTF-8");
    }
    TerminalBuffer buffer(max_lines);
    const size_t limit = TerminalBuffer::memory_limit(max_lines);
    // The tail of what was appended, long enough for every kept line.
    const size_t tail = 2 * (max_lines + 1) * (TerminalBuffer::MAX_LINE_BYTES + 1);
    std::string appended;
    uint64_t appended_total = 0;
    for (size_t round = 0; round < times; ++round) {
        for (const std::string& text : reads) {
            const auto prompt = buffer.append(text);
            if (prompt && prompt->find('\n') != std::string::npos) fuzz::fail("prompt spans lines");
            if (buffer.memory_bytes() > limit) fuzz::fail("memory beyond the bound of the line limit");
            const std::string shown = terminal_text::apply_carriage_returns(text);
            appended_total += shown.size();
            appended += shown;
            if (appended.size() > 2 * tail) appended.erase(0, appended.size() - tail);
        }
    }
    if (buffer.appended_bytes() != appended_total) fuzz::fail("appended byte count");
    if (buffer.line_count() < 1 || buffer.line_count() > max_lines) fuzz::fail("line limit");
    const std::string kept = buffer.text();
    if (kept.size() > appended.size() ||
        appended.compare(appended.size() - kept.size(), kept.size(), kept) != 0)
        fuzz::fail("kept text is not the tail of what was appended");
    for (size_t i = 0; i < buffer.line_count(); ++i) {
        const std::string_view line = buffer.line(i);
        if (line.find('\n') != std::string_view::npos) fuzz::fail("line holds a line feed");
        if (line.size() > TerminalBuffer::MAX_LINE_BYTES) fuzz::fail("line too long");
        const std::string needle(line.substr(0, std::min<size_t>(3, line.size())));
        for (size_t at : terminal_text::find_all(line, needle))
            if (at + needle.size() > line.size()) fuzz::fail("match beyond the line");
    }
    return 0;
}
