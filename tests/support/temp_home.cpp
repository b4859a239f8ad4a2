/*
 * Gives tests unique folders below temp_root() and removes them with their contents on
 * destruction. TempHome also points HOME at its folder for its lifetime; that is state of the
 * whole process, so nested ones must end in reverse order.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

#include "support/process.h"

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = temp_root() + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
    std::string tmpl = temp_root() + "/tovarin-home-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (const char* h = std::getenv("HOME")) {
        had_home_ = true;
        // Copied before setenv, which may invalidate the pointer from getenv. had_home_ tells an
        // unset HOME from an empty one.
        old_home_ = h;
    }
    setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (had_home_)
        setenv("HOME", old_home_.c_str(), 1);
    else
        unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
