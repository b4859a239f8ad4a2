/*
 * Sorts IPv4 addresses into local and public, resolving host names first where needed.
 * get_ip_type() passes the host to resolve_ipv4(), which uses the injected resolver or else the
 * system one, and hands the address to classify_ipv4() for a table lookup. Addresses are in host
 * byte order throughout, so they can be masked and compared as plain numbers. The resolver is the
 * one piece of shared state and is guarded by a mutex.
 */
#include "common/ip_type.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

namespace {
std::mutex g_resolver_mutex;
Ipv4Resolver g_resolver;

struct Block {
    uint32_t base;
    int prefix;
    bool global;
};

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// The special-purpose registry's entries; the most specific match decides,
// so 192.0.0.9/32 and 192.0.0.10/32 stay public inside 192.0.0.0/24.
constexpr Block kBlocks[] = {
    {ip(0, 0, 0, 0), 8, false},       {ip(10, 0, 0, 0), 8, false},
    {ip(100, 64, 0, 0), 10, false},   {ip(127, 0, 0, 0), 8, false},
    {ip(169, 254, 0, 0), 16, false},  {ip(172, 16, 0, 0), 12, false},
    {ip(192, 0, 0, 0), 24, false},    {ip(192, 0, 0, 9), 32, true},
    {ip(192, 0, 0, 10), 32, true},    {ip(192, 0, 2, 0), 24, false},
    {ip(192, 168, 0, 0), 16, false},  {ip(198, 18, 0, 0), 15, false},
    {ip(198, 51, 100, 0), 24, false}, {ip(203, 0, 113, 0), 24, false},
    {ip(240, 0, 0, 0), 4, false},     {ip(255, 255, 255, 255), 32, false},
};
}  // namespace

std::optional<uint32_t> system_resolve_ipv4(const std::string& host) {
    in_addr literal{};
    // A dotted literal is answered here without a lookup; inet_pton writes network byte order,
    // hence ntohl.
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return ntohl(literal.s_addr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    // The AF_INET hint makes the cast to sockaddr_in valid. Just the first result is used, and it
    // is copied out before the list is freed.
    uint32_t out = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return out;
}

void set_ipv4_resolver(Ipv4Resolver resolver) {
    std::lock_guard lock(g_resolver_mutex);
    g_resolver = std::move(resolver);
}

std::string classify_ipv4(uint32_t address) {
    int best_prefix = -1;
    // An address that matches no block stays public, for example 8.8.8.8.
    bool global = true;
    for (const auto& b : kBlocks) {
        uint32_t mask = b.prefix == 0 ? 0 : ~uint32_t{0} << (32 - b.prefix);
        if ((address & mask) == b.base && b.prefix > best_prefix) {
            best_prefix = b.prefix;
            global = b.global;
        }
    }
    return global ? "public" : "local";
}

std::optional<uint32_t> resolve_ipv4(const std::string& host) {
    Ipv4Resolver resolver;
    {
        std::lock_guard lock(g_resolver_mutex);
        // Copied so that the lookup, which can block, runs without the lock and a concurrent
        // set_ipv4_resolver() cannot destroy the function in use.
        resolver = g_resolver;
    }
    return resolver ? resolver(host) : system_resolve_ipv4(host);
}

std::string get_ip_type(const std::string& host) {
    if (host.empty()) return "unknown";
    auto addr = resolve_ipv4(host);
    if (!addr) return "unknown";
    return classify_ipv4(*addr);
}
