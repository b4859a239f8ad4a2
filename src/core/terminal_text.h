#pragma once
// The text rules of every line terminal: bytes from the peer to shown text,
// the carriage-return rule, the prompt a chunk shows, and finding text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TextCoding { Ascii, Utf8 };

namespace terminal_text {

// Bytes to text, one read at a time. ASCII keeps bytes below 0x80; UTF-8 keeps
// whole valid sequences (no overlong forms, no surrogates, nothing above
// U+10FFFF). Everything else is dropped, so a character split across two
// reads is dropped, never shown wrongly.
std::string decode(std::string_view bytes, TextCoding coding);

// The code point of the valid UTF-8 sequence of len bytes (1 to 4) at s[i]:
// text that decode has passed.
char32_t code_point(std::string_view s, size_t i, size_t len);

// The carriage-return rule: a line ends at a line feed alone, so CR LF shows
// as one break and every other carriage return is dropped.
std::string apply_carriage_returns(std::string_view text);

// The prompt a chunk shows, or nothing: the last line of the chunk trimmed of
// white space, when that line holds "$ " or "# ". The trim comes first, so a
// line that ends in "$ " counts only when "$ " also stands earlier in it.
std::optional<std::string> detect_prompt(std::string_view chunk);

// Byte offsets of the matches of needle in line, left to right and not
// overlapping; ASCII letters match either case. Empty needle: none.
std::vector<size_t> find_all(std::string_view line, std::string_view needle);

}  // namespace terminal_text
