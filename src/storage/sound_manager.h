#pragma once
#include <cstdint>
#include <filesystem>
#include <thread>

struct Mix_Chunk;

// The reconnect alert: reconnect_sound.mp3 played through SDL2_mixer. Every
// play starts another playback on top of those running; stop ends them all.
// Without audio or without the file the alert is silently off for the run.
// The audio device is open only while a playback runs: an open SDL device
// keeps its mixing thread awake and the sound server's stream up, so the
// sound card never suspends.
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
    // Playbacks running now (none while the device is closed).
    int playbacks() const;

    std::filesystem::path sound_file;
    bool is_initialized = false;
    Mix_Chunk* reconnect_sound = nullptr;

  private:
    bool open_device();
    void close_device();
    void finish_closing();
    void close_if_idle();
    static void playback_finished(int channel);

    bool subsystem_up_ = false;
    bool audio_open_ = false;
    // What the first open obtained: the chunk is converted to it, so every
    // later open asks for exactly this and lets SDL convert for the hardware.
    int frequency_ = 0;
    std::uint16_t format_ = 0;
    int channels_ = 0;
    // A close waits for SDL to drain the device (two buffers, some 50 ms), so
    // it runs here; joined before the mixer is used again.
    std::thread closing_;
};
