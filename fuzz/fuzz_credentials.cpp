// Any saved-connections file loads without a crash into a store with at least
// one group; saving what was loaded and loading again gives the same store.
#include "fuzz_support.h"
#include "storage/credentials_manager.h"

namespace {
nlohmann::ordered_json as_json(const SavedConnections& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, entries] : s) out[name] = nlohmann::ordered_json(entries);
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CredentialsManager creds(fuzz::crypto(), fuzz::home());
    creds.set_error_box([](const std::string&, const std::string&) { fuzz::fail("save failed"); });
    fuzz::put(creds.data_path(),
              fuzz::encrypted_file_bytes(data, size, CredentialsManager::SEALED_FIELDS));
    const SavedConnections first = creds.load_credentials();
    if (first.empty()) fuzz::fail("no group");
    for (const auto& [name, entries] : first)
        for (const auto& e : entries)
            if (e.is_object() && e.contains("placeholder")) fuzz::fail("placeholder kept");
    creds.save_credentials(first);
    if (as_json(creds.load_credentials()) != as_json(first)) fuzz::fail("load after save");
    fuzz::clean_home();
    return 0;
}
