/*
 * Formats one text line per login and appends it to a history file, using the history helpers for
 * time format, writing and cleanup.
 */
#include "storage/login_history_manager.h"

#include <iostream>

#include "common/paths.h"
#include "common/timing.h"
#include "storage/command_history_manager.h"

LoginHistoryManager::LoginHistoryManager() : history_path(home_dir() / ".login_history.txt") {}

void LoginHistoryManager::add_login(const ConnectionDetails& details) {
    // Absent fields get a placeholder, so the line keeps its shape: "[time] LOGIN: Unknown Session
    // (Protocol: Unknown Protocol)".
    const std::string label =
        detail_has(details, "label") ? detail_text(details, "label") : "Unknown Session";
    const std::string protocol =
        detail_has(details, "protocol") ? detail_text(details, "protocol") : "Unknown Protocol";
    const std::string line = "[" + history::format_local_time(now_seconds()) + "] LOGIN: " + label +
                             " (Protocol: " + protocol + ")";
    // An empty string means success. A failure is only printed, so the caller's login goes on.
    std::string error = history::append_line(history_path, line);
    if (!error.empty()) std::cout << "Error writing to login history: " << error << std::endl;
}

void LoginHistoryManager::cleanup_old_logins() {
    history::_cleanup_history_file(history_path);
}
