/*
 * Lists the host names in an OpenSSH client config and works out the settings for one of them.
 * resolve asks the ssh program first and falls back to the parser here when that gives nothing;
 * both ways end in finish, which fills in defaults and expands paths. Walker reads the config and
 * its includes line by line and hands each directive to a lambda, which keeps the rules of its
 * caller and switches the shared active flag. jump_chain flattens ProxyJump entries into hops
 * through a callback. Problems are collected as messages, so one bad line does not stop the
 * reading.
 */
#include "core/ssh_config.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace ssh_config {

namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_pattern(const std::string& name) {
    return name.empty() || name[0] == '!' || name.find_first_of("*?") != std::string::npos;
}

// OpenSSH's glob: * and ? only, case-insensitive as host names are.
bool glob_match(const char* pat, const char* s) {
    for (;; ++pat, ++s) {
        if (*pat == '\0') return *s == '\0';
        // Tries the rest of the pattern at each position of s: for web*.com and web1.com, ".com"
        // fails at "1.com" and matches one step on. A run of stars is folded into one first, which
        // saves needless recursion.
        if (*pat == '*') {
            while (*pat == '*') ++pat;
            if (*pat == '\0') return true;
            for (; *s; ++s)
                if (glob_match(pat, s)) return true;
            return false;
        }
        if (*s == '\0') return false;
        if (*pat != '?' && std::tolower(static_cast<unsigned char>(*pat)) !=
                               std::tolower(static_cast<unsigned char>(*s)))
            return false;
    }
}

// A pattern list (each entry may be a comma list, may be negated): true when
// some entry matches and no negated one does.
bool match_list(const std::string& name, const std::vector<std::string>& patterns) {
    // A negated hit ends the search at once, so it wins wherever it stands: db.lan fails
    // "*.lan,!db.lan". A list of negations alone never matches, as only a plain entry sets
    // matched.
    bool matched = false;
    for (const std::string& arg : patterns) {
        std::stringstream parts(arg);
        std::string p;
        while (std::getline(parts, p, ',')) {
            if (p.empty()) continue;
            const bool negated = p[0] == '!';
            if (glob_match(negated ? p.c_str() + 1 : p.c_str(), name.c_str())) {
                if (negated) return false;
                matched = true;
            }
        }
    }
    return matched;
}

// One line of a config file, split. An empty keyword means a blank or comment line, which
// Walker::file drops.
struct Directive {
    std::string keyword;  // lower case
    std::vector<std::string> args;
    std::string where;  // "file:line"
};

