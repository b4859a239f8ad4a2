// Any ~/.ssh/config (and a file it includes) is read without a crash and
// within its bounds: listed aliases are concrete and unique, a resolved port
// is a port, a jump chain stays within its limit, and `ssh -G` text of any
// shape is read the same way.
#include <set>
#include <string>

#include "core/ssh_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t nul = in.find('\0');
    const auto ssh_dir = fuzz::home() / ".ssh";
    static const bool made = std::filesystem::create_directories(ssh_dir) || true;
    (void)made;
    fuzz::put(ssh_dir / "config", in.substr(0, nul));
    fuzz::put(ssh_dir / "inc.conf", nul == std::string::npos ? "" : in.substr(nul + 1));

    ssh_config::Limits limits;
    limits.max_files = 32;
    limits.max_include_depth = 4;
    const auto list = ssh_config::list_hosts(ssh_dir / "config", fuzz::home(), limits);
    std::set<std::string> seen;
    for (const auto& a : list.aliases) {
        if (a.empty() || a[0] == '!' || a.find_first_of("*?") != std::string::npos)
            fuzz::fail("a pattern listed as an alias");
        if (!seen.insert(a).second) fuzz::fail("an alias listed twice");
    }
    auto resolve = [&](const std::string& alias) {
        return ssh_config::resolve_with_parser(alias, ssh_dir / "config", fuzz::home(), "u", limits);
    };
    size_t n = 0;
    for (const auto& a : list.aliases) {
        if (++n > 8) break;
        const auto r = resolve(a);
        if (r.port < 1 || r.port > 65535) fuzz::fail("a port out of range");
        ssh_config::Errors errors;
        if (ssh_config::jump_chain(r, resolve, &errors, limits).size() >
            static_cast<size_t>(limits.max_jump_hosts))
            fuzz::fail("a jump chain past its limit");
    }
    const auto g = ssh_config::parse_ssh_g_output("x", in, fuzz::home(), "u");
    if (g.port < 1 || g.port > 65535) fuzz::fail("a port out of range in ssh -G text");
    for (const auto& j : ssh_config::parse_proxy_jump(in.substr(0, 4096)))
        if (j.host.empty() || j.port < 0 || j.port > 65535) fuzz::fail("a bad ProxyJump entry kept");
    return 0;
}
