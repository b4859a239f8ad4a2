#pragma once
#include <filesystem>

#include "core/connection_details.h"

// One line per successful connection or automatic reconnect, in
// ~/.login_history.txt; there is no viewer.
class LoginHistoryManager {
  public:
    LoginHistoryManager();

    void add_login(const ConnectionDetails& details);
    void cleanup_old_logins();

    std::filesystem::path history_path;
};