// Splits a line as OpenSSH does: "Keyword value", "Keyword=value", quoted
// arguments. False for an unbalanced quote.
bool split_line(const std::string& line, Directive& d) {
    // \r counts as a blank, so files with CRLF line ends read the same.
    size_t i = line.find_first_not_of(" \t\r");
    if (i == std::string::npos || line[i] == '#') return true;
    size_t end = line.find_first_of(" \t\r=", i);
    d.keyword = lower(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
    if (end == std::string::npos) return true;
    i = line.find_first_not_of(" \t\r", end);
    // One = may stand between keyword and value, with or without blanks: "Port=22" and "Port = 22"
    // both give port and 22. Later = signs belong to the arguments.
    if (i != std::string::npos && line[i] == '=') i = line.find_first_not_of(" \t\r", i + 1);
    while (i != std::string::npos && i < line.size()) {
        std::string arg;
        // Only a # that starts an argument opens a comment; a#b is kept whole.
        if (line[i] == '#') break;  // a comment after the arguments
        if (line[i] == '"' || line[i] == '\'') {
            const char quote = line[i];
            const size_t close = line.find(quote, i + 1);
            if (close == std::string::npos) return false;
            arg = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const size_t stop = line.find_first_of(" \t\r", i);
            arg = line.substr(i, stop == std::string::npos ? std::string::npos : stop - i);
            i = stop;
        }
        d.args.push_back(arg);
        if (i != std::string::npos) i = line.find_first_not_of(" \t\r", i);
    }
    return true;
}

std::string expand_tilde(const std::string& p, const fs::path& home) {
    if (p == "~") return home.string();
    if (p.rfind("~/", 0) == 0) return (home / p.substr(2)).string();
    return p;
}

// Reads a file and every file it includes, in order, calling on() for each
// directive with `active`, which Host and Match lines set and an Include
// passes on to the files it names (and gets back afterwards).
class Walker {
  public:
    using Visit = std::function<void(const Directive&, bool& active)>;
    Walker(const fs::path& home, const Limits& limits, Errors& errors, Visit visit)
        : home_(home), limits_(limits), errors_(errors), visit_(std::move(visit)) {}

    // files_ counts over the whole walk, so the limit holds for all includes together, and the
    // message comes only at the first file past it. active belongs to the caller: Host and Match
    // lines in this file change it for the lines that follow.
    void file(const fs::path& path, int depth, bool& active, bool must_exist) {
        if (++files_ > limits_.max_files) {
            if (files_ == limits_.max_files + 1)
                errors_.push_back(path.string() + ": more than " +
                                  std::to_string(limits_.max_files) + " files included; the rest is not read");
            return;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            // The top config may be missing, which is normal for a new user; a file found through
            // Include must open.
            if (must_exist) errors_.push_back(path.string() + ": cannot be read");
            return;
        }
        // One byte over the limit is asked for, so a full buffer shows the file is too large
        // without reading the rest.
        std::string text(limits_.max_file_bytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        if (text.size() > limits_.max_file_bytes) {
            errors_.push_back(path.string() + ": larger than " +
                              std::to_string(limits_.max_file_bytes) + " bytes; not read");
            return;
        }
        size_t line_no = 0;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            ++line_no;
            const std::string where = path.string() + ":" + std::to_string(line_no);
            if (end - start > limits_.max_line) {
                errors_.push_back(where + ": line longer than " + std::to_string(limits_.max_line) +
                                  " characters; skipped");
            } else {
                Directive d;
                d.where = where;
                if (!split_line(text.substr(start, end - start), d))
                    errors_.push_back(where + ": unbalanced quote; line skipped");
                else if (d.keyword == "include")
                    include(d, depth, active);
                else if (!d.keyword.empty())
                    visit_(d, active);
            }
            start = end + 1;
        }
    }

  private:
    // Reads the files an Include names, in order, at the spot of the Include line, so their values
    // compete with those after it as if written there. Skipped in a block that does not apply.
    void include(const Directive& d, int depth, bool& active) {
        if (d.args.empty()) {
            errors_.push_back(d.where + ": Include names no file");
            return;
        }
        if (!active) return;
        // This bound also ends a file that includes itself.
        if (depth + 1 > limits_.max_include_depth) {
            errors_.push_back(d.where + ": Include nested deeper than " +
                              std::to_string(limits_.max_include_depth) + " levels; not followed");
            return;
        }
        for (const std::string& arg : d.args) {
            std::string pattern = expand_tilde(arg, home_);
            // Relative names are in ~/.ssh, as for OpenSSH's user file.
            if (!pattern.empty() && pattern[0] != '/') pattern = (home_ / ".ssh" / pattern).string();
            glob_t g{};
            if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
                // glob sorts its result, which fixes the order of the files; it matters because
                // the first value wins in resolve_with_parser.
                for (size_t i = 0; i < g.gl_pathc; ++i) {
                    bool inner = active;  // Host lines inside end with the file
                    file(g.gl_pathv[i], depth + 1, inner, true);
                }
            }
            ::globfree(&g);
        }
    }

    fs::path home_;
    // Held by reference, as errors_ is: both must outlive the walker.
    const Limits& limits_;
    Errors& errors_;
    Visit visit_;
    int files_ = 0;
};

// %-tokens of IdentityFile and UserKnownHostsFile, and a leading ~.
std::string expand_tokens(const std::string& in, const Resolved& r, const fs::path& home,
                          const std::string& local_user) {
    // Needs r.hostname, r.user and r.port in their final state. With host db.lan and user admin,
    // "~/.ssh/%h_%r" becomes "~/.ssh/db.lan_admin", and the tilde is expanded last. A % at the
    // very end is kept.
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%' || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        const char t = in[++i];
        switch (t) {
            case '%': out += '%'; break;
            case 'd': out += home.string(); break;
            case 'u': out += local_user; break;
            case 'h': out += r.hostname; break;
            case 'n': out += r.alias; break;
            case 'r': out += r.user; break;
            case 'p': out += std::to_string(r.port); break;
            default: out += '%'; out += t; break;  // left as written
        }
    }
    return expand_tilde(out, home);
}

