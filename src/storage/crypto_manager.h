#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// The one failure of decrypt: bad Base64 or padding, too short, wrong key,
// altered data or an unusable key all end here, so callers can tell it apart
// from every other failure.
class DecryptionError : public std::runtime_error {
  public:
    DecryptionError() : std::runtime_error("Decryption failed. Corrupted data or key.") {}
};

// Seals data with AES-GCM under the key in ~/.terminal_app.key and turns the
// result into an envelope: URL-safe padded Base64 of nonce (12) | ciphertext |
// tag (16), no associated data. After construction only the key is read, so
// encrypt and decrypt may run on several threads at once.
class CryptoManager {
  public:
    static constexpr const char* KEY_FILE_NAME = ".terminal_app.key";
    static constexpr size_t KEY_SIZE = 32;
    static constexpr size_t NONCE_SIZE = 12;
    static constexpr size_t TAG_SIZE = 16;

    // Loads the key file in home, or makes one (32 random bytes, mode 0600 from
    // the moment it exists). A key file that cannot be read or written throws
    // std::runtime_error. An existing key file is used as found, never replaced.
    explicit CryptoManager(const std::filesystem::path& home);
    CryptoManager();  // home_dir()

    // A new envelope of plaintext. Throws std::runtime_error only when the key
    // is unusable (not 16, 24 or 32 bytes) or the random source fails.
    std::string encrypt(std::string_view plaintext) const;
    // The plaintext of an envelope. On any failure writes "Decryption failed:
    // {error}" to standard output and throws DecryptionError.
    std::string decrypt(std::string_view envelope) const;

    const std::filesystem::path& key_path() const { return key_path_; }

  private:
    std::filesystem::path key_path_;
    std::string key_;
};

// True when this build can do AES-GCM and draw random bytes; main() sets
// CRYPTOGRAPHY_AVAILABLE from it before the main window exists.
bool probe_cryptography();

// URL- and filename-safe Base64 (RFC 4648 section 5), padded. The decoder is
// strict: only that alphabet, a multiple of four characters, padding only at
// the end and zero unused bits, so every text has at most one meaning.
std::string base64url_encode(std::string_view bytes);
bool base64url_decode(std::string_view text, std::string& out, std::string* error = nullptr);
