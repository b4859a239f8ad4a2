// Any error-log file loads without a crash into entries that are objects; the
// operations keep their promises on whatever was loaded, and what is saved
// loads back the same.
#include "common/timing.h"
#include "fuzz_support.h"
#include "storage/error_log_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool clock_set = (set_clock([] { return 1780000000.5; }), true);
    (void)clock_set;
    const auto path = fuzz::home() / ErrorLogManager::FILE_NAME;
    fuzz::put(path, fuzz::encrypted_file_bytes(data, size, {}));
    ErrorLogManager log(fuzz::crypto(), fuzz::home());
    for (const auto& e : log.get_logs())
        if (!e.is_object()) fuzz::fail("entry is not an object");
    const size_t before = log.get_logs().size();
    const std::string id = log.add_log("fuzz", "Connection lost unexpectedly.");
    if (log.get_logs().size() != before + 1 || log.get_logs().front()["id"] != id)
        fuzz::fail("new entry is not first");
    log.update_log(id, {{"reconnect_attempts", 3}});
    if (log.get_logs().front()["reconnect_attempts"] != 3) fuzz::fail("update missed the newest");
    {
        ErrorLogManager again(fuzz::crypto(), fuzz::home());
        if (again.get_logs() != log.get_logs()) fuzz::fail("load after save");
    }
    log.delete_logs({id});
    for (const auto& e : log.get_logs())
        if (e.contains("id") && e["id"] == id) fuzz::fail("deleted id still there");
    fuzz::clean_home();
    return 0;
}