void finish(Resolved& r, const std::vector<std::string>& identity, const std::vector<std::string>& known,
            const fs::path& home, const std::string& local_user) {
    // Host and user are settled before any path is expanded, since %h and %r read them.
    if (r.hostname.empty()) r.hostname = lower(r.alias);  // ssh takes the name in lower case
    if (r.user.empty()) r.user = local_user;
    const std::vector<std::string> default_ids = {
        "~/.ssh/id_rsa", "~/.ssh/id_ecdsa", "~/.ssh/id_ecdsa_sk", "~/.ssh/id_ed25519",
        "~/.ssh/id_ed25519_sk", "~/.ssh/id_xmss", "~/.ssh/id_dsa"};
    for (const auto& f : identity.empty() ? default_ids : identity)
        r.identity_files.push_back(expand_tokens(f, r, home, local_user));
    const std::vector<std::string> default_known = {"~/.ssh/known_hosts", "~/.ssh/known_hosts2"};
    for (const auto& f : known.empty() ? default_known : known)
        r.user_known_hosts_files.push_back(expand_tokens(f, r, home, local_user));
}

bool parse_port(const std::string& text, int& port) {
    // Five digits at most keep stoi from overflowing; 99999 gets through and fails the range test.
    // port is left alone on failure.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int p = std::stoi(text);
    if (p < 1 || p > 65535) return false;
    port = p;
    return true;
}

bool safe_alias(const std::string& alias) {
    // The alias becomes an argument of ssh, so one that looks like an option, or holds blanks or
    // control characters, is refused. Bytes from 0x80 up pass.
    if (alias.empty() || alias[0] == '-' || alias.size() > 1024) return false;
    return std::none_of(alias.begin(), alias.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
    });
}

}  // namespace

HostList list_hosts(const fs::path& config, const fs::path& home, const Limits& limits) {
    HostList out;
    std::set<std::string> seen;
    bool too_many = false;
    Walker walker(home, limits, out.errors, [&](const Directive& d, bool& active) {
        active = true;  // every Include is followed for the list
        if (d.keyword != "host") return;
        if (d.args.empty()) out.errors.push_back(d.where + ": Host names no host");
        for (const std::string& name : d.args) {
            if (is_pattern(name) || seen.count(name)) continue;
            if (out.aliases.size() >= limits.max_aliases) {
                if (!too_many) out.errors.push_back(d.where + ": more than " +
                                                    std::to_string(limits.max_aliases) + " hosts; the rest is not listed");
                too_many = true;
                return;
            }
            seen.insert(name);
            out.aliases.push_back(name);
        }
    });
    bool active = true;
    walker.file(config, 0, active, false);
    return out;
}

std::vector<JumpSpec> parse_proxy_jump(const std::string& text, Errors* errors) {
    std::vector<JumpSpec> out;
    if (lower(text) == "none" || text.empty()) return out;
    std::stringstream parts(text);
    std::string entry;
    while (std::getline(parts, entry, ',')) {
        JumpSpec j;
        std::string rest = entry;
        if (rest.rfind("ssh://", 0) == 0) rest = rest.substr(6);
        const size_t at = rest.rfind('@');
        if (at != std::string::npos) {
            j.user = rest.substr(0, at);
            rest = rest.substr(at + 1);
        }
        std::string port;
        if (!rest.empty() && rest[0] == '[') {
            const size_t close = rest.find(']');
            if (close == std::string::npos) {
                if (errors) errors->push_back("ProxyJump: bad entry '" + entry + "'");
                continue;
            }
            j.host = rest.substr(1, close - 1);
            if (close + 1 < rest.size()) {
                if (rest[close + 1] != ':') {
                    if (errors) errors->push_back("ProxyJump: bad entry '" + entry + "'");
                    continue;
                }
                port = rest.substr(close + 2);
            }
        } else {
            // Without brackets the first colon starts the port, so a bare fe80::1 gives the port
            // text ":1" and is refused.
            const size_t colon = rest.find(':');
            j.host = rest.substr(0, colon);
            if (colon != std::string::npos) port = rest.substr(colon + 1);
        }
        if (j.host.empty() || (!port.empty() && !parse_port(port, j.port))) {
            if (errors) errors->push_back("ProxyJump: bad entry '" + entry + "'");
            continue;
        }
        out.push_back(j);
    }
    return out;
}

