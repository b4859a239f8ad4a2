// A peer's bytes through the terminal text rules: decoding keeps a subsequence
// of whole characters and changes nothing it has already decoded; the
// carriage-return rule takes out carriage returns and nothing else; a prompt is
// the chunk's last line before its trailing blanks and holds "$ " or "# ";
// finding text gives exactly the leftmost matches that do not overlap.
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_text.h"
#include "fuzz_support.h"

namespace {

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool matches_at(std::string_view line, std::string_view needle, size_t at) {
    if (at + needle.size() > line.size()) return false;
    for (size_t k = 0; k < needle.size(); ++k)
        if (fold(line[at + k]) != fold(needle[k])) return false;
    return true;
}

bool subsequence(std::string_view part, std::string_view of) {
    size_t k = 0;
    for (char c : of)
        if (k < part.size() && part[k] == c) ++k;
    return k == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);

    for (const TextCoding coding : {TextCoding::Utf8, TextCoding::Ascii}) {
        const std::string text = terminal_text::decode(in, coding);
        if (!subsequence(text, in)) fuzz::fail("decoding made up bytes");
        if (terminal_text::decode(text, TextCoding::Utf8) != text)
            fuzz::fail("decoded text is not UTF-8");
        if (terminal_text::decode(text, coding) != text)
            fuzz::fail("decoding twice changes the text");
        if (coding == TextCoding::Ascii)
            for (unsigned char c : text)
                if (c >= 0x80) fuzz::fail("a high byte kept as ASCII");
    }

    const std::string no_cr = terminal_text::apply_carriage_returns(in);
    std::string expected = in;
    std::erase(expected, '\r');
    if (no_cr != expected)
        fuzz::fail("the carriage-return rule took out more than carriage returns");

    if (const auto p = terminal_text::detect_prompt(in)) {
        if (p->empty() || p->find('\n') != std::string::npos)
            fuzz::fail("a prompt of no line or of two");
        if (p->find("$ ") == std::string::npos && p->find("# ") == std::string::npos)
            fuzz::fail("a prompt without \"$ \" or \"# \"");
        if (in.find(*p) == std::string::npos) fuzz::fail("a prompt that is not in the chunk");
        const char last = p->back();
        if (last == ' ' || last == '\t' || last == '\r')
            fuzz::fail("a prompt that ends in a blank");
    }
    // Line ends and blanks after the chunk change nothing.
    if (terminal_text::detect_prompt(in + "\r\n \t") != terminal_text::detect_prompt(in))
        fuzz::fail("a trailing line end changed the prompt");

    // The needle: up to the first NUL, at most 8 bytes; the line: the rest.
    const size_t nul = in.find('\0');
    if (nul == std::string::npos || nul > 8) return 0;
    const std::string_view needle = std::string_view(in).substr(0, nul);
    const std::string_view line = std::string_view(in).substr(nul + 1);
    std::vector<size_t> want;
    for (size_t at = 0; !needle.empty() && at + needle.size() <= line.size();) {
        if (matches_at(line, needle, at)) {
            want.push_back(at);
            at += needle.size();
        } else {
            ++at;
        }
    }
    if (terminal_text::find_all(line, needle) != want)
        fuzz::fail("find_all missed or made up a match");
    return 0;
}
