#pragma once
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

class CryptoManager;

// A store file that holds one envelope (and nothing else) over a JSON document
// dumped with four-space indents and \u escapes. The stores of saved
// connections, the error log and the recycle-bin metadata use it.
class EncryptedJsonFile {
  public:
    // Which top-level JSON values the store accepts; anything else is unreadable.
    enum Accept : unsigned { OBJECT = 1, ARRAY = 2, OBJECT_OR_ARRAY = 3 };

    enum class State {
        Missing,     // no file, or an empty one: the store's empty value
        Value,       // value holds the document
        Unreadable,  // exists but cannot be used; error says why (never a secret)
    };
    struct Loaded {
        State state = State::Missing;
        nlohmann::ordered_json value;
        std::string error;
    };

    // Turns a parsed document into the store's deciphered value in place, or
    // throws (std::exception) when the document is unusable: such a file is
    // unreadable too, and is set aside before a save like any other.
    using Reader = std::function<void(nlohmann::ordered_json& value)>;

    EncryptedJsonFile(const CryptoManager& crypto, std::filesystem::path path,
                      Accept accept = OBJECT_OR_ARRAY, Reader reader = {});

    // Reads, decrypts, checks UTF-8, parses, checks the top-level type and runs
    // the reader.
    // Never throws for anything in the file; says nothing on standard output
    // except the decryption line of CryptoManager.
    Loaded load() const;

    // Writes value atomically, replacing the file. An existing file that cannot
    // be read is first set aside (quarantine_unreadable) so the user's data is
    // never overwritten; when that fails nothing is written. Invalid UTF-8 in
    // strings becomes U+FFFD rather than failing the whole save. Returns false
    // and fills error on failure (unusable key, write or rename failure).
    bool save(const nlohmann::ordered_json& value, std::string* error = nullptr) const;

    const std::filesystem::path& path() const { return path_; }

  private:
    const CryptoManager& crypto_;
    std::filesystem::path path_;
    Accept accept_;
    Reader reader_;
};
