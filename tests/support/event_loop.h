#pragma once
// Running the Qt event loop from a test while it waits for something.
#include <chrono>
#include <functional>

namespace testsupport {

// Processes events (deferred deletes included) until pred holds or the
// timeout passes; returns pred().
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Processes events for a while.
void pump_for(std::chrono::milliseconds span);

}  // namespace testsupport
