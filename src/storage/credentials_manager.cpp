/*
 * Turns the in-memory groups of connections into an encrypted JSON file and back. On the way out
 * selected fields are encrypted one by one and the whole object is then handed to the file class;
 * on the way in a reader callback given to that class undoes the inner layer. The same field list
 * and the same test drive both directions, so what was sealed is what gets opened. A load can
 * itself trigger a save, when the file holds a bare list instead of groups.
 */
#include "storage/credentials_manager.h"

#include <iostream>
#include <stdexcept>

#include "common/paths.h"
#include "storage/crypto_manager.h"
#include "storage/encrypted_json_file.h"
#include "storage/json_text.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
// Adding or removing a name here changes the file format: a field already stored as plain text
// would fail to decrypt, and a sealed one would come back as its envelope.
const std::vector<std::string> kSealed{"pass", "key_passphrase", "host", "user"};

// Only non-empty texts are sealed, so only those are opened again; a value of
// another type is stored, and read back, as it is.
bool sealed_value(const json& entry, const std::string& field) {
    auto it = entry.find(field);
    return it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}
}  // namespace

const std::vector<std::string>& CredentialsManager::SEALED_FIELDS = kSealed;

CredentialsManager::CredentialsManager(const CryptoManager& crypto_manager)
    : CredentialsManager(crypto_manager, home_dir()) {}

// Only a reference to the crypto manager is kept, so it must outlive this object.
CredentialsManager::CredentialsManager(const CryptoManager& crypto_manager, const fs::path& home)
    : crypto_manager_(crypto_manager), data_path_(home / FILE_NAME) {}

SavedConnections CredentialsManager::empty_store() {
    SavedConnections s;
    // Indexing creates the group with an empty list.
    s["Default"];
    return s;
}

void CredentialsManager::save_credentials(const SavedConnections& credentials) {
    std::string error;
    // Encryption throws when the key has an unusable length; catching it here sends it to the same
    // report as a failed save.
    try {
        json groups = json::object();
        for (const auto& [name, entries] : credentials) {
            json list = json::array();
            for (const auto& entry : entries) {
                // Sealing works on a copy, so the caller's entries keep their plain values.
                json copy = entry;
                if (copy.is_object())
                    for (const auto& field : kSealed)
                        if (sealed_value(copy, field))
                            copy[field] = crypto_manager_.encrypt(copy[field].get<std::string>());
                list.push_back(std::move(copy));
            }
            groups[name] = std::move(list);
        }
        // Saving has no use for the legacy flag, hence nullptr. Success leaves here; both kinds of
        // failure meet at the report below.
        if (file(nullptr).save(groups, &error)) return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    const std::string text = "Could not save encrypted credentials: " + error;
    if (error_box_)
        error_box_("Error", text);
    else
        std::cout << text << std::endl;
}

SavedConnections CredentialsManager::load_credentials() {
    bool legacy = false;
    // The reader callback sets legacy during load, so the flag means something only after this
    // line.
    EncryptedJsonFile::Loaded loaded = file(&legacy).load();
    if (loaded.state == EncryptedJsonFile::State::Missing) return empty_store();
    if (loaded.state == EncryptedJsonFile::State::Unreadable) {
        std::cout << "Could not load credentials, file might be corrupt: " << loaded.error
                  << std::endl;
        return empty_store();
    }
    // Filled completely before anything else happens: a legacy rewrite below must store all
    // entries, placeholders too, as these are removed only from the returned copy.
    SavedConnections result;
    for (auto& [name, entries] : loaded.value.items()) {
        // Creates the group even when its list is empty, so empty groups survive a load.
        auto& list = result[name];
        list.reserve(entries.size());
        for (auto& entry : entries) list.push_back(std::move(entry));
    }
    // The older form is rewritten at once in the grouped form.
    if (legacy) save_credentials(result);

    // Placeholders are not connections; their groups stay, maybe empty.
    for (auto& [name, entries] : result)
        std::erase_if(entries,
                      [](const ConnectionDetails& e) { return e.contains("placeholder"); });

    // Reached with no groups when the stored object had no members; callers then still get
    // "Default".
    if (result.empty()) return empty_store();
    return result;
}

EncryptedJsonFile CredentialsManager::file(bool* legacy) const {
    const CryptoManager& crypto = crypto_manager_;
    // Opens every inner envelope: one damaged field makes the whole file
    // unreadable, so it is set aside rather than overwritten by the next save.
    auto reader = [&crypto, legacy](json& value) {
        // The older form is a bare list: [a, b] becomes {"Ungrouped": [a, b]}, so that the checks
        // below deal with one shape only.
        if (value.is_array()) {
            if (legacy) *legacy = true;
            value = json::object({{"Ungrouped", std::move(value)}});
        }
        for (auto& [name, entries] : value.items()) {
            if (!entries.is_array())
                throw std::runtime_error("group \"" + name + "\" does not hold a list");
            for (auto& entry : entries) {
                if (!entry.is_object())
                    throw std::runtime_error("an entry of group \"" + name + "\" is not an object");
                for (const auto& field : kSealed) {
                    // Mirrors the test made when saving: an empty text or a number was never
                    // encrypted and would fail as an envelope.
                    if (!sealed_value(entry, field)) continue;
                    std::string plain = crypto.decrypt(entry[field].get<std::string>());
                    // Decrypted bytes can be anything, while JSON strings must be UTF-8; by
                    // default the JSON library throws on others when it writes them out.
                    if (!json_text::valid_utf8(plain))
                        throw std::runtime_error("a sealed field is not UTF-8 text");
                    entry[field] = std::move(plain);
                }
            }
        }
    };
    return EncryptedJsonFile(crypto_manager_, data_path_, EncryptedJsonFile::OBJECT_OR_ARRAY,
                             reader);
}
