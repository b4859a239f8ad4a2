#pragma once
// From what the user chose (a record of the program's own, or an alias of
// ~/.ssh/config) to the options of one connection with its jump hosts.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/connection_details.h"
#include "protocols/ssh/ssh_connection.h"

// The record's method: "password", "key" or "agent" (any other text counts
// as "key", as records before the agent did).
SshAuthMethod ssh_method_of(const ConnectionDetails& record);

// One record's own login (host, port, user, method and its credentials,
// label), without jump hosts.
SshConnectOptions ssh_options_of(const ConnectionDetails& record, int timeout_s,
                                 bool allow_host_key_prompt);

// The record's login with its "Connect via" chain in via (each hop from its
// saved connection, the one reached first at via[0]), every hop with the
// same time-out and host-key rule. nullopt with *error when the chain cannot
// be built (see connect_via::hops).
std::optional<SshConnectOptions> ssh_options_with_jumps(
    const ConnectionDetails& record,
    const std::function<std::optional<ConnectionDetails>(const std::string& label)>& find_saved,
    int timeout_s, bool allow_host_key_prompt, std::string* error);

// An alias of the user's ~/.ssh/config as OpenSSH would connect it: its
// HostName, User, Port, first existing IdentityFile (with IdentitiesOnly, or
// when no agent runs: that key alone; otherwise the agent), its first
// UserKnownHostsFile, and its ProxyJump chain, each hop resolved the same
// way. nullopt with *error for an alias that cannot be resolved.
std::optional<SshConnectOptions> ssh_options_for_alias(const std::string& alias,
                                                       const std::filesystem::path& config,
                                                       const std::filesystem::path& home,
                                                       const std::string& local_user,
                                                       int timeout_s, bool allow_host_key_prompt,
                                                       std::string* error);