// Keeps OpenSSH's rule that the first value for a setting wins and later ones are ignored.
// IdentityFile is the exception, as its lines add up.
Resolved resolve_with_parser(const std::string& alias, const fs::path& config, const fs::path& home,
                             const std::string& local_user, const Limits& limits) {
    Resolved r;
    r.alias = alias;
    // The values alone do not show whether they were set: "ProxyJump none" leaves an empty list
    // yet must block later lines.
    bool port_set = false, only_set = false, jump_set = false;
    std::vector<std::string> identity, known;
    Walker walker(home, limits, r.errors, [&](const Directive& d, bool& active) {
        if (d.keyword == "host") {
            // Host and Match set active anew, so they are handled before the test that drops lines
            // of other blocks.
            active = match_list(lower(alias), d.args);
            return;
        }
        if (d.keyword == "match") {
            // Criteria this reader can weigh; any other makes the block not apply.
            active = true;
            for (size_t i = 0; i < d.args.size(); ++i) {
                const std::string what = lower(d.args[i]);
                if (what == "all") continue;
                bool negate = false;
                std::string crit = what;
                if (!crit.empty() && crit[0] == '!') {
                    negate = true;
                    crit = crit.substr(1);
                }
                if ((crit == "host" || crit == "originalhost" || crit == "user" ||
                     crit == "localuser") && i + 1 < d.args.size()) {
                    // Match host sees the HostName found so far, or the alias before one is set,
                    // so its result depends on where the block stands.
                    const std::string value =
                        crit == "host"          ? lower(r.hostname.empty() ? alias : r.hostname)
                        : crit == "originalhost" ? lower(alias)
                        : crit == "user"         ? (r.user.empty() ? local_user : r.user)
                                                 : local_user;
                    // ++i also steps over the value. m == negate means the test failed: "user
                    // root" without a hit or "!user root" with one. The loop goes on, so all
                    // criteria must hold.
                    const bool m = match_list(value, {d.args[++i]});
                    if (m == negate) active = false;
                    continue;
                }
                r.errors.push_back(d.where + ": Match " + d.args[i] +
                                   " is not weighed here; its block is not applied");
                active = false;
                return;
            }
            return;
        }
        if (!active) return;
        const std::string& k = d.keyword;
        if (d.args.empty()) {
            if (k == "hostname" || k == "user" || k == "port" || k == "identityfile" ||
                k == "identitiesonly" || k == "proxyjump" || k == "userknownhostsfile")
                r.errors.push_back(d.where + ": " + k + " has no value");
            return;
        }
        const std::string& v = d.args[0];
        if (k == "hostname" && r.hostname.empty()) {
            std::string h;
            for (size_t i = 0; i < v.size(); ++i) {
                if (v[i] == '%' && i + 1 < v.size() && (v[i + 1] == 'h' || v[i + 1] == '%')) {
                    h += v[i + 1] == 'h' ? lower(alias) : "%";
                    ++i;
                } else {
                    h += v[i];
                }
            }
            r.hostname = h;
        } else if (k == "user" && r.user.empty()) {
            r.user = v;
        } else if (k == "port" && !port_set) {
            // A bad port leaves port_set false, so a later Port line can still count.
            if (parse_port(v, r.port))
                port_set = true;
            else
                r.errors.push_back(d.where + ": bad port '" + v + "'");
        } else if (k == "identityfile") {
            identity.push_back(v);
        } else if (k == "identitiesonly" && !only_set) {
            r.identities_only = lower(v) == "yes";
            only_set = true;
        } else if (k == "proxyjump" && !jump_set) {
            Errors bad;
            r.proxy_jump = parse_proxy_jump(v, &bad);
            for (auto& e : bad) r.errors.push_back(d.where + ": " + e);
            jump_set = true;
        } else if (k == "userknownhostsfile" && known.empty()) {
            known = d.args;
        }
    });
    bool active = true;
    walker.file(config, 0, active, false);
    finish(r, identity, known, home, local_user);
    return r;
}

// Reads the output of ssh -G, one "key value" per line. ssh has already applied the blocks and the
// first-wins rule, so each value is simply taken; finish still expands paths and fills in what is
// absent.
Resolved parse_ssh_g_output(const std::string& alias, const std::string& output, const fs::path& home,
                            const std::string& local_user) {
    Resolved r;
    r.alias = alias;
    std::vector<std::string> identity, known;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string k = lower(line.substr(0, space));
        const std::string v = line.substr(space + 1);
        if (k == "hostname") r.hostname = v;
        else if (k == "user") r.user = v;
        else if (k == "port") {
            if (!parse_port(v, r.port)) r.errors.push_back("ssh -G: bad port '" + v + "'");
        } else if (k == "identityfile") identity.push_back(v);
        else if (k == "identitiesonly") r.identities_only = lower(v) == "yes";
        else if (k == "proxyjump") r.proxy_jump = parse_proxy_jump(v, &r.errors);
        else if (k == "userknownhostsfile") {
            std::istringstream files(v);
            std::string f;
            while (files >> f) known.push_back(f);
        }
    }
    finish(r, identity, known, home, local_user);
    return r;
}

