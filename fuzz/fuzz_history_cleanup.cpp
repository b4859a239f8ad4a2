// Any history file survives the 24-hour rule without a crash; what is left are
// whole lines with a readable time after the cut-off, and a second run changes
// nothing.
#include "common/timing.h"
#include "fuzz_support.h"
#include "storage/atomic_file.h"
#include "storage/command_history_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const double now = 1780000000.0;
    static const bool clock_set = (set_clock([now] { return now; }), true);
    (void)clock_set;
    const auto path = fuzz::home() / "history.txt";
    fuzz::put(path, std::string_view(reinterpret_cast<const char*>(data), size));
    history::_cleanup_history_file(path);
    const std::string once = read_file(path).value_or("");
    if (!once.empty() && once.back() != '\n') fuzz::fail("last line without its end");
    size_t start = 0;
    while (start < once.size()) {
        size_t end = once.find('\n', start);
        const std::string line = once.substr(start, end - start);
        start = end + 1;
        const size_t close = line.find(']');
        double when = 0;
        if (close == std::string::npos || close < 1 ||
            !history::parse_local_time(line.substr(1, close - 1), &when))
            fuzz::fail("a kept line has no readable time");
        if (!(when > now - 86400.0)) fuzz::fail("a kept line is too old");
    }
    history::_cleanup_history_file(path);
    if (read_file(path).value_or("") != once) fuzz::fail("second clean-up changed the file");
    fuzz::clean_home();
    return 0;
}
