#pragma once
#include <filesystem>
#include <string>

namespace testsupport {

// A fresh temporary folder made $HOME for the lifetime of the object; the old
// HOME comes back and the folder is removed afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string old_home_;
    bool had_home_ = false;
};

// A fresh temporary folder, removed on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tovarin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
