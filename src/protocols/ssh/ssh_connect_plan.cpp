/*
 * Turns a saved record or an alias of the SSH configuration into the options for
 * SshConnection::connect, without opening any connection. Both routes build the target's options
 * first as a plain login and then append one such login per jump host to via, in the order of the
 * chain. If the chain cannot be built the result is nullopt, never a target with some of its hops
 * left out.
 */
#include "protocols/ssh/ssh_connect_plan.h"

#include <unistd.h>

#include <cstdlib>

#include "core/connect_via.h"
#include "core/ssh_config.h"

SshAuthMethod ssh_method_of(const ConnectionDetails& record) {
    const std::string m = detail_text(record, "method", "password");
    if (m == "password") return SshAuthMethod::password;
    if (m == "agent") return SshAuthMethod::agent;
    return SshAuthMethod::key;
}

SshConnectOptions ssh_options_of(const ConnectionDetails& record, int timeout_s,
                                 bool allow_host_key_prompt) {
    SshConnectOptions o;
    o.label = detail_text(record, "label");
    o.host = detail_text(record, "host");
    o.port = static_cast<int>(detail_int(record, "port").value_or(22));
    o.user = detail_text(record, "user");
    o.method = ssh_method_of(record);
    // Credentials are copied for the chosen method alone, so a password left in a record that now
    // uses a key does not travel with the options.
    if (o.method == SshAuthMethod::password) o.password = detail_text(record, "pass");
    if (o.method == SshAuthMethod::key) {
        o.key_path = detail_text(record, "key_path");
        o.key_passphrase = detail_text(record, "key_passphrase");  // used only when not empty
    }
    o.timeout_s = timeout_s;
    o.allow_host_key_prompt = allow_host_key_prompt;
    return o;
}

std::optional<SshConnectOptions> ssh_options_with_jumps(
    const ConnectionDetails& record,
    const std::function<std::optional<ConnectionDetails>(const std::string& label)>& find_saved,
    int timeout_s, bool allow_host_key_prompt, std::string* error) {
    auto hops = connect_via::hops(record, find_saved, error);
    // Tests the optional, not the list: an empty chain is a success and leaves via empty, which
    // means a direct connection.
    if (!hops) return std::nullopt;
    SshConnectOptions o = ssh_options_of(record, timeout_s, allow_host_key_prompt);
    for (const ConnectionDetails& hop : *hops)
        o.via.push_back(ssh_options_of(hop, timeout_s, allow_host_key_prompt));
    return o;
}

namespace {

SshConnectOptions from_resolved(const ssh_config::Resolved& r, int timeout_s,
                                bool allow_host_key_prompt) {
    SshConnectOptions o;
    o.label = r.alias;
    o.host = r.hostname;
    o.port = r.port;
    o.user = r.user;
    o.timeout_s = timeout_s;
    o.allow_host_key_prompt = allow_host_key_prompt;
    // With no file named, known_hosts stays empty and connect_over falls back to the known_hosts
    // file in the user's .ssh folder.
    if (!r.user_known_hosts_files.empty()) o.known_hosts = r.user_known_hosts_files.front();
    std::string key;
    // Candidates are tried in order, and one that is missing or unreadable is passed over. If none
    // can be read, key stays empty.
    for (const auto& f : r.identity_files)
        if (::access(f.c_str(), R_OK) == 0) {
            key = f;
            break;
        }
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    // A variable that is set but empty counts as no agent, the same test login_with_agent makes.
    const bool has_agent = agent && *agent;
    // A readable key with an agent running gives agent, or key if identities_only is set. Without
    // an agent the readable key is used. The passphrase stays empty here, so an encrypted key
    // makes load_private_key ask for it.
    if (!key.empty() && (r.identities_only || !has_agent)) {
        o.method = SshAuthMethod::key;
        o.key_path = key;
    } else {
        // Without a key file to name, OpenSSH would offer the agent's keys.
        o.method = SshAuthMethod::agent;
    }
    return o;
}

}  // namespace

std::optional<SshConnectOptions> ssh_options_for_alias(const std::string& alias,
                                                       const std::filesystem::path& config,
                                                       const std::filesystem::path& home,
                                                       const std::string& local_user,
                                                       int timeout_s, bool allow_host_key_prompt,
                                                       std::string* error) {
    // Target and hops go through the same resolver, so one configuration, home and local user
    // apply to the whole chain.
    auto resolve = [&](const std::string& name) {
        return ssh_config::resolve(name, config, home, local_user);
    };
    const ssh_config::Resolved target = resolve(alias);
    // An empty hostname is what marks the failure; target.errors only supplies the text for it.
    if (target.hostname.empty()) {
        if (error) *error = target.errors.empty() ? "Cannot resolve '" + alias + "'." : target.errors.front();
        return std::nullopt;
    }
    ssh_config::Errors errors;
    const auto chain = ssh_config::jump_chain(target, resolve, &errors);
    // One bad hop ends the whole attempt, since leaving it out would connect by another route than
    // the configuration asks for.
    if (!errors.empty()) {
        if (error) *error = errors.front();
        return std::nullopt;
    }
    SshConnectOptions o = from_resolved(target, timeout_s, allow_host_key_prompt);
    for (const auto& hop : chain) o.via.push_back(from_resolved(hop, timeout_s, allow_host_key_prompt));
    return o;
}
