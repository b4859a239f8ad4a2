/*
 * Builds the options for one connection attempt from the saved record, either through an ssh
 * config alias or through the record's own jump chain. The answer for an alias is cached, while
 * the record's way is worked out anew per call. Passphrases typed earlier are then put into the
 * returned copy, so the cache stays without them. A mutex covers both the cache and the
 * passphrases.
 */
#include "sessions/ssh/ssh_connect_planner.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/ssh_config.h"
#include "protocols/ssh/ssh_connect_plan.h"
#include "protocols/ssh/ssh_error.h"

namespace {

// The account database is asked first and USER after it; with neither, the name is empty.
std::string local_user_name() {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    const char* u = std::getenv("USER");
    return u ? u : "";
}

void set_rule(SshConnectOptions& o, int timeout_s, bool allow_host_key_prompt) {
    o.timeout_s = timeout_s;
    o.allow_host_key_prompt = allow_host_key_prompt;
    for (SshConnectOptions& hop : o.via) set_rule(hop, timeout_s, allow_host_key_prompt);
}

}  // namespace

SshConnectPlanner::SshConnectPlanner(ConnectionDetails details,
                                     std::map<std::string, ConnectionDetails> saved_hops,
                                     std::filesystem::path home)
    : details_(std::move(details)), saved_hops_(std::move(saved_hops)), home_(std::move(home)) {}

// Call with mutex_ held, because alias_options_ is read and filled here. A failed alias lookup
// throws before the cache is set, so the next attempt runs it again.
SshConnectOptions SshConnectPlanner::resolve_locked(int timeout_s, bool allow_host_key_prompt) {
    const std::string alias = detail_text(details_, ssh_config::RECORD_ALIAS_KEY);
    std::string error;
    if (!alias.empty()) {
        if (!alias_options_) {
            auto o = ssh_options_for_alias(alias, home_ / ".ssh" / "config", home_,
                                           local_user_name(), timeout_s, allow_host_key_prompt,
                                           &error);
            if (!o) throw SshError(error.empty() ? "Cannot resolve " + alias + "." : error);
            alias_options_ = std::move(*o);
        }
        SshConnectOptions o = *alias_options_;
        if (o.label.empty()) o.label = detail_text(details_, "label");
        // The cached copy still has the time-out and prompt rule of the first call, so this call's
        // values go over them.
        set_rule(o, timeout_s, allow_host_key_prompt);
        return o;
    }
    auto find_saved = [this](const std::string& label) -> std::optional<ConnectionDetails> {
        auto it = saved_hops_.find(label);
        if (it == saved_hops_.end()) return std::nullopt;
        return it->second;
    };
    auto o = ssh_options_with_jumps(details_, find_saved, timeout_s, allow_host_key_prompt, &error);
    if (!o) throw SshError(error);
    return std::move(*o);
}

SshConnectOptions SshConnectPlanner::options(int timeout_s, bool allow_host_key_prompt) {
    std::lock_guard lock(mutex_);
    SshConnectOptions o = resolve_locked(timeout_s, allow_host_key_prompt);
    auto fill = [this](SshConnectOptions& one, const std::string& jump_label) {
        if (one.method != SshAuthMethod::key || !one.key_passphrase.empty()) return;
        // The label is part of the key: one key file used by the server and by a hop "gate" has
        // two entries, ("", path) and ("gate", path).
        auto it = passphrases_.find({jump_label, one.key_path});
        if (it != passphrases_.end()) one.key_passphrase = it->second;
    };
    fill(o, "");
    for (SshConnectOptions& hop : o.via) fill(hop, hop.label);
    return o;
}

void SshConnectPlanner::remember_passphrases(const std::map<PassphraseKey, std::string>& typed) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : typed) passphrases_[key] = value;
}
