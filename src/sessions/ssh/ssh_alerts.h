#pragma once
// The shared alert sound, for the steps of an SSH session's link; nothing
// without a sound store.
struct SessionServices;

namespace ssh_alerts {
void play(const SessionServices& services);
void stop(const SessionServices& services);
}  // namespace ssh_alerts
