#pragma once
// The account the test servers log in. It exists only inside private mount
// namespaces: the test process writes a copy of /etc/passwd and /etc/group
// with the account added, and a shadow file of the account alone, into a
// temporary folder, and every server and command of the account runs under
// `unshare -m` with those files bind-mounted over the system's (and a tmpfs
// over /run, private login records). Nothing on the machine changes. The
// password is random, made in memory for each test process.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kTestAccountUser = "tovarin_peer";

struct TestAccount {
    std::string user;
    std::string password;
    uid_t uid = 0;
    gid_t gid = 0;
    // Owned by the account; inside the temporary folder.
    std::filesystem::path home;
    // The temporary folder with the account's files.
    std::filesystem::path dir;
};

// Made on first use, removed when the process exits. Throws (the test fails)
// when it cannot be made.
const TestAccount& test_account();

inline std::string test_account_user() { return kTestAccountUser; }
inline const std::string& test_account_password() { return test_account().password; }

// {} as root, else {"sudo", "-n"}: namespaces and mounts need root.
std::vector<std::string> root_prefix();
// argv run as root in a fresh private mount namespace that holds the account.
std::vector<std::string> in_account_namespace(const std::vector<std::string>& argv);
// argv run as the account (its uid, gid, HOME), in such a namespace.
std::vector<std::string> as_test_account(const std::vector<std::string>& argv);
// argv as one /bin/sh command line.
std::string shell_command(const std::vector<std::string>& argv);
// Gives path to the account (as root, or through sudo -n).
void chown_to_test_account(const std::filesystem::path& path);
// Removes path and everything in it, files of the account included.
void remove_tree_as_root(const std::filesystem::path& path);

}  // namespace testsupport
