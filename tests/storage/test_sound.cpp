#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/availability.h"
#include "common/paths.h"
#include "storage/sound_manager.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Audio goes to SDL's disk driver: the mixed S16 stereo output lands in a file
// that the test measures.
class DiskAudio {
  public:
    DiskAudio() : out_(dir_.path() / "out.raw") {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", out_.c_str(), 1);
    }
    ~DiskAudio() {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("SDL_DISKAUDIOFILE");
    }
    size_t size() const {
        std::error_code ec;
        auto n = fs::file_size(out_, ec);
        return ec ? 0 : static_cast<size_t>(n) & ~size_t(3);
    }
    // RMS (full scale 1.0) of what the mixer writes during the next ms.
    double rms_over(int ms) const {
        const size_t from = size();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        const size_t to = size();
        EXPECT_GT(to, from) << "the audio device produced no output";
        std::ifstream in(out_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::vector<int16_t> samples((to - from) / 2);
        in.read(reinterpret_cast<char*>(samples.data()),
                static_cast<std::streamsize>(samples.size() * 2));
        double sum = 0;
        for (int16_t s : samples) sum += (s / 32768.0) * (s / 32768.0);
        return samples.empty() ? 0 : std::sqrt(sum / samples.size());
    }

  private:
    testsupport::TempDir dir_{"tovarin-audio"};
    fs::path out_;
};

// One full loop of the alert is 0.7 s; two of them make the RMS independent
// of where in the loop the window starts.
constexpr int WINDOW_MS = 1400;

TEST(SoundManager, PlaybacksReallySoundOverlapAndStopTogether) {
    testsupport::TempHome home;
    DiskAudio audio;
    testing::internal::CaptureStdout();
    SoundManager sound;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    ASSERT_TRUE(sound.is_initialized) << sound.sound_file;
    EXPECT_EQ(sound.sound_file, resource_path("reconnect_sound.mp3"));
    // The audio library leaves the signals alone: SIGTERM still ends the program.
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
    }

    EXPECT_LT(audio.rms_over(300), 1e-6) << "silent before any playback";
    sound.play_reconnect_sound();
    const double one = audio.rms_over(WINDOW_MS);
    EXPECT_GT(one, 0.05);
    sound.stop_sound();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_LT(audio.rms_over(300), 1e-6);

    // Two lost sessions: two playbacks on top of each other. Both start in the
    // same mixing pass, so they add up in phase.
    SDL_LockAudio();
    sound.play_reconnect_sound();
    sound.play_reconnect_sound();
    SDL_UnlockAudio();
    const double two = audio.rms_over(WINDOW_MS);
    EXPECT_GT(two, one * 1.6) << one << " vs " << two;
    sound.stop_sound();  // one stop ends both
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_LT(audio.rms_over(500), 1e-6);
}

TEST(SoundManager, OncePlaysOnlyOnceAndManyPlaybacksAllStart) {
    testsupport::TempHome home;
    DiskAudio audio;
    SoundManager sound;
    ASSERT_TRUE(sound.is_initialized);
    sound.play_reconnect_sound(false);
    EXPECT_GT(audio.rms_over(300), 0.01);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_LT(audio.rms_over(400), 1e-6) << "a single playback has ended";

    // More lost sessions than the mixer's default eight channels.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 12; ++i) sound.play_reconnect_sound();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_GT(audio.rms_over(300), 0.01);
    sound.stop_sound();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_LT(audio.rms_over(300), 1e-6);
}

struct AudioCase {
    const char* name;
    bool audio_available;
    const char* driver;
    enum { NoFile, Garbage, RealFile } file;
    const char* expected_prefix;  // "" = no output at all
};

class SoundManagerOff : public ::testing::TestWithParam<AudioCase> {};

TEST_P(SoundManagerOff, OneWarningAndPlayAndStopDoNothing) {
    const AudioCase& c = GetParam();
    testsupport::TempHome home;
    testsupport::TempDir resources("tovarin-res");
    if (c.file == AudioCase::Garbage)
        std::ofstream(resources.path() / "reconnect_sound.mp3") << "not a sound at all";
    if (c.file == AudioCase::RealFile)
        fs::copy_file(resource_path("reconnect_sound.mp3"),
                      resources.path() / "reconnect_sound.mp3");
    setenv("TOVARIN_RESOURCE_DIR", resources.path().c_str(), 1);
    setenv("SDL_AUDIODRIVER", c.driver, 1);
    AUDIO_AVAILABLE = c.audio_available;

    testing::internal::CaptureStdout();
    {
        SoundManager sound;
        EXPECT_FALSE(sound.is_initialized);
        EXPECT_EQ(sound.sound_file, resources.path() / "reconnect_sound.mp3");
        sound.play_reconnect_sound();
        sound.play_reconnect_sound(false);
        sound.stop_sound();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    AUDIO_AVAILABLE = true;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("TOVARIN_RESOURCE_DIR");

    std::string expected = c.expected_prefix;
    if (expected.empty()) {
        EXPECT_EQ(out, "");
    } else {
        if (expected.find("{path}") != std::string::npos)
            expected.replace(expected.find("{path}"), 6,
                             (resources.path() / "reconnect_sound.mp3").string());
        EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find("Sound alerts will be disabled.\n"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoundManagerOff,
    ::testing::Values(
        AudioCase{"no_audio_player", false, "dummy", AudioCase::RealFile, ""},
        AudioCase{"no_sound_file", true, "dummy", AudioCase::NoFile,
                  "Warning: Sound file '{path}' not found. Sound alerts will be disabled.\n"},
        AudioCase{"sound_file_not_audio", true, "dummy", AudioCase::Garbage,
                  "Warning: Could not initialize sound manager: "},
        AudioCase{"no_audio_output", true, "no-such-driver", AudioCase::RealFile,
                  "Warning: Could not initialize sound manager: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