// Runs ssh -G as a child, reads its output within timeout_ms and parses it. A failure gives
// nothing, which sends resolve to the parser. On each path after a successful spawn the child is
// waited for, so none is left as a zombie.
std::optional<Resolved> resolve_with_ssh(const std::string& alias, const fs::path& config,
                                         const fs::path& home, const std::string& local_user,
                                         int timeout_ms, const std::string& ssh_program) {
    if (!safe_alias(alias)) return std::nullopt;
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the copy that dup2 makes on descriptor 1
    // does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -F: the user's file alone, the same one this program lists.
    const std::string config_text = config.string();
    // -- ends the options, so the alias is read as the host. argv points into these strings, so
    // they must stay unchanged until the spawn returns.
    std::vector<std::string> words = {ssh_program, "-G", "-F", config_text, "--", alias};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, ssh_program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed next; while it is open, read cannot report the end of the
    // output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    bool ok = true;
    // One deadline for the whole run; each poll gets just the time left, so output in small pieces
    // cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    constexpr size_t kMaxOutput = 1 << 20;
    char buf[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            ok = false;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxOutput) {
            ok = false;
            break;
        }
    }
    ::close(out[0]);
    // Killed before the wait, which could otherwise last as long as the child runs.
    if (!ok) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return parse_ssh_g_output(alias, text, home, local_user);
}

Resolved resolve(const std::string& alias, const fs::path& config, const fs::path& home,
                 const std::string& local_user, const Limits& limits) {
    if (!safe_alias(alias)) {
        Resolved r;
        r.alias = alias;
        r.errors.push_back("'" + alias + "' is not a host name this program looks up");
        return r;
    }
    if (auto r = resolve_with_ssh(alias, config, home, local_user)) return *r;
    return resolve_with_parser(alias, config, home, local_user, limits);
}

// Returns the hops in the order to connect, nearest first. walk goes depth first and adds a host
// after its own jumps: if the target jumps through a,b and a through c, the chain is c, a, b.
std::vector<Resolved> jump_chain(const Resolved& target,
                                 const std::function<Resolved(const std::string&)>& resolve_alias,
                                 Errors* errors, const Limits& limits) {
    std::vector<Resolved> chain;
    // The hosts being followed right now, the target first; meeting one again is a loop.
    std::vector<std::string> path = {target.alias};
    bool failed = false;
    std::function<void(const Resolved&)> walk = [&](const Resolved& r) {
        for (size_t i = 0; i < r.proxy_jump.size() && !failed; ++i) {
            const JumpSpec& j = r.proxy_jump[i];
            if (std::find(path.begin(), path.end(), j.host) != path.end()) {
                if (errors) errors->push_back("ProxyJump of " + target.alias + " loops through " + j.host);
                failed = true;
                return;
            }
            Resolved hop = resolve_alias(j.host);
            // User and port written in the jump entry win over the hop's own config; port 0 means
            // none was given.
            if (!j.user.empty()) hop.user = j.user;
            if (j.port != 0) hop.port = j.port;
            // Only the first entry's own jumps matter, as each later one is reached through the
            // hop before it.
            if (i == 0) {
                // chain grows only on the way back, so the depth needs its own bound. path counts
                // the target too, hence > and not >=.
                if (static_cast<int>(path.size()) > limits.max_jump_hosts) {
                    if (errors) errors->push_back("ProxyJump of " + target.alias + ": more than " +
                                                  std::to_string(limits.max_jump_hosts) + " jump hosts");
                    failed = true;
                    return;
                }
                path.push_back(j.host);
                walk(hop);
                // Popped, so the host may occur again beside this branch without counting as a
                // loop.
                path.pop_back();
                if (failed) return;
            }
            if (static_cast<int>(chain.size()) >= limits.max_jump_hosts) {
                if (errors) errors->push_back("ProxyJump of " + target.alias + ": more than " +
                                              std::to_string(limits.max_jump_hosts) + " jump hosts");
                failed = true;
                return;
            }
            chain.push_back(std::move(hop));
        }
    };
    walk(target);
    // No partial chain is returned. A target without jumps gives an empty chain as well, so a
    // caller needs errors to tell the two apart.
    if (failed) chain.clear();
    return chain;
}

}  // namespace ssh_config
