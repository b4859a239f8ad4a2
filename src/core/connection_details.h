#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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
