#include "storage/sound_manager.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <iostream>

#include "common/availability.h"
#include "common/paths.h"

namespace {
// Enough channels for many lost sessions at once; mixing more only clips.
constexpr int MAX_CHANNELS = 256;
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
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 1024) != 0) {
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
    reconnect_sound = Mix_LoadWAV(sound_file.c_str());
    if (!reconnect_sound) {
        fail(Mix_GetError());
        return;
    }
    is_initialized = true;
}

SoundManager::~SoundManager() {
    if (reconnect_sound) Mix_FreeChunk(reconnect_sound);  // halts its playbacks first
    if (audio_open_) Mix_CloseAudio();
    if (subsystem_up_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void SoundManager::play_reconnect_sound(bool loop) {
    if (!is_initialized) return;
    // Each lost session gets its own playback, so never run out of channels.
    const int channels = Mix_AllocateChannels(-1);
    if (Mix_Playing(-1) >= channels && channels < MAX_CHANNELS)
        Mix_AllocateChannels(std::min(MAX_CHANNELS, channels * 2));
    if (Mix_PlayChannel(-1, reconnect_sound, loop ? -1 : 0) == -1)
        std::cout << "Error playing sound: " << Mix_GetError() << std::endl;
}

void SoundManager::stop_sound() {
    if (!is_initialized) return;
    Mix_HaltChannel(-1);
    if (Mix_Playing(-1) != 0)
        std::cout << "Error stopping sound: " << Mix_Playing(-1) << " playback(s) still running"
                  << std::endl;
}
