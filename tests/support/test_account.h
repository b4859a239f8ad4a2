#pragma once
// The local account the test servers log in (scripts/lib/test-user.sh makes
// it). Its password changes with every test run and lives only in a file
// that the runner alone can read.
#include <string>

namespace testsupport {

inline constexpr const char* kTestAccountUser = "tovarin_peer";

inline std::string test_account_user() { return kTestAccountUser; }
// Throws (the test fails) when the password file is missing or empty.
const std::string& test_account_password();

}  // namespace testsupport
