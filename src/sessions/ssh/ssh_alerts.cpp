// The alert sound of an SSH session's link.
#include "sessions/ssh/ssh_alerts.h"

#include "sessions/session_host.h"
#include "storage/sound_manager.h"

namespace ssh_alerts {

void play(const SessionServices& services) {
    if (services.sound) services.sound->play_reconnect_sound();
}

void stop(const SessionServices& services) {
    if (services.sound) services.sound->stop_sound();
}

}  // namespace ssh_alerts
