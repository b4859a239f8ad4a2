/*
 * Turns paths, names and sizes into the text that a remote shell or the screen needs. Each
 * function builds a new string from its arguments and keeps no state here, so they can be called
 * in any order.
 */
#include "core/ssh_browser_text.h"

#include <algorithm>

#include "core/remote_name.h"

namespace ssh_browser {

std::string shell_quote(std::string_view name) {
    std::string out = "'";
    for (char c : name) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string posix_parent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    // With no slash left, an empty path counts as the root, and a bare name such as "a" lies in
    // ".".
    if (slash == std::string::npos) return p.empty() ? "/" : ".";
    if (slash == 0) return "/";
    std::string parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent;
}

std::string posix_join(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (base.back() == '/') return base + name;
    return base + "/" + name;
}

std::string format_size(std::uint64_t bytes) {
    std::string digits = std::to_string(bytes);
    std::string out;
    const int n = static_cast<int>(digits.size());
    for (int i = 0; i < n; ++i) {
        // n - i digits are still to come, so 1234567 (n = 7) gets a comma before i = 1 and i = 4.
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string shown_path(std::string_view path) {
    std::string out;
    std::size_t from = 0;
    while (from <= path.size()) {
        // The last component has no slash after it; min turns npos into path.size(), which ends
        // the loop below.
        const std::size_t slash = std::min(path.find('/', from), path.size());
        out += remote_name::shown(path.substr(from, slash - from));
        if (out.size() > kShownPathMax) {
            // Cut on a character boundary, then say how long the whole was.
            std::size_t cut = kShownPathMax;
            while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
            out.resize(cut);
            out += "\u2026 (" + std::to_string(path.size()) + " bytes)";
            return out;
        }
        if (slash == path.size()) break;
        out += '/';
        from = slash + 1;
    }
    return out;
}

}  // namespace ssh_browser
