/*
 * Reads the test account's password from the first line of a file under the runner's home folder,
 * once, on first use, and hands out that same string afterwards.
 */
#include "support/test_account.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string read_password() {
    // The runner's own home, not $HOME: tests point HOME at temporary folders.
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !pw->pw_dir) throw std::runtime_error("test account: no home folder of the runner");
    const std::string file = std::string(pw->pw_dir) + "/.local/state/tovarin-test/password";
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line) || line.empty())
        throw std::runtime_error("test account: no password in " + file +
                                 ": run scripts/lib/test-user.sh (scripts/test does)");
    return line;
}

}  // namespace

const std::string& test_account_password() {
    // Initialised on the first call, once even with several threads. When read_password() throws,
    // the static stays unset and the next call tries the file again.
    static const std::string password = read_password();
    return password;
}

}  // namespace testsupport
