/*
 * Stores session records as readable JSON in which only the secret fields are encrypted. Saving
 * encrypts those fields in copies of the records, and loading reverses it field by field. Both
 * directions judge the file through parse_file: loading treats a missing and an unusable file
 * alike, while saving sets an unusable one aside before replacing it.
 */
#include "storage/session_state_manager.h"

#include <iostream>
#include <optional>

#include "common/paths.h"
#include "storage/atomic_file.h"
#include "storage/crypto_manager.h"
#include "storage/json_text.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
const std::vector<std::string> kSecrets{"pass", "key_passphrase"};

// The parsed array; or missing (no file, or an empty one); or the reason it
// cannot be used.
struct Parsed {
    // Three outcomes: array is set, missing is true, or neither, and then error holds the reason.
    std::optional<json> array;
    std::string error;
    bool missing = false;
};

Parsed parse_file(const fs::path& path) {
    Parsed p;
    std::string why;
    auto text = read_file(path, &why);
    if (!text) {
        std::error_code ec;
        // A link to a missing target still exists as a link, so it is reported as an error, not as
        // missing.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
            p.missing = true;
        else
            p.error = why;
        return p;
    }
    // Nothing in an empty file is worth keeping, so a save may replace it directly.
    if (text->empty()) {
        p.missing = true;
        return p;
    }
    try {
        json v = json_text::parse(*text);
        if (!v.is_array())
            p.error = std::string("top-level JSON value is ") + v.type_name() + ", not an array";
        else
            p.array = std::move(v);
    } catch (const std::exception& e) {
        p.error = e.what();
    }
    return p;
}
}  // namespace

// Refers to kSecrets, which is filled during start-up. Static initialisers in other source files
// must not read it, as it may still be unbuilt then.
const std::vector<std::string>& SessionStateManager::SECRET_FIELDS = kSecrets;

SessionStateManager::SessionStateManager(const CryptoManager& crypto_manager)
    : SessionStateManager(crypto_manager, home_dir()) {}

SessionStateManager::SessionStateManager(const CryptoManager& crypto_manager, const fs::path& home)
    : crypto_manager_(crypto_manager), session_path_(home / FILE_NAME) {}

void SessionStateManager::save_sessions(
    const std::vector<ConnectionDetails>& active_sessions_details) {
    // The full text is built before the disk is touched, so one secret that fails to encrypt
    // abandons the save and leaves the old file in place.
    try {
        json list = json::array();
        for (const auto& record : active_sessions_details) {
            // The caller's records stay in use with plain secrets, so the envelopes go into a
            // copy.
            json copy = record;
            if (copy.is_object())
                for (const auto& key : kSecrets) {
                    auto it = copy.find(key);
                    // Empty strings are encrypted too; null and other types are written unchanged.
                    if (it != copy.end() && it->is_string())
                        *it = crypto_manager_.encrypt(it->get<std::string>());
                }
            list.push_back(std::move(copy));
        }
        const std::string text = json_text::dump(list);
        // A file that cannot be read is kept under another name, not overwritten.
        Parsed current = parse_file(session_path_);
        // Setting aside is needed only when the file exists but gave no array. Throwing here skips
        // the write, so the old content stays where it is.
        if (!current.array && !current.missing &&
            quarantine_unreadable(session_path_, current.error).empty())
            throw std::runtime_error("the unreadable file could not be set aside");
        std::string error;
        if (!write_file_atomic(session_path_, text, &error)) throw std::runtime_error(error);
    } catch (const std::exception& e) {
        std::cout << "Error saving session state: " << e.what() << std::endl;
    }
}

std::vector<ConnectionDetails> SessionStateManager::load_sessions() {
    std::vector<ConnectionDetails> records;
    Parsed parsed = parse_file(session_path_);
    if (!parsed.array) return records;
    for (auto& element : *parsed.array) {
        if (!element.is_object()) continue;
        for (const auto& key : kSecrets) {
            auto it = element.find(key);
            if (it == element.end() || !it->is_string()) continue;
            // Each secret is tried on its own, so one bad value costs neither the record nor its
            // other secret. For a plain-text value, decrypt prints its failure line before
            // throwing.
            try {
                std::string plain = crypto_manager_.decrypt(it->get<std::string>());
                // Kept as stored when it is no envelope (an earlier plain-text file).
                if (json_text::valid_utf8(plain)) *it = std::move(plain);
            } catch (const DecryptionError&) {
            }
        }
        records.push_back(std::move(element));
    }
    return records;
}

void SessionStateManager::clear_sessions() {
    std::error_code ec;
    // The error_code form reports failures through ec instead of throwing, and a file that is
    // already gone is no error.
    fs::remove(session_path_, ec);
}
