#include "recycle_bin/recycle_bin_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::vector<std::string> RecycleBinManager::protected_paths() {
    std::vector<std::string> out;
#ifdef _WIN32
    const char* windir = std::getenv("WINDIR");
    out.push_back(lower(windir && *windir ? windir : "C:\\Windows"));
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)"})
        if (const char* v = std::getenv(name); v && *v) out.push_back(lower(v));
#else
    for (const char* p : {"/etc", "/bin", "/sbin", "/usr", "/var", "/boot"}) out.push_back(p);
#endif
    return out;
}

bool RecycleBinManager::is_safe_local_path(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    // "..", "." and doubled separators go on the text alone; links stay unread.
    const std::string text = lower(abs.lexically_normal().string());
    for (const std::string& p : protected_paths())
        if (text.compare(0, p.size(), p) == 0) return false;
    return true;
}
