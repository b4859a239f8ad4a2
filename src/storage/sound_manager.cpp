#include "storage/sound_manager.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include "common/availability.h"
#include "common/paths.h"
#include "common/post_to_ui.h"

namespace {
// Enough channels for many lost sessions at once; mixing more only clips.
constexpr int MAX_CHANNELS = 256;
constexpr int BUFFER_FRAMES = 1024;
// The manager the finished playbacks report to; UI thread only.
SoundManager* live_manager = nullptr;
// One idle check queued at a time, however many playbacks end together.
std::atomic<bool> idle_check_queued{false};
}  // namespace

SoundManager::SoundManager() : sound_file(resource_path("reconnect_sound.mp3")) {
    if (!AUDIO_AVAILABLE) return;
    auto fail = [this](const char* error) {
        std::cout << "Warning: Could not initialize sound manager: " << error
                  << ". Sound alerts will be disabled." << std::endl;
        if (audio_open_) Mix_CloseAudio();
        if (subsystem_up_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
        audio_open_ = subsystem_up_ = false;
    };
    // SDL would otherwise take over SIGINT and SIGTERM for its own event queue,
    // which nobody reads here: the program could no longer be stopped.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        fail(SDL_GetError());
        return;
    }
    subsystem_up_ = true;
    Mix_Init(MIX_INIT_MP3);
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS,
                      BUFFER_FRAMES) != 0) {
        fail(Mix_GetError());
        return;
    }
    audio_open_ = true;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(sound_file, ec)) {
        std::cout << "Warning: Sound file '" << sound_file.string()
                  << "' not found. Sound alerts will be disabled." << std::endl;
        Mix_CloseAudio();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        audio_open_ = subsystem_up_ = false;
        return;
    }
    // Decoded once, into the format of this open.
    reconnect_sound = Mix_LoadWAV(sound_file.c_str());
    if (!reconnect_sound) {
        fail(Mix_GetError());
        return;
    }
    Mix_QuerySpec(&frequency_, &format_, &channels_);
    close_device();  // until the first playback
    is_initialized = true;
    live_manager = this;
}

SoundManager::~SoundManager() {
    if (live_manager == this) live_manager = nullptr;
    if (audio_open_) close_device();  // halts the playbacks before the chunk goes
    finish_closing();
    if (reconnect_sound) Mix_FreeChunk(reconnect_sound);
    if (subsystem_up_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SoundManager::open_device() {
    finish_closing();
    // No changes allowed: SDL converts for the hardware, so the chunk decoded
    // for the first open stays right even when the output device changed.
    if (Mix_OpenAudioDevice(frequency_, format_, channels_, BUFFER_FRAMES, nullptr, 0) != 0)
        return false;
    audio_open_ = true;
    Mix_ChannelFinished(&SoundManager::playback_finished);
    return true;
}

void SoundManager::close_device() {
    // Halting inside the close reports every playback; nothing to check then.
    Mix_ChannelFinished(nullptr);
    audio_open_ = false;
    // Nothing on the UI thread touches the mixer until finish_closing().
    closing_ = std::thread([] { Mix_CloseAudio(); });
}

void SoundManager::finish_closing() {
    if (closing_.joinable()) closing_.join();
}

void SoundManager::close_if_idle() {
    if (audio_open_ && Mix_Playing(-1) == 0) close_device();
}

void SoundManager::playback_finished(int) {
    // On the audio thread: closing the device here would wait for this very
    // thread, so the UI thread checks whether anything still plays.
    if (idle_check_queued.exchange(true)) return;
    post_to_ui([] {
        idle_check_queued = false;  // before the check: a later end queues another
        if (live_manager) live_manager->close_if_idle();
    });
}

void SoundManager::play_reconnect_sound(bool loop) {
    if (!is_initialized) return;
    if (!audio_open_ && !open_device()) {
        std::cout << "Error playing sound: " << Mix_GetError() << std::endl;
        return;
    }
    // Each lost session gets its own playback, so never run out of channels.
    const int channels = Mix_AllocateChannels(-1);
    if (Mix_Playing(-1) >= channels && channels < MAX_CHANNELS)
        Mix_AllocateChannels(std::min(MAX_CHANNELS, channels * 2));
    if (Mix_PlayChannel(-1, reconnect_sound, loop ? -1 : 0) == -1) {
        std::cout << "Error playing sound: " << Mix_GetError() << std::endl;
        close_if_idle();
    }
}

void SoundManager::stop_sound() {
    if (!is_initialized || !audio_open_) return;  // closed: nothing plays
    // The device closes right below: no idle check for these ends.
    Mix_ChannelFinished(nullptr);
    Mix_HaltChannel(-1);
    if (Mix_Playing(-1) != 0)
        std::cout << "Error stopping sound: " << Mix_Playing(-1) << " playback(s) still running"
                  << std::endl;
    close_device();
}

int SoundManager::playbacks() const {
    // The mixer's channels exist only while the device is open.
    return audio_open_ ? Mix_Playing(-1) : 0;
}
