#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/event_loop.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Audio goes to SDL's disk driver: the mixed S16 stereo output lands in a file
// that the test measures. Each open of the device starts the file anew.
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
    // The driver holds the file exactly while the device is open.
    bool held() const {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code link_ec;
            if (fs::equivalent(fs::read_symlink(fd.path(), link_ec), out_, link_ec)) return true;
        }
        return false;
    }
    // Bytes the device writes during the next ms: none while it is closed.
    size_t growth_over(int ms) const {
        const size_t from = size();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return size() - from;
    }
    // Everything written since the device was last opened.
    std::vector<int16_t> samples() const {
        std::vector<int16_t> all(size() / 2);
        std::ifstream(out_, std::ios::binary)
            .read(reinterpret_cast<char*>(all.data()),
                  static_cast<std::streamsize>(all.size() * 2));
        return all;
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

// SDL's mixing thread, which runs exactly while the device is open.
int audio_threads() {
    return testsupport::threads_named("SDLAudio");
}
// Closed: no mixing thread, the output file let go. The close itself runs
// off the UI thread, and a joined thread lingers in /proc for a moment.
bool device_closed(const DiskAudio& audio,
                   std::chrono::milliseconds within = std::chrono::seconds(1)) {
    return testsupport::wait_until([&] { return audio_threads() == 0 && !audio.held(); }, within);
}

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

    // Silent before any playback: no device, no mixing thread.
    EXPECT_TRUE(device_closed(audio));
    EXPECT_EQ(audio.growth_over(300), 0u);
    EXPECT_EQ(sound.playbacks(), 0);
    sound.play_reconnect_sound();
    EXPECT_TRUE(testsupport::wait_until([] { return audio_threads() == 1; }));
    EXPECT_TRUE(audio.held());
    EXPECT_EQ(sound.playbacks(), 1);
    const double one = audio.rms_over(WINDOW_MS);
    EXPECT_GT(one, 0.05);
    sound.stop_sound();
    EXPECT_TRUE(device_closed(audio)) << "stop closes the device";
    EXPECT_EQ(audio.growth_over(300), 0u);
    EXPECT_EQ(sound.playbacks(), 0);

    // Two lost sessions: two playbacks on top of each other. Both start in the
    // same mixing pass, so they add up in phase.
    SDL_LockAudio();
    sound.play_reconnect_sound();
    sound.play_reconnect_sound();
    SDL_UnlockAudio();
    const double two = audio.rms_over(WINDOW_MS);
    EXPECT_GT(two, one * 1.6) << one << " vs " << two;
    sound.stop_sound();  // one stop ends both
    EXPECT_TRUE(device_closed(audio));
    EXPECT_EQ(audio.growth_over(500), 0u);

    // Reopened once more, a single playback sounds as the first did, in the
    // format the alert was decoded for (the disk driver grants the defaults).
    sound.play_reconnect_sound();
    int frequency = 0, channels = 0;
    Uint16 format = 0;
    ASSERT_TRUE(Mix_QuerySpec(&frequency, &format, &channels));
    EXPECT_EQ(frequency, MIX_DEFAULT_FREQUENCY);
    EXPECT_EQ(format, MIX_DEFAULT_FORMAT);
    EXPECT_EQ(channels, MIX_DEFAULT_CHANNELS);
    EXPECT_NEAR(audio.rms_over(WINDOW_MS), one, one * 0.05);
    sound.stop_sound();
    EXPECT_TRUE(device_closed(audio));
}

TEST(SoundManager, OncePlaysOnlyOnceAndManyPlaybacksAllStart) {
    testsupport::TempHome home;
    DiskAudio audio;
    SoundManager sound;
    ASSERT_TRUE(sound.is_initialized);
    sound.play_reconnect_sound(false);
    EXPECT_GT(audio.rms_over(300), 0.01);
    // Ended by itself, it closes the device.
    ASSERT_TRUE(device_closed(audio, std::chrono::seconds(5)))
        << "the device stayed open after a single playback";
    EXPECT_EQ(sound.playbacks(), 0);
    EXPECT_EQ(audio.growth_over(300), 0u);
    // What the device wrote: silence, the whole alert exactly once, silence.
    // The alert's own leading and trailing silence cannot be told apart.
    const auto* chunk_begin = reinterpret_cast<const int16_t*>(sound.reconnect_sound->abuf);
    const auto* chunk_end = chunk_begin + sound.reconnect_sound->alen / 2;
    auto zero = [](int16_t v) { return v == 0; };
    auto nonzero = [](int16_t v) { return v != 0; };
    const auto* sound_begin = std::find_if(chunk_begin, chunk_end, nonzero);
    const auto* sound_end =
        std::find_if(std::reverse_iterator(chunk_end), std::reverse_iterator(sound_begin), nonzero)
            .base();
    const auto length = sound_end - sound_begin;
    ASSERT_GT(length, 44100);  // over half a second of stereo samples
    const std::vector<int16_t> written = audio.samples();
    const auto first = std::find_if(written.begin(), written.end(), nonzero);
    ASSERT_GE(written.end() - first, length) << "the alert was cut short";
    EXPECT_TRUE(std::equal(sound_begin, sound_end, first)) << "not the alert as decoded";
    EXPECT_TRUE(std::all_of(first + length, written.end(), zero)) << "more than one playback";

    // More lost sessions than the mixer's default eight channels, on a
    // reopened device.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 12; ++i) sound.play_reconnect_sound();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(sound.playbacks(), 12);
    EXPECT_GT(audio.rms_over(300), 0.01);
    sound.stop_sound();
    EXPECT_TRUE(device_closed(audio));
    EXPECT_EQ(audio.growth_over(300), 0u);
}

TEST(SoundManager, ASinglePlaybackEndingLeavesTheOthersSounding) {
    testsupport::TempHome home;
    DiskAudio audio;
    SoundManager sound;
    ASSERT_TRUE(sound.is_initialized);
    sound.play_reconnect_sound();
    sound.play_reconnect_sound(false);
    ASSERT_TRUE(testsupport::wait_until([&] { return sound.playbacks() == 1; }));
    testsupport::pump_for(std::chrono::milliseconds(300));  // the end is handled
    EXPECT_EQ(audio_threads(), 1);
    EXPECT_GT(audio.rms_over(WINDOW_MS), 0.05) << "the repeating alert went quiet";
    sound.stop_sound();
    EXPECT_TRUE(device_closed(audio));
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
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
