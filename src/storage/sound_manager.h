#pragma once
#include <filesystem>

struct Mix_Chunk;

// The reconnect alert: reconnect_sound.mp3 played through SDL2_mixer. Every
// play starts another playback on top of those running; stop ends them all.
// Without audio or without the file the alert is silently off for the run.
// UI thread only.
class SoundManager {
  public:
    SoundManager();
    ~SoundManager();
    SoundManager(const SoundManager&) = delete;
    SoundManager& operator=(const SoundManager&) = delete;

    // Repeated without end when loop is true, once otherwise.
    void play_reconnect_sound(bool loop = true);
    void stop_sound();

    std::filesystem::path sound_file;
    bool is_initialized = false;
    Mix_Chunk* reconnect_sound = nullptr;

  private:
    bool subsystem_up_ = false;
    bool audio_open_ = false;
};
