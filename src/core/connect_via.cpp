/*
 * Turns the jump-host keys of a connection record into a checked value and back, and follows them
 * from record to record. Reading an address goes through parse_address and writing one through
 * address_text, so both directions share one text form. hops and leads_back walk the same links:
 * each calls read on the records that find_saved returns, and max_hops bounds both walks. No state
 * is kept between calls, and failures are reported as an empty optional with the reason in an
 * optional out string.
 */
#include "core/connect_via.h"

#include <algorithm>

namespace connect_via {

namespace {

// The cast keeps bytes above 0x7f, as in UTF-8 names, from turning negative where char is signed
// and so counting as control characters.
bool clean(const std::string& s) {
    return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
    });
}

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

std::optional<Address> parse_address(const std::string& text) {
    // Splitting at the last '@' lets the user name hold one: "a@b@host" gives user "a@b" and host
    // "host".
    const size_t at = text.rfind('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    Address a;
    a.user = text.substr(0, at);
    std::string rest = text.substr(at + 1);
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        // A close of 1 means "[]", brackets with no host between them.
        if (close == std::string::npos || close == 1) return std::nullopt;
        a.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return std::nullopt;
            // For "[::1]:2222" close is 4, so the port text starts at 6. A colon with nothing
            // after it is refused, not read as the default port.
            port = rest.substr(close + 2);
            if (port.empty()) return std::nullopt;
        }
    } else {
        const size_t colon = rest.find(':');
        if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos)
            return std::nullopt;  // an IPv6 address takes brackets
        a.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
    }
    if (!clean(a.user) || !clean(a.host) || a.host.find_first_of("@/[]") != std::string::npos)
        return std::nullopt;
    // Without a port text the 22 from Address stands. At most five characters, all digits, keep
    // std::stoi from throwing: the largest value it can meet is 99999, which the range test then
    // refuses.
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        a.port = std::stoi(port);
        if (a.port < 1 || a.port > 65535) return std::nullopt;
    }
    return a;
}

std::string address_text(const Address& a) {
    // A host with a colon gets its brackets back, since parse_address refuses bare text with two
    // colons. Port 22 is left out because parsing fills it in again.
    const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    return a.user + "@" + host + (a.port == 22 ? "" : ":" + std::to_string(a.port));
}

std::optional<Via> read(const ConnectionDetails& record, std::string* error) {
    Via via;
    const bool has_kind = detail_has(record, KIND_KEY);
    // One key alone does not count as direct: `via` without `via_kind` gives an empty kind,
    // matches neither branch and ends in the last error.
    if (!has_kind && !detail_has(record, VIA_KEY)) return via;
    const std::string kind = detail_text(record, KIND_KEY);
    const std::string value = detail_text(record, VIA_KEY);
    if (kind == KIND_SAVED && !value.empty()) {
        via.kind = Via::Kind::saved;
        via.saved_label = value;
        return via;
    }
    if (kind == KIND_ADDRESS) {
        if (auto a = parse_address(value)) {
            via.kind = Via::Kind::address;
            via.address = *a;
            return via;
        }
        set_error(error, "Connect via: '" + value + "' is not user@host[:port].");
        return std::nullopt;
    }
    set_error(error, "Connect via: the record names no jump host it can use.");
    return std::nullopt;
}

ConnectionDetails with_via(const ConnectionDetails& record, const Via& via) {
    ConnectionDetails out = record;
    // Erasing both first drops a stale value when via is direct, and makes keys set again go to
    // the end of the ordered object. The record must be a JSON object, as erase by key throws on
    // other types.
    out.erase(KIND_KEY);
    out.erase(VIA_KEY);
    if (via.kind == Via::Kind::saved) {
        out[KIND_KEY] = KIND_SAVED;
        out[VIA_KEY] = via.saved_label;
    } else if (via.kind == Via::Kind::address) {
        out[KIND_KEY] = KIND_ADDRESS;
        out[VIA_KEY] = address_text(via.address);
    }
    return out;
}

std::optional<std::vector<ConnectionDetails>> hops(
    const ConnectionDetails& record,
    const std::function<std::optional<ConnectionDetails>(const std::string& label)>& find_saved,
    std::string* error, size_t max_hops) {
    std::vector<ConnectionDetails> chain;  // nearest the target first, reversed at the end
    std::vector<std::string> seen;
    ConnectionDetails current = record;
    // Each round reads the link of current, adds the hop it names and moves on to that hop's
    // record. A target via B, with B via C, collects B, C and returns C, B.
    for (;;) {
        std::string why;
        const auto via = read(current, &why);
        if (!via) {
            set_error(error, why);
            return std::nullopt;
        }
        if (via->kind == Via::Kind::direct) break;
        // Tested before a hop is added, so a chain of exactly max_hops passes if its last record
        // is direct.
        if (chain.size() >= max_hops) {
            set_error(error, "Connect via: more than " + std::to_string(max_hops) + " jump hosts.");
            return std::nullopt;
        }
        if (via->kind == Via::Kind::address) {
            ConnectionDetails hop = ConnectionDetails::object();
            hop["protocol"] = "SSH";
            hop["label"] = address_text(via->address);
            hop["host"] = via->address.host;
            hop["port"] = via->address.port;
            hop["user"] = via->address.user;
            hop["method"] = "agent";
            chain.push_back(hop);
            // An address has no record of its own and so no further link; the chain ends here.
            break;
        }
        // The starting record's own label is not in seen, so a loop through it shows one step
        // later: A via B, B via A collects B, A and stops when B comes up again.
        if (std::find(seen.begin(), seen.end(), via->saved_label) != seen.end()) {
            set_error(error, "Connect via: '" + via->saved_label + "' leads back to itself.");
            return std::nullopt;
        }
        seen.push_back(via->saved_label);
        auto saved = find_saved(via->saved_label);
        if (!saved) {
            set_error(error, "Connect via: no saved connection '" + via->saved_label + "'.");
            return std::nullopt;
        }
        if (registry_protocol(*saved) != "SSH") {
            set_error(error, "Connect via: '" + via->saved_label + "' is not an SSH connection.");
            return std::nullopt;
        }
        chain.push_back(*saved);
        current = *saved;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

bool leads_back(const Via& via, const std::string& label,
                const std::function<std::optional<ConnectionDetails>(const std::string& label)>& find_saved,
                size_t max_hops) {
    if (via.kind != Via::Kind::saved) return false;
    std::string current = via.saved_label;
    // The step limit also ends a loop that never meets label, such as C via D via C, which then
    // gives false. An address or a direct record ends the walk too, as neither names another saved
    // connection.
    for (size_t step = 0; step <= max_hops; ++step) {
        if (current == label) return true;
        const auto saved = find_saved(current);
        if (!saved) return false;
        const auto next = read(*saved);
        if (!next || next->kind != Via::Kind::saved) return false;
        current = next->saved_label;
    }
    return false;
}

}  // namespace connect_via
