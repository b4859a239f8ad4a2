// Any file content loads without a crash; a readable document saves and loads
// back unchanged; an unreadable one is set aside, never overwritten.
#include "fuzz_support.h"
#include "storage/atomic_file.h"
#include "storage/encrypted_json_file.h"
#include "storage/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::home() / "store.enc";
    const std::string bytes = fuzz::encrypted_file_bytes(data, size, {});
    fuzz::put(path, bytes);
    const EncryptedJsonFile file(fuzz::crypto(), path, EncryptedJsonFile::OBJECT_OR_ARRAY);
    const EncryptedJsonFile::Loaded first = file.load();
    // Stands in when the load gave no value, so saving is also tried after missing or unreadable
    // input. An array fits the OBJECT_OR_ARRAY shape the file was opened with.
    const nlohmann::ordered_json fresh = nlohmann::ordered_json::array({"fresh"});
    const auto& value = first.state == EncryptedJsonFile::State::Value ? first.value : fresh;
    if (!file.save(value)) fuzz::fail("save");
    const EncryptedJsonFile::Loaded second = file.load();
    if (second.state != EncryptedJsonFile::State::Value ||
        json_text::dump(second.value) != json_text::dump(value))
        fuzz::fail("load after save");
    if (first.state == EncryptedJsonFile::State::Unreadable) {
        bool kept = false;
        // The name is matched by prefix only, and one file with exactly the input's bytes is
        // enough. Looking after the save proves that saving did not cost the old content.
        for (auto& e : std::filesystem::directory_iterator(fuzz::home()))
            if (e.path().filename().string().rfind("store.enc.unreadable-", 0) == 0)
                kept = kept || read_file(e.path()) == bytes;
        if (!kept) fuzz::fail("unreadable file not set aside");
    }
    // A copy left behind could satisfy the check above for a later input with the same bytes.
    fuzz::clean_home();
    return 0;
}
