#pragma once
// The recycle bin store. For now it holds the rule for protected local system
// paths, which the local file lists also honour.
#include <filesystem>
#include <string>
#include <vector>

class RecycleBinManager {
  public:
    // True when path is not a protected system path. The test is on the text of
    // the path's absolute form, lower-cased, and follows no links.
    static bool is_safe_local_path(const std::filesystem::path& path);
    // The protected folders of this system, as they are compared (lower-cased).
    static std::vector<std::string> protected_paths();
};
