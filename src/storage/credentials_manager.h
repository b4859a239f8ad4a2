#pragma once
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/connection_details.h"

class CryptoManager;
class EncryptedJsonFile;

// Group name -> that group's saved entries, groups in insertion order (the
// order of the file). A group may hold no entries.
using SavedConnections = nlohmann::ordered_map<std::string, std::vector<ConnectionDetails>>;

// The saved connections in ~/.terminal_creds.enc: an encrypted JSON file whose
// object holds one member per group; inside it pass, key_passphrase, host and
// user are each sealed once more when they are non-empty texts. Nothing is
// kept between calls: every read goes to the file. UI thread only.
class CredentialsManager {
  public:
    static constexpr const char* FILE_NAME = ".terminal_creds.enc";
    // The fields sealed one by one inside the file.
    static const std::vector<std::string>& SEALED_FIELDS;

    // Shows an error box; the UI sets it. Unset, the text goes to standard output.
    using ErrorBox = std::function<void(const std::string& title, const std::string& text)>;

    // Reads nothing. home defaults to home_dir().
    explicit CredentialsManager(const CryptoManager& crypto_manager);
    CredentialsManager(const CryptoManager& crypto_manager, const std::filesystem::path& home);

    void set_error_box(ErrorBox box) { error_box_ = std::move(box); }

    // Replaces the file; on failure shows "Could not save encrypted credentials:
    // {error}" in an "Error" box. The argument is not changed.
    void save_credentials(const SavedConnections& credentials);
    // The deciphered store. A missing, empty or unreadable file gives the one
    // empty group "Default"; an unreadable one is also reported on standard
    // output (and set aside before the next save replaces it).
    SavedConnections load_credentials();

    const std::filesystem::path& data_path() const { return data_path_; }

    // The empty store: the one empty group "Default".
    static SavedConnections empty_store();

  private:
    // The store file; legacy, when given, is set when it holds the older form.
    EncryptedJsonFile file(bool* legacy) const;

    const CryptoManager& crypto_manager_;
    std::filesystem::path data_path_;
    ErrorBox error_box_;
};
