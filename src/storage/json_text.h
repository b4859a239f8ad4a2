#pragma once
// The JSON text form shared by the stores: dumped with four-space indents and
// \u escapes for everything outside ASCII, parsed with a nesting limit.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace json_text {

// Deeper documents are refused: nothing this program writes comes near it, and
// dumping or copying such a value recurses once per level.
constexpr int MAX_DEPTH = 256;

// dump(4, ' ', ensure_ascii). A string with invalid UTF-8 gets U+FFFD in place
// of the bad bytes instead of failing the whole save.
std::string dump(const nlohmann::ordered_json& value);

// Parses a whole document; throws std::runtime_error when it is too deep,
// malformed or holds invalid UTF-8 in a string. The message never quotes the
// document.
nlohmann::ordered_json parse(std::string_view text);

// True when text is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace json_text
