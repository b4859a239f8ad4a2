// Any settings file loads without a crash into an object that holds the four
// keys; saving it and loading again gives the same map.
#include <cstdlib>

#include "fuzz_support.h"
#include "storage/settings_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool home_set = setenv("HOME", fuzz::home().c_str(), 1) == 0;
    (void)home_set;
    SettingsManager m;
    fuzz::put(m.settings_path, fuzz::plain_file_bytes(data, size, {}));
    const Settings first = m.load_settings();
    if (!first.is_object()) fuzz::fail("settings are not an object");
    for (const char* key :
         {"download_dir", "recycle_bin_enabled", "idle_timeout_minutes", "auto_idle_enabled"})
        if (!first.contains(key)) fuzz::fail("a default is missing");
    (void)settings_download_dir(first);
    (void)settings_recycle_bin_enabled(first);
    (void)settings_idle_timeout_minutes(first);
    (void)settings_auto_idle_enabled(first);
    if (!m.save_settings(first)) fuzz::fail("save failed");
    if (m.load_settings() != first) fuzz::fail("load after save");
    fuzz::clean_home();
    return 0;
}
