/*
 * Reads and writes single settings in a connection's JSON record without ever failing on odd
 * content. Readers check the type of the record and of the value first, and fall back to a default
 * or an empty optional when either does not fit. Setters leave a record that is not an object
 * untouched and, for a default choice, remove the key instead of writing it. The forwards are read
 * through the same text and number helpers as the plain keys, so a port stored as text works there
 * as well.
 */
#include "core/connection_details.h"

#include <charconv>

std::string detail_text(const ConnectionDetails& d, const std::string& key,
                        const std::string& fallback) {
    if (!d.is_object()) return fallback;
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    // What is left, such as fractions, lists and nested objects, comes out as its JSON text.
    return it->dump();
}

bool detail_has(const ConnectionDetails& d, const std::string& key) {
    if (!d.is_object()) return false;
    auto it = d.find(key);
    return it != d.end() && !it->is_null();
}

std::optional<long long> detail_int(const ConnectionDetails& d, const std::string& key) {
    if (!d.is_object()) return std::nullopt;
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_string()) {
        const std::string s = it->get<std::string>();
        long long v = 0;
        // from_chars takes no leading blank or plus sign, and p must reach the end: "22" gives 22,
        // while "22x" and " 22" give nothing. A number too large for long long sets ec and gives
        // nothing too.
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
    }
    return std::nullopt;
}

bool detail_bool(const ConnectionDetails& d, const std::string& key, bool fallback) {
    if (!d.is_object()) return fallback;
    auto it = d.find(key);
    // Strict about the type: the text "true" is not a boolean here and yields fallback.
    if (it == d.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

std::string ssh_label(const std::string& user, const std::string& host, long long port) {
    return user + "@" + host + ":" + std::to_string(port);
}

std::string telnet_label(const std::string& host, long long port) {
    return host + ":" + std::to_string(port);
}

std::string ftp_label(const std::string& user, const std::string& host) {
    return (user.empty() ? std::string("ftp") : user) + "@" + host;
}

std::string serial_label(const std::string& port_path, long long baud) {
    return port_path + " @ " + std::to_string(baud);
}

std::string registry_protocol(const ConnectionDetails& d) {
    // The default applies to a missing or null protocol only; an empty text stays empty and does
    // not become "SSH".
    std::string p = detail_text(d, "protocol", "SSH");
    // ASCII upper-casing only: the known values are ASCII, others pass through.
    for (char& c : p)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return p;
}

std::optional<bool> detail_session_log(const ConnectionDetails& d) {
    if (!d.is_object()) return std::nullopt;
    auto it = d.find(SESSION_LOG_KEY);
    if (it == d.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

void set_detail_session_log(ConnectionDetails& d, std::optional<bool> choice) {
    // Without this test, operator[] would turn a null record into an object and throw on a list or
    // a text.
    if (!d.is_object()) return;
    if (choice)
        d[SESSION_LOG_KEY] = *choice;
    else
        d.erase(SESSION_LOG_KEY);
}

namespace {

std::optional<int> port_in(const ConnectionDetails& e, const char* key, int lowest) {
    // The range is checked on the long long before the cast. Narrowed first, 4294967318 would
    // typically wrap to 22 and pass as a port.
    const auto n = detail_int(e, key);
    if (!n || *n < lowest || *n > 65535) return std::nullopt;
    return static_cast<int>(*n);
}

}  // namespace

std::vector<StoredTunnel> detail_tunnels(const ConnectionDetails& d) {
    std::vector<StoredTunnel> out;
    if (!d.is_object()) return out;
    auto it = d.find(TUNNELS_KEY);
    if (it == d.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        // Counts the forwards accepted so far, so skipped entries do not use up the limit.
        if (out.size() >= MAX_STORED_TUNNELS) break;
        if (!e.is_object()) continue;
        StoredTunnel t;
        t.kind = detail_text(e, "kind");
        // An entry without a kind reads as empty text and is skipped; the struct's default "local"
        // does not step in.
        if (t.kind != "local" && t.kind != "remote" && t.kind != "dynamic") continue;
        t.bind_address = detail_text(e, "bind_address", "127.0.0.1");
        if (t.bind_address.empty()) t.bind_address = "127.0.0.1";
        // Port 0 is allowed for the listening side, but a target needs at least 1.
        const auto bind_port = port_in(e, "bind_port", 0);
        if (!bind_port) continue;
        t.bind_port = *bind_port;
        // A dynamic forward keeps the default empty target even if the entry holds target keys, so
        // such leftovers do not affect comparison with ==.
        if (t.kind != "dynamic") {
            t.target_host = detail_text(e, "target_host");
            const auto target_port = port_in(e, "target_port", 1);
            if (t.target_host.empty() || !target_port) continue;
            t.target_port = *target_port;
        }
        out.push_back(std::move(t));
    }
    return out;
}

void set_detail_tunnels(ConnectionDetails& d, const std::vector<StoredTunnel>& tunnels) {
    if (!d.is_object()) return;
    if (tunnels.empty()) {
        d.erase(TUNNELS_KEY);
        return;
    }
    ConnectionDetails list = ConnectionDetails::array();
    for (const auto& t : tunnels) {
        ConnectionDetails e = ConnectionDetails::object();
        e["kind"] = t.kind;
        e["bind_address"] = t.bind_address;
        e["bind_port"] = t.bind_port;
        // Target keys are left out for a dynamic forward, matching what detail_tunnels reads back.
        if (t.kind != "dynamic") {
            e["target_host"] = t.target_host;
            e["target_port"] = t.target_port;
        }
        list.push_back(std::move(e));
    }
    // Assigning to an existing key replaces its value in place; a new key goes to the end.
    d[TUNNELS_KEY] = std::move(list);
}

TerminalMode detail_terminal_mode(const ConnectionDetails& d) {
    if (!d.is_object()) return TerminalMode::Line;
    auto it = d.find(TERMINAL_KEY);
    if (it == d.end() || !it->is_string()) return TerminalMode::Line;
    // The comparison is exact, so "full" in lower case reads as Line.
    return it->get_ref<const std::string&>() == "Full" ? TerminalMode::Full : TerminalMode::Line;
}

const char* terminal_mode_text(TerminalMode mode) {
    return mode == TerminalMode::Full ? "Full" : "Line";
}

void set_detail_terminal_mode(ConnectionDetails& d, TerminalMode mode) {
    if (!d.is_object()) return;
    if (mode == TerminalMode::Line)
        d.erase(TERMINAL_KEY);
    else
        d[TERMINAL_KEY] = terminal_mode_text(mode);
}
