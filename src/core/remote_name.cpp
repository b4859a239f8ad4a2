/*
 * Turns a name sent by a server into a local path in three stages, and turns names into text fit
 * for a message. join_inside runs the stages in order: the name by itself, the joined path as
 * text, then the path with its links followed on disk. Both path stages finish in the same
 * component-by-component comparison, and a refusal throws with the name already escaped.
 */
#include "core/remote_name.h"

#include <cstdint>
#include <cstdio>

namespace fs = std::filesystem;

namespace remote_name {

bool is_safe(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A "/" would add path components, and a NUL would end the name early once the path reaches a
    // C call.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t utf8_at(std::string_view s, std::size_t i, uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    std::size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Needed before the loop below, since b(k) reads s[i + k] without a check of its own.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 80 AE goes 0x2, 0x80, 0x202E.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // min refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and should have been
    // one byte. Surrogates and values past the Unicode range are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Characters that would break the line or change how the rest of it looks.
bool invisible_control(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string shown(std::string_view name) {
    std::string out;
    std::size_t chars = 0;
    char buf[16];
    for (std::size_t i = 0; i < name.size();) {
        // Tested before a character is taken, so a name of exactly kShownMax characters gets no
        // note; one more brings it.
        if (chars == kShownMax) {
            out += "\u2026 (" + std::to_string(name.size()) + " bytes)";
            break;
        }
        uint32_t cp = 0;
        const std::size_t n = utf8_at(name, i, cp);
        if (n == 0) {
            // Only one byte is consumed, so decoding starts afresh at the next one. The cast keeps
            // a high byte from being sign-extended and printed as FFFFFFxx.
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(name[i]));
            out += buf;
            ++i;
        } else {
            if (cp == '\n') {
                out += "\\n";
            } else if (cp == '\r') {
                out += "\\r";
            } else if (cp == '\t') {
                out += "\\t";
            } else if (cp == '\\') {
                // Doubled so that a backslash and an "n" in the name cannot be taken for an
                // escaped line feed.
                out += "\\\\";
            } else if (cp < 0x20 || cp == 0x7F) {
                std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
                out += buf;
            } else if (invisible_control(cp)) {
                std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
                out += buf;
            } else {
                out.append(name.substr(i, n));
            }
            i += n;
        }
        ++chars;
    }
    return out;
}

// The result includes the dot, so it has at most 11 bytes: "a.tar.gz" gives ".gz", "a." gives
// nothing.
std::string extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 10) return {};
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return {};
    return "." + std::string(ext);
}

std::string skipped_message(std::string_view name) {
    return "Skipped unsafe name from the server: " + shown(name);
}

UnsafeName::UnsafeName(std::string_view name) : std::runtime_error(skipped_message(name)) {}

namespace {

// Compares whole components, so "/a/bc" is not below "/a/b" although the text begins the same.
bool below(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;  // trailing "/" of folder
        if (p == path.end() || *f != *p) return false;
    }
    // Something must follow, and not only an empty trailing component.
    for (; p != path.end(); ++p)
        if (!p->empty()) return true;
    return false;
}

}  // namespace

bool lies_inside(const fs::path& folder, const fs::path& path) {
    fs::path f = folder.lexically_normal();
    const fs::path p = path.lexically_normal();
    if (f.is_absolute() != p.is_absolute()) return false;
    // A normalised relative path that climbs ("../x") is not below anything.
    if (!p.empty() && *p.begin() == "..") return false;
    // Left as ".", the folder would be compared with the first component of "x/y" and never match;
    // with no components it matches as a prefix.
    if (f == ".") f.clear();
    return below(f, p);
}

namespace {

// path as the kernel would reach it: every existing link on the way
// followed, dangling ones included, "." and ".." taken after each step.
// Empty when links nest too deep (a loop).
fs::path resolved(const fs::path& path, int& links) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    if (ec) return {};
    fs::path cur = abs.root_path();
    for (const fs::path& c : abs.relative_path()) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // cur has had its links followed already, so this is the real parent: with /a/l
            // linking to /x/y, "/a/l/.." gives /x and not /a.
            cur = cur.parent_path();
            continue;
        }
        fs::path next = cur / c;
        // symlink_status looks at the link itself, so a dangling one is seen. A component that
        // does not exist is no link and is simply appended.
        if (fs::is_symlink(fs::symlink_status(next, ec))) {
            // The count is shared with the recursive calls, so it bounds the links of the whole
            // walk, and a link to itself ends here.
            if (++links > 40) return {};
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return {};
            // A relative target counts from the folder holding the link: /a/l pointing to ../b
            // becomes /a/../b, then /b.
            next = resolved(target.is_absolute() ? target : cur / target, links);
            if (next.empty()) return {};
        }
        cur = next;
    }
    return cur;
}

}  // namespace

bool resolves_inside(const fs::path& folder, const fs::path& path) {
    int links = 0;
    const fs::path f = resolved(folder, links);
    links = 0;
    const fs::path p = resolved(path, links);
    // The empty checks are essential: below() finds every non-empty path to be under a folder
    // without components, so a failed resolution would pass.
    return !f.empty() && !p.empty() && below(f, p);
}

fs::path join_inside(const fs::path& folder, std::string_view name) {
    // Must come before the join, because operator/ drops the folder when its right side is an
    // absolute path.
    if (!is_safe(name)) throw UnsafeName(name);
    const fs::path p = folder / fs::path(std::string(name));
    if (!lies_inside(folder, p) || !resolves_inside(folder, p))
        throw OutsideFolder("Skipped " + shown(name) + ": it would lie outside " +
                            shown(folder.string()));
    return p;
}

}  // namespace remote_name
