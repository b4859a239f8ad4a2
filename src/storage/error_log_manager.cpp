/*
 * Keeps the log entries in memory as JSON objects and mirrors the whole list to the encrypted
 * file. The constructor fills logs once; add_log, update_log and delete_logs then edit it and end
 * in save_logs, which rewrites the file in full. A failed save is printed, not thrown, so memory
 * can be ahead of the file.
 */
#include "storage/error_log_manager.h"

#include <cmath>
#include <ctime>
#include <iostream>
#include <unordered_set>

#include "common/paths.h"
#include "common/timing.h"
#include "storage/crypto_manager.h"

namespace fs = std::filesystem;

std::string iso_local_timestamp(double seconds) {
    double whole = std::floor(seconds);
    long long micros = std::llround((seconds - whole) * 1e6);
    // A fraction can round up to a full second: 12.9999996 gives 1000000 micros, which would print
    // as seven digits, so it becomes 13 with no fraction.
    if (micros >= 1000000) {
        whole += 1;
        micros = 0;
    }
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (micros != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06lld", micros);
        out += frac;
    }
    return out;
}

ErrorLogManager::ErrorLogManager(const CryptoManager& crypto)
    : ErrorLogManager(crypto, home_dir()) {}

ErrorLogManager::ErrorLogManager(const CryptoManager& crypto, const fs::path& home)
    : crypto_manager(crypto),
      log_path(home / FILE_NAME),
      file_(crypto, log_path, EncryptedJsonFile::ARRAY) {
    auto loaded = file_.load();
    if (loaded.state != EncryptedJsonFile::State::Value) return;
    // Only objects are entries; anything else in the array is left out.
    for (auto& element : loaded.value)
        if (element.is_object()) logs.push_back(std::move(element));
}

void ErrorLogManager::save_logs() {
    // An explicit array, so an emptied log is saved as [] and not as null, which an ARRAY store
    // would find unreadable.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& entry : logs) array.push_back(entry);
    std::string error;
    // The callers carry on with the reconnect whatever happens here; the entries
    // stay in memory and the next change writes them all again.
    if (!file_.save(array, &error)) std::cout << "Error saving error log: " << error << std::endl;
}

std::string ErrorLogManager::add_log(const std::string& session_label, const std::string& reason) {
    const double now = now_seconds();
    ErrorLogEntry entry = ErrorLogEntry::object();
    // The fraction is dropped: 1700000000.75 with label db gives 1700000000-db, so two entries for
    // one label within a second share an id.
    entry["id"] = std::to_string(static_cast<long long>(std::floor(now))) + "-" + session_label;
    entry["timestamp"] = iso_local_timestamp(now);
    entry["session_label"] = session_label;
    entry["reason"] = reason;
    entry["reconnect_attempts"] = 0;
    entry["final_status"] = "Attempting to reconnect...";
    // Copied out before the move below, which leaves entry without its fields.
    std::string id = entry["id"].get<std::string>();
    logs.insert(logs.begin(), std::move(entry));
    save_logs();
    return id;
}

void ErrorLogManager::update_log(const std::string& log_id, const nlohmann::ordered_json& updates) {
    for (auto& entry : logs) {
        auto it = entry.find("id");
        // Loaded entries are only known to be objects, and reading a non-string id as std::string
        // would throw, so the type is tested first.
        if (it == entry.end() || !it->is_string() || it->get<std::string>() != log_id) continue;
        if (updates.is_object())
            for (const auto& [key, value] : updates.items()) entry[key] = value;
        break;
    }
    save_logs();
}

void ErrorLogManager::delete_logs(const std::vector<std::string>& log_ids) {
    const std::unordered_set<std::string> gone(log_ids.begin(), log_ids.end());
    std::vector<ErrorLogEntry> kept;
    for (auto& entry : logs) {
        auto it = entry.find("id");
        // An entry without a string id cannot match and is kept.
        if (it != entry.end() && it->is_string() && gone.count(it->get<std::string>())) continue;
        kept.push_back(std::move(entry));
    }
    logs = std::move(kept);
    save_logs();
}
