/*
 * Finds the home and resource folders by trying candidates in a fixed order and taking the first
 * usable one.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

std::filesystem::path home_dir() {
    // An empty HOME counts as unset.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::current_path();
}

std::filesystem::path resource_path(const std::string& name) {
    namespace fs = std::filesystem;
    // The error_code overloads report a missing path without throwing, so the search moves on to
    // the next candidate.
    std::error_code ec;
    // Installed layout first (…/share/tovarin), then the source tree's folder.
    if (const char* env = std::getenv("TOVARIN_RESOURCE_DIR"); env && *env) {
        if (fs::is_directory(env, ec)) return fs::path(env) / name;
    }
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Two levels up from the program: /opt/app/bin/tovarin gives /opt/app/share/tovarin.
        fs::path installed = exe.parent_path().parent_path() / "share" / "tovarin";
        if (fs::is_directory(installed, ec)) return installed / name;
    }
#ifdef TOVARIN_RESOURCE_DIR
    if (fs::is_directory(TOVARIN_RESOURCE_DIR, ec)) return fs::path(TOVARIN_RESOURCE_DIR) / name;
#endif
    return fs::current_path(ec) / name;
}
