// A name from a server against the one gate to a local path, in a folder that
// holds links of every kind: a name is refused exactly when it is not one
// component, a name let through is one entry of the folder that stays inside
// it after its link is followed, a link out (or a loop) is refused as lying
// outside, and every message shows the name as valid UTF-8 without control
// characters, bounded.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/remote_name.h"
#include "core/terminal_text.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        const fs::path d = fuzz::home() / "dl";
        fs::create_directories(d / "sub");
        fs::create_symlink("sub", d / "inlink");
        fs::create_symlink("sub/../sub", d / "inlink2");
        fs::create_symlink("..", d / "up");
        fs::create_symlink("/", d / "root");
        fs::create_symlink(".", d / "self");
        fs::create_symlink("/nonexistent-tovarin-fuzz/x", d / "dangling");
        fs::create_symlink("loop", d / "loop");
        fs::create_symlink("sub/../../x", d / "sideways");
        return d;
    }();
    return dir;
}

// The links above that lead out of the folder, or nowhere.
const std::set<std::string, std::less<>> kOutside = {"up",       "root", "self",
                                                     "dangling", "loop", "sideways"};

void check_shown(std::string_view name, const std::string& shown) {
    if (terminal_text::decode(shown, TextCoding::Utf8) != shown)
        fuzz::fail("a shown name is not UTF-8");
    for (unsigned char c : shown)
        if (c < 0x20 || c == 0x7f) fuzz::fail("a control character in a shown name");
    for (std::string_view mark :
         {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069",
          "\u200E", "\u200F", "\u2028", "\u2029", "\uFEFF"})
        if (shown.find(mark) != std::string::npos) fuzz::fail("a direction mark in a shown name");
    if (shown.size() > 6 * remote_name::kShownMax + 40) fuzz::fail("a shown name without a bound");
    bool plain = name.size() <= remote_name::kShownMax;
    for (unsigned char c : name)
        if (c < 0x20 || c >= 0x7f || c == '\\') plain = false;
    if (plain && shown != name) fuzz::fail("a plain name not shown as it is");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const bool one_component = !name.empty() && name != "." && name != ".." &&
                               name.find('/') == std::string::npos &&
                               name.find('\0') == std::string::npos;
    if (remote_name::is_safe(name) != one_component) fuzz::fail("is_safe is not one component");
    check_shown(name, remote_name::shown(name));

    try {
        const fs::path p = remote_name::join_inside(folder(), name);
        if (!one_component) fuzz::fail("a name of no single component let through");
        if (kOutside.contains(name)) fuzz::fail("a link out of the folder let through");
        if (p.parent_path() != folder() || p.filename() != fs::path(name))
            fuzz::fail("a name let through is not one entry of the folder");
        if (!remote_name::lies_inside(folder(), p) || !remote_name::resolves_inside(folder(), p))
            fuzz::fail("a name let through lies outside");
    } catch (const remote_name::UnsafeName& e) {
        if (one_component) fuzz::fail("one component refused as unsafe");
        if (e.what() != remote_name::skipped_message(name))
            fuzz::fail("a refusal without its message");
    } catch (const remote_name::OutsideFolder& e) {
        if (!one_component || !kOutside.contains(name))
            fuzz::fail("a name inside refused as outside");
        const std::string what = e.what();
        for (unsigned char c : what)
            if (c < 0x20 || c == 0x7f) fuzz::fail("a control character in a refusal");
    }
    return 0;
}
