#include "common/availability.h"

// Every facility is linked into this build, so the flags only change when a
// runtime probe fails (the audio device, for one, is checked by SoundManager).
void detect_availability() {}
