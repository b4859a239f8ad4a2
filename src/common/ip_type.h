#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Resolves a host name to one IPv4 address (host byte order), or nothing.
using Ipv4Resolver = std::function<std::optional<uint32_t>(const std::string& host)>;

// The system resolver (getaddrinfo, AF_INET). Blocks the calling thread.
std::optional<uint32_t> system_resolve_ipv4(const std::string& host);

// Tests swap the resolver so that no made-up name ever reaches real DNS.
void set_ipv4_resolver(Ipv4Resolver resolver);  // empty: back to the system resolver

// One IPv4 address of host through the current resolver (injected or system).
std::optional<uint32_t> resolve_ipv4(const std::string& host);

// "local" for loopback and every block that is not globally reachable,
// "public" for any other address.
std::string classify_ipv4(uint32_t address);

// "unknown" for an empty name or one that does not resolve; blocks during the lookup.
std::string get_ip_type(const std::string& host);
