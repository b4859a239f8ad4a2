/*
 * Converts between JSON values and text, and checks raw bytes for UTF-8. Parsing takes two passes:
 * a flat scan that limits nesting, then the library parser, which judges everything else. The scan
 * comes first so that no deeply nested value is ever built.
 */
#include "storage/json_text.h"

#include <stdexcept>

namespace json_text {

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(4, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json parse(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside strings must not count. The escaped flag covers exactly one character,
        // so an escaped quote does not end the string, while the quote after a double backslash
        // does.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // 256 open levels pass and the 257th throws. Bracket kinds are not matched here, and
            // stray closers just push depth below zero; the parser rejects both.
            if (++depth > MAX_DEPTH)
                throw std::runtime_error("JSON nested deeper than " + std::to_string(MAX_DEPTH) +
                                         " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    try {
        return nlohmann::ordered_json::parse(text.begin(), text.end());
    } catch (const nlohmann::ordered_json::parse_error& e) {
        // The reason goes to standard output: keep the position, not the
        // "last read" piece of the document (it may be a secret).
        std::string why = e.what();
        // When the marker is absent find returns npos, and substr then keeps the whole message.
        why = why.substr(0, why.find("; last read"));
        throw std::runtime_error(why);
    }
}

bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Lead bytes C0 and C1 could only encode ASCII in overlong form, so they fall through to
        // the refusal, as do stray continuation bytes 80 to BF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 80 80 would be an overlong U+0000; from A0 on, the smallest value is U+0800.
            // Likewise ED A0 80 would be the surrogate U+D800.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is
            // U+10FFFF, the last one allowed.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Must precede the reads below: a text ending in E2 82 needs three bytes but has two, and
        // is refused here.
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace json_text
