#pragma once
// The file name of a session log, from the user's template. Label and host
// come from a saved connection or a server and are not trusted: the result
// is always one plain file name (no folder part, not hidden, no control or
// direction characters, no characters other systems refuse), so joined to
// the log folder it stays inside it.
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace session_log_name {

inline constexpr const char* DEFAULT_TEMPLATE = "{label}_{host}_{date}_{time}.log";
// Names are cut to this many bytes (at a character boundary), the
// extension kept, well below the 255 of common file systems.
inline constexpr size_t MAX_NAME_BYTES = 200;

struct Fields {
    std::string label;
    std::string host;
    std::string port;
    std::string protocol;
};

// The template with {label}, {host}, {port}, {protocol}, {date}
// (YYYY-MM-DD), {time} (HH-MM-SS, local time of when) and {counter} (the
// file's number within its log, from 1) filled in; other braces stay as
// written. An empty template is the default one. The result is safe().
std::string expand(std::string_view name_template, const Fields& fields, std::time_t when,
                   unsigned counter);

// name made one safe file name: "/", "\", control characters, direction
// marks and overrides, and < > : " | ? * become "_", as do a leading "." or
// "-" and a trailing "." or blank; invalid UTF-8 is dropped; at most
// MAX_NAME_BYTES. Never empty.
std::string safe(std::string_view name);

// name with "-{n}" before its extension ("a.log" -> "a-2.log"), still safe:
// for a name that is taken already.
std::string with_suffix(const std::string& name, unsigned n);

// Whether the template names {counter}: if not, the files after a roll-over
// get a suffix so each has a name of its own.
bool has_counter(std::string_view name_template);

}  // namespace session_log_name
