// Any bytes, cut into reads anywhere, go through the decoder and the terminal
// buffer without a crash; the buffer keeps its limit, keeps exactly the tail
// of what was appended, and decoding its own output changes nothing.
#include <algorithm>
#include <string>

#include "core/terminal_buffer.h"
#include "core/terminal_text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Keeps the limit between 1 and 16, small enough for short inputs to overflow it; a byte of 17
    // gives 1 + 1 = 2 lines.
    const size_t max_lines = 1 + data[0] % 16;
    const TextCoding coding = data[1] & 1 ? TextCoding::Ascii : TextCoding::Utf8;
    // The upper seven bits give a read length of 1 to 128; a byte of 7 means Ascii in reads of 1 +
    // 3 = 4. The added 1 keeps the loop below advancing.
    const size_t cut = 1 + (data[1] >> 1);
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

    TerminalBuffer buffer(max_lines);
    std::string appended;
    for (size_t at = 0; at < input.size(); at += cut) {
        // Each read is decoded by itself, so a cut may fall inside a multi-byte character.
        const std::string text = terminal_text::decode(input.substr(at, cut), coding);
        if (terminal_text::decode(text, TextCoding::Utf8) != text) fuzz::fail("decoded text is not UTF-8");
        const auto prompt = buffer.append(text);
        if (prompt && prompt->find('\n') != std::string::npos) fuzz::fail("prompt spans lines");
        // Builds the expected text independently of the buffer, one read at a time as the buffer
        // receives it.
        appended += terminal_text::apply_carriage_returns(text);
    }
    if (buffer.line_count() < 1 || buffer.line_count() > max_lines) fuzz::fail("line limit");
    if (buffer.appended_bytes() != appended.size()) fuzz::fail("appended byte count");
    const std::string kept = buffer.text();
    // The size test must come first, or the subtraction would wrap around.
    if (kept.size() > appended.size() ||
        appended.compare(appended.size() - kept.size(), kept.size(), kept) != 0)
        fuzz::fail("kept text is not the tail of what was appended");
    for (size_t i = 0; i < buffer.line_count(); ++i) {
        const std::string_view line = buffer.line(i);
        if (line.find('\n') != std::string_view::npos) fuzz::fail("line holds a line feed");
        if (line.size() > TerminalBuffer::MAX_LINE_BYTES) fuzz::fail("line too long");
        // An empty line gives an empty needle, whose matches must stay within the line too.
        const std::string needle(line.substr(0, std::min<size_t>(3, line.size())));
        for (size_t at : terminal_text::find_all(line, needle))
            if (at + needle.size() > line.size()) fuzz::fail("match beyond the line");
    }
    return 0;
}
