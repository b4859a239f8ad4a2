#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/connection_details.h"

class CryptoManager;

// The sessions connected at the last exit, in ~/.tovarin_sessions.json: a
// plain JSON array of records in sidebar order, with pass and key_passphrase
// stored as envelopes. UI thread only.
class SessionStateManager {
  public:
    static constexpr const char* FILE_NAME = ".tovarin_sessions.json";

    // home defaults to home_dir().
    explicit SessionStateManager(const CryptoManager& crypto_manager);
    SessionStateManager(const CryptoManager& crypto_manager, const std::filesystem::path& home);

    // Writes the records (secrets enveloped, the records themselves unchanged),
    // replacing the file. A failure writes "Error saving session state: {e}" to
    // standard output and nothing else. An existing file that cannot be read is
    // set aside first.
    void save_sessions(const std::vector<ConnectionDetails>& active_sessions_details);
    // The records of the file; empty for a missing, unreadable or malformed
    // file. Secret values that are not envelopes are taken as plain text (files
    // of earlier versions). Elements that are not objects are left out.
    std::vector<ConnectionDetails> load_sessions();
    // Deletes the file if it exists.
    void clear_sessions();

    const std::filesystem::path& session_path() const { return session_path_; }

    // The secret keys stored as envelopes.
    static const std::vector<std::string>& SECRET_FIELDS;

  private:
    const CryptoManager& crypto_manager_;
    std::filesystem::path session_path_;
};
