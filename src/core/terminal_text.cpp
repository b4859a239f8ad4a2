/*
 * Cleans received bytes into text and searches that text. valid_sequence is the base: decode keeps
 * only what it accepts, and the white-space helpers use it to step over whole characters from
 * either end, which is how detect_prompt trims a chunk. code_point does no checks of its own and
 * relies on a length that valid_sequence has confirmed. The functions keep no state between calls,
 * so each chunk is judged alone.
 */
#include "core/terminal_text.h"

namespace terminal_text {

namespace {

// Length of the valid UTF-8 sequence at in[i], or 0 when there is none.
size_t valid_sequence(std::string_view in, size_t i) {
    // The caller must make sure that i is inside the text, as the lead byte is read without a
    // check.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    const unsigned char c = byte(i);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80)
        return 1;
    else if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c == 0xE0)
        len = 3, lo = 0xA0;  // no overlong forms
    else if (c >= 0xE1 && c <= 0xEC)
        len = 3;
    else if (c == 0xED)
        len = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xEE && c <= 0xEF)
        len = 3;
    else if (c == 0xF0)
        len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        len = 4;
    else if (c == 0xF4)
        len = 4, hi = 0x8F;  // nothing above U+10FFFF
    else
        return 0;
    // A sequence cut off by the end of the input counts as invalid, which is why decode drops a
    // character split across reads.
    if (i + len > in.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        // Only the second byte has a narrowed range; E0 80 80 fails here because E0 needs at least
        // A0 next.
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return len;
}

// White space as the toolkit's trim sees it.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the white-space character starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
    const size_t len = valid_sequence(s, i);
    return len && is_space(code_point(s, i, len)) ? len : 0;
}

// Length of the white-space character that ends at s[end], or 0.
size_t space_before(std::string_view s, size_t end) {
    // Tries starts 1 to 4 bytes back until a sequence ends exactly at end. For U+3000 (E3 80 80)
    // the first two tries hit continuation bytes, which start nothing, and the third fits.
    for (size_t len = 1; len <= 4 && len <= end; ++len) {
        const size_t start = end - len;
        if (valid_sequence(s, start) == len) return is_space(code_point(s, start, len)) ? len : 0;
    }
    return 0;
}

char fold(char c) {
    // Bytes outside A to Z, including those of multi-byte characters, stay as they are, so only
    // ASCII letters lose their case.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

char32_t code_point(std::string_view s, size_t i, size_t len) {
    const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (len) {
        case 1:
            return b(i);
        case 2:
            return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
        case 3:
            return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        default:
            return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                   (b(i + 3) & 0x3F);
    }
}


std::string decode(std::string_view in, TextCoding coding) {
    std::string out;
    out.reserve(in.size());
    if (coding == TextCoding::Ascii) {
        for (char c : in)
            if (static_cast<unsigned char>(c) < 0x80) out += c;
        return out;
    }
    size_t i = 0;
    while (i < in.size()) {
        const size_t len = valid_sequence(in, i);
        if (len == 0) {
            // With E2 41, E2 is dropped and the "A" after it is kept.
            ++i;  // the lead byte goes; what follows is looked at afresh
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    return out;
}

std::string apply_carriage_returns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

std::optional<std::string> detect_prompt(std::string_view chunk) {
    size_t a = 0, b = chunk.size();
    while (a < b) {
        const size_t n = space_at(chunk, a);
        // 0 means a visible character or an invalid byte; the trim stops at both.
        if (!n) break;
        a += n;
    }
    while (b > a) {
        const size_t n = space_before(chunk, b);
        if (!n) break;
        b -= n;
    }
    std::string_view trimmed = chunk.substr(a, b - a);
    const size_t nl = trimmed.rfind('\n');
    // The trailing trim has removed a final line feed, so "hi\nroot# ls\n" gives "root# ls". An
    // empty or blank chunk leaves an empty line and gives no prompt.
    const std::string_view last = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
    if (last.find("$ ") != std::string_view::npos || last.find("# ") != std::string_view::npos)
        return std::string(last);
    return std::nullopt;
}

std::vector<size_t> find_all(std::string_view line, std::string_view needle) {
    std::vector<size_t> out;
    // Also protects needle[0] below, which needs at least one byte.
    if (needle.empty() || needle.size() > line.size()) return out;
    const char first = fold(needle[0]);
    size_t i = 0;
    // This bound keeps line[i + k] inside the line for every k below the needle's size.
    while (i + needle.size() <= line.size()) {
        if (fold(line[i]) == first) {
            size_t k = 1;
            while (k < needle.size() && fold(line[i + k]) == fold(needle[k])) ++k;
            if (k == needle.size()) {
                out.push_back(i);
                // Skipping the whole match prevents overlaps: "aa" in "aaaa" is found at 0 and 2,
                // not at 1.
                i += needle.size();
                continue;
            }
        }
        ++i;
    }
    return out;
}

}  // namespace terminal_text
