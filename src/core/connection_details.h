#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// One connection's record: a flat map of text, whole-number and boolean
// values. Kept as an ordered JSON object so unknown keys, member order and the
// JSON types of stored entries survive unchanged.
using ConnectionDetails = nlohmann::ordered_json;

// Text of a key; numbers and booleans are written out. fallback when missing.
std::string detail_text(const ConnectionDetails& d, const std::string& key,
                        const std::string& fallback = "");
// True when the key exists (any type, null excluded).
bool detail_has(const ConnectionDetails& d, const std::string& key);
// Whole number of a key that may hold a number or its text (saved entries);
// nothing when missing, empty or not a number.
std::optional<long long> detail_int(const ConnectionDetails& d, const std::string& key);
// Boolean of a key (false when missing or not a boolean).
bool detail_bool(const ConnectionDetails& d, const std::string& key, bool fallback = false);

// Labels that Connect gives a record (the numbers after the form's defaults).
std::string ssh_label(const std::string& user, const std::string& host, long long port);
std::string telnet_label(const std::string& host, long long port);
// An empty user name is shown as "ftp".
std::string ftp_label(const std::string& user, const std::string& host);
std::string serial_label(const std::string& port_path, long long baud);

// The record's protocol upper-cased as the registry compares it; a record
// without one counts as "SSH".
std::string registry_protocol(const ConnectionDetails& d);

// A saved connection's own choice about session logs, in the extra key
// "session_log" (true or false). Nothing: the key is missing or holds
// anything else (records of earlier versions), so the settings decide.
inline constexpr const char* SESSION_LOG_KEY = "session_log";
std::optional<bool> detail_session_log(const ConnectionDetails& d);
// Sets the choice; nothing removes the key. Other keys keep their place.
void set_detail_session_log(ConnectionDetails& d, std::optional<bool> choice);

// A saved connection's port forwards, in the extra key "tunnels": a list of
// {"kind","bind_address","bind_port","target_host","target_port"}. kind is
// "local", "remote" or "dynamic"; a dynamic forward has no target.
inline constexpr const char* TUNNELS_KEY = "tunnels";
struct StoredTunnel {
    std::string kind = "local";
    std::string bind_address = "127.0.0.1";
    int bind_port = 0;
    std::string target_host;
    int target_port = 0;
    bool operator==(const StoredTunnel&) const = default;
};
// At most this many are read; the rest of a longer list is ignored.
inline constexpr size_t MAX_STORED_TUNNELS = 256;
// The forwards of a record; none when the key is missing (older records) or
// not a list. Entries that are not a whole forward (unknown kind, a port
// outside 0..65535, a local or remote one without a target) are skipped.
std::vector<StoredTunnel> detail_tunnels(const ConnectionDetails& d);
// Sets the forwards; an empty list removes the key, so a record without
// forwards is written as before. Other keys keep their place.
void set_detail_tunnels(ConnectionDetails& d, const std::vector<StoredTunnel>& tunnels);

// A terminal session's terminal: "Line" (the command field and its output) or
// "Full" (an xterm-compatible screen), in the extra key "terminal". Records of
// earlier versions lack it and read as "Line", as does any other value.
inline constexpr const char* TERMINAL_KEY = "terminal";
enum class TerminalMode { Line, Full };
TerminalMode detail_terminal_mode(const ConnectionDetails& d);
// "Line" or "Full".
const char* terminal_mode_text(TerminalMode mode);
// Sets the choice: "Line" removes the key, so such a record is written as
// before; "Full" is written as the text. Other keys keep their place.
void set_detail_terminal_mode(ConnectionDetails& d, TerminalMode mode);
