/*
 * Builds log file names from a template and from values that may hold any text. expand() fills the
 * placeholders and with_suffix() makes a numbered variant; both hand their result to safe(), so
 * the character rules and the byte limit are applied in one place.
 */
#include "core/session_log_name.h"

#include <array>

#include "core/remote_name.h"
#include "core/terminal_text.h"

namespace session_log_name {

namespace {

std::string two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

bool unsafe_ascii(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
        case '/':
        case '\\':
        case '<':
        case '>':
        case ':':
        case '"':
        case '|':
        case '?':
        case '*':
            return true;
        default:
            return false;
    }
}

// C1 controls, bidi marks, embeddings, overrides and isolates, which can make
// a name read as something else, and the line and paragraph separators.
bool unsafe_code_point(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0xFEFF;
}

// Expects the first byte of a character in valid UTF-8; a continuation byte would be given a wrong
// length.
size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// s cut to at most max bytes, at a character boundary (s is valid UTF-8).
std::string cut(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    // s[end] is the first byte left out. If it continues a character, that character is dropped
    // whole: C3 A9 cut to 1 byte gives an empty string.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace

std::string safe(std::string_view name) {
    // Decoded first, because the loop below and cut() both trust the lead bytes.
    const std::string valid = terminal_text::decode(name, TextCoding::Utf8);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) {
        const size_t len = sequence_length(static_cast<unsigned char>(valid[i]));
        if (len == 1 ? unsafe_ascii(static_cast<unsigned char>(valid[i]))
                     : unsafe_code_point(terminal_text::code_point(valid, i, len)))
            out += '_';
        else
            out.append(valid, i, len);
        // Steps over the whole character, so a three-byte direction mark becomes a single "_" and
        // out never outgrows valid.
        i += len;
    }
    // Comes first because front() and back() need a non-empty string.
    if (out.empty()) out = "session";
    if (out.front() == '.' || out.front() == '-') out.front() = '_';
    if (out.back() == '.' || out.back() == ' ') out.back() = '_';
    if (out.size() > MAX_NAME_BYTES) {
        const std::string ext = remote_name::extension(out);
        // The extension's length is taken off before the cut: 250 bytes ending in ".log" become
        // 196 + 4 = 200.
        out = cut(out, MAX_NAME_BYTES - ext.size()) + ext;
        if (out.back() == ' ') out.back() = '_';
    }
    return out;
}

std::string expand(std::string_view name_template, const Fields& fields, std::time_t when,
                   unsigned counter) {
    if (name_template.empty()) name_template = DEFAULT_TEMPLATE;
    std::tm tm{};
    localtime_r(&when, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024-03".
    const std::string date = std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" +
                             two(tm.tm_mday);
    // Joined with "-" because safe() would turn ":" into "_".
    const std::string time = two(tm.tm_hour) + "-" + two(tm.tm_min) + "-" + two(tm.tm_sec);
    const std::array<std::pair<std::string_view, std::string>, 7> values = {{
        {"{label}", fields.label},
        {"{host}", fields.host},
        {"{port}", fields.port},
        {"{protocol}", fields.protocol},
        {"{date}", date},
        {"{time}", time},
        {"{counter}", std::to_string(counter)},
    }};
    std::string out;
    for (size_t i = 0; i < name_template.size();) {
        bool replaced = false;
        if (name_template[i] == '{') {
            for (const auto& [key, value] : values) {
                if (name_template.substr(i, key.size()) == key) {
                    // A long field cannot push the rest of the template out.
                    out += cut(terminal_text::decode(value, TextCoding::Utf8), 64);
                    // Scanning goes on in the template, not in the inserted value, so a label that
                    // contains "{host}" is not expanded again.
                    i += key.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += name_template[i++];
        // Bounds the work for a huge template: out is at most 800 bytes before a step that adds at
        // most 64.
        if (out.size() > 4 * MAX_NAME_BYTES) break;
    }
    return safe(out);
}

std::string with_suffix(const std::string& name, unsigned n) {
    const std::string ext = remote_name::extension(name);
    const std::string stem = name.substr(0, name.size() - ext.size());
    const std::string suffix = "-" + std::to_string(n);
    // The stem is shortened to make room, so safe() has no reason to cut the number away. For a
    // 200-byte name ending in ".log" and n = 2, the stem shrinks from 196 to 194 bytes.
    return safe(cut(stem, MAX_NAME_BYTES - ext.size() - suffix.size()) + suffix + ext);
}

bool has_counter(std::string_view name_template) {
    // The same fallback as in expand(), so both speak of the same template.
    if (name_template.empty()) name_template = DEFAULT_TEMPLATE;
    return name_template.find("{counter}") != std::string_view::npos;
}

}  // namespace session_log_name
