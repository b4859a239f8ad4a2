#pragma once
// The user's OpenSSH client configuration (~/.ssh/config): its concrete host
// aliases, and what OpenSSH would use to connect one of them. Read only when
// the user picks an alias; the program's own saved connections never take
// anything from it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ssh_config {

// A connection record that connects an alias of the file names it here.
inline constexpr const char* RECORD_ALIAS_KEY = "ssh_config_alias";

// Bounds on what a configuration may make this program read.
struct Limits {
    size_t max_file_bytes = 1 << 20;
    size_t max_line = 4096;
    int max_include_depth = 16;  // as OpenSSH
    int max_files = 256;
    size_t max_aliases = 10000;
    int max_jump_hosts = 16;
};

// A problem in the file, "{file}:{line}: {text}". Reading goes on after it.
using Errors = std::vector<std::string>;

struct HostList {
    // Every name of every Host line that is not a pattern (no *, ? or !),
    // in the order of first appearance, Include files followed where they stand.
    std::vector<std::string> aliases;
    Errors errors;
};
HostList list_hosts(const std::filesystem::path& config, const std::filesystem::path& home,
                    const Limits& limits = {});

// One ProxyJump entry as written: [user@]host[:port].
struct JumpSpec {
    std::string user;  // empty: not given
    std::string host;
    int port = 0;  // 0: not given
};
// "none" gives no entry; a malformed entry an error.
std::vector<JumpSpec> parse_proxy_jump(const std::string& text, Errors* errors = nullptr);

struct Resolved {
    std::string alias;
    std::string hostname;
    std::string user;
    int port = 22;
    std::vector<std::string> identity_files;  // ~ and %-tokens expanded
    bool identities_only = false;
    std::vector<JumpSpec> proxy_jump;
    std::vector<std::string> user_known_hosts_files;  // expanded
    Errors errors;
};

// What an alias resolves to by this program's own reading of the file.
// local_user fills User when the file names none, as OpenSSH does.
Resolved resolve_with_parser(const std::string& alias, const std::filesystem::path& config,
                             const std::filesystem::path& home, const std::string& local_user,
                             const Limits& limits = {});

// The same from the text `ssh -G` printed.
Resolved parse_ssh_g_output(const std::string& alias, const std::string& output,
                            const std::filesystem::path& home, const std::string& local_user);

// Runs `ssh -G -F config -- alias` (no shell, its own argument vector) and
// reads its answer; nullopt when the OpenSSH client is not installed, fails,
// or does not answer within timeout_ms (it is killed then).
std::optional<Resolved> resolve_with_ssh(const std::string& alias,
                                         const std::filesystem::path& config,
                                         const std::filesystem::path& home,
                                         const std::string& local_user, int timeout_ms = 5000,
                                         const std::string& ssh_program = "ssh");

// ssh -G where it is installed, this program's parser otherwise. An alias
// that could be taken for an option or holds blanks or control characters
// is refused (errors says why; nothing is run).
Resolved resolve(const std::string& alias, const std::filesystem::path& config,
                 const std::filesystem::path& home, const std::string& local_user,
                 const Limits& limits = {});

// The jump hosts of a resolved alias, in connection order, each resolved in
// turn by resolve_alias: the first entry of a ProxyJump brings its own jump
// hosts along, the later ones are reached through the entry before them (as
// `ssh -J` does); a user or port written in the entry wins. A loop or more
// than limits.max_jump_hosts is an error in *errors.
std::vector<Resolved> jump_chain(const Resolved& target,
                                 const std::function<Resolved(const std::string&)>& resolve_alias,
                                 Errors* errors, const Limits& limits = {});

}  // namespace ssh_config
