#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/encrypted_json_file.h"

class CryptoManager;

// One lost connection: id, timestamp, session_label, reason,
// reconnect_attempts, final_status (in that order), plus whatever update_log
// added.
using ErrorLogEntry = nlohmann::ordered_json;

// The disconnection error log, newest first, in the encrypted
// ~/.tovarin_error_log.enc. Every change is saved at once. UI thread only.
class ErrorLogManager {
  public:
    static constexpr const char* FILE_NAME = ".tovarin_error_log.enc";

    // Loads the file; an unreadable one gives an empty log (it is set aside,
    // not overwritten, at the first save). home defaults to home_dir().
    explicit ErrorLogManager(const CryptoManager& crypto);
    ErrorLogManager(const CryptoManager& crypto, const std::filesystem::path& home);

    // New entry in front; returns its id "{seconds}-{session_label}".
    std::string add_log(const std::string& session_label, const std::string& reason);
    // Sets the named fields of the newest entry with this id (adding missing
    // ones). Saves even when no entry matched.
    void update_log(const std::string& log_id, const nlohmann::ordered_json& updates);
    const std::vector<ErrorLogEntry>& get_logs() const { return logs; }
    // Drops every entry whose id is listed (repeated ids all go).
    void delete_logs(const std::vector<std::string>& log_ids);

    const CryptoManager& crypto_manager;
    std::filesystem::path log_path;
    std::vector<ErrorLogEntry> logs;

  private:
    void save_logs();

    EncryptedJsonFile file_;
};

// Local time of a moment in ISO 8601 extended form without a zone; the
// microseconds are left out when they are exactly 0.
std::string iso_local_timestamp(double seconds);
