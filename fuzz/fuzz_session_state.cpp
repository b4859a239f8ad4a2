// Any session-state file loads without a crash into records that are objects;
// saving them and loading again gives the same records.
#include "fuzz_support.h"
#include "storage/session_state_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SessionStateManager state(fuzz::crypto(), fuzz::home());
    fuzz::put(state.session_path(),
              fuzz::plain_file_bytes(data, size, SessionStateManager::SECRET_FIELDS));
    const std::vector<ConnectionDetails> first = state.load_sessions();
    for (const auto& r : first)
        if (!r.is_object()) fuzz::fail("record is not an object");
    state.save_sessions(first);
    if (state.load_sessions() != first) fuzz::fail("load after save");
    fuzz::clean_home();
    return 0;
}
