/*
 * Moves one JSON document between memory and an encrypted file. Loading runs a chain of stages,
 * and the first one that fails ends it with the Unreadable state and a reason. Saving encrypts
 * first, then uses load to judge the file already on disk, and replaces it only when nothing would
 * be lost. The CryptoManager is held by reference, so it must outlive the object.
 */
#include "storage/encrypted_json_file.h"

#include "storage/atomic_file.h"
#include "storage/crypto_manager.h"
#include "storage/json_text.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

EncryptedJsonFile::EncryptedJsonFile(const CryptoManager& crypto, fs::path path, Accept accept,
                                     Reader reader)
    : crypto_(crypto), path_(std::move(path)), accept_(accept), reader_(std::move(reader)) {}

EncryptedJsonFile::Loaded EncryptedJsonFile::load() const {
    Loaded r;
    // Works on the shared r and returns a copy of it. Clearing value matters after a failing
    // reader_, which may have changed the document halfway.
    auto unreadable = [&](std::string why) {
        r.state = State::Unreadable;
        r.value = nullptr;
        r.error = std::move(why);
        return r;
    };
    std::string why;
    auto content = read_file(path_, &why);
    if (!content) {
        // symlink_status does not follow links, so a link to a missing target counts as existing
        // and ends up Unreadable, not Missing.
        std::error_code ec;
        // A file that vanished, or never was, is the empty store.
        if (fs::symlink_status(path_, ec).type() == fs::file_type::not_found) return r;
        return unreadable(why);
    }
    if (content->empty()) return r;
    std::string plain;
    try {
        plain = crypto_.decrypt(*content);
    } catch (const DecryptionError& e) {
        return unreadable(e.what());
    }
    if (!json_text::valid_utf8(plain)) return unreadable("content is not UTF-8 text");
    try {
        r.value = json_text::parse(plain);
    } catch (const std::exception& e) {
        return unreadable(e.what());
    }
    // Accept values are bits: with ARRAY (2) an object tests 2 & 1 = 0 and is refused, while
    // OBJECT_OR_ARRAY (3) passes both. Strings, numbers and null match neither bit.
    const bool ok =
        (r.value.is_object() && (accept_ & OBJECT)) || (r.value.is_array() && (accept_ & ARRAY));
    if (!ok)
        return unreadable(std::string("top-level JSON value is ") + r.value.type_name() + ", not " +
                          (accept_ == OBJECT  ? "an object"
                           : accept_ == ARRAY ? "an array"
                                              : "an object or an array"));
    if (reader_) {
        try {
            reader_(r.value);
        } catch (const std::exception& e) {
            return unreadable(e.what());
        }
    }
    r.state = State::Value;
    return r;
}

bool EncryptedJsonFile::save(const json& value, std::string* error) const {
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        return false;
    };
    std::string envelope;
    // Encryption comes before the disk is touched. With an unusable key load() would also fail,
    // and a good file would be set aside for nothing.
    try {
        envelope = crypto_.encrypt(json_text::dump(value));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Whatever the user had stays, under another name, if we cannot read it.
    Loaded current = load();
    // load() runs reader_ too, so a document that only the reader refuses is also kept. An empty
    // result means the setting aside failed.
    if (current.state == State::Unreadable && quarantine_unreadable(path_, current.error).empty())
        return fail("the unreadable file " + path_.string() + " could not be set aside");
    return write_file_atomic(path_, envelope, error);
}
