#pragma once
// "Connect via" of an SSH record: the jump host in front of it, kept as two
// extra keys of the record (`via_kind`, `via`). A record without them (every
// file written before) connects directly; writing them leaves every other
// key as it was.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/connection_details.h"

namespace connect_via {

inline constexpr const char* KIND_KEY = "via_kind";
inline constexpr const char* VIA_KEY = "via";
inline constexpr const char* KIND_SAVED = "saved";      // via: a saved SSH connection's label
inline constexpr const char* KIND_ADDRESS = "address";  // via: user@host[:port]

struct Address {
    std::string user;
    std::string host;
    int port = 22;
};

struct Via {
    enum class Kind { direct, saved, address } kind = Kind::direct;
    std::string saved_label;  // Kind::saved
    Address address;          // Kind::address
};

// user@host[:port], host as a name, an IPv4 address or [IPv6]; nullopt when
// malformed (no user, no host, a bad port, blanks or control characters).
std::optional<Address> parse_address(const std::string& text);
std::string address_text(const Address& a);

// Direct for a record without the keys; nullopt, with *error set, for keys
// that do not say a jump host (unknown kind, empty or malformed value), so a
// damaged record never silently connects directly.
std::optional<Via> read(const ConnectionDetails& record, std::string* error = nullptr);
// A copy of record with via set: the two keys at the end (direct removes them).
ConnectionDetails with_via(const ConnectionDetails& record, const Via& via);

// The jump hosts in front of record, the one reached first at [0]: each
// saved connection named by a record brings its own "Connect via" along.
// An address hop logs in with the SSH agent as its user. find_saved looks a
// label up among the saved connections. nullopt, with *error, for a label
// not found or not SSH, a loop, or more than max_hops.
std::optional<std::vector<ConnectionDetails>> hops(
    const ConnectionDetails& record,
    const std::function<std::optional<ConnectionDetails>(const std::string& label)>& find_saved,
    std::string* error, size_t max_hops = 16);

// Whether a connection named label that goes via would come back to itself:
// via names label, or a saved connection whose own chain leads to label
// (within max_hops). find_saved as for hops; a chain it cannot follow (a
// label not found, a damaged record) does not lead back.
bool leads_back(const Via& via, const std::string& label,
                const std::function<std::optional<ConnectionDetails>(const std::string& label)>& find_saved,
                size_t max_hops = 16);

}  // namespace connect_via
