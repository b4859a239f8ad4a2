// The reconnect alert's audio device, which is open only while a playback
// runs: what the UI thread waits for when the manager starts (one open to
// decode the sound), when the first alert opens the device, when stop closes
// it, when an alert follows a stop at once (it waits for the close), and how
// long after a single playback its device is gone.
// The audio driver is SDL's choice (SDL_AUDIODRIVER=dummy or disk without a
// sound server); run it on a desktop to see the sound server's figures.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "storage/sound_manager.h"

namespace {

int audio_threads() {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("SDLAudio", 0) == 0) ++n;
    }
    return n;
}

void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = 10;
    std::vector<double> make, open, close, reopen, once;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        SoundManager sound;
        make.push_back(seconds_since(t) * 1e3);
        if (!sound.is_initialized) return 1;  // the manager said why

        settle();  // the start's close, long done when a link drops
        t = Clock::now();
        sound.play_reconnect_sound();
        open.push_back(seconds_since(t) * 1e3);
        t = Clock::now();
        sound.stop_sound();
        close.push_back(seconds_since(t) * 1e3);
        t = Clock::now();
        sound.play_reconnect_sound();
        reopen.push_back(seconds_since(t) * 1e3);
        sound.stop_sound();

        settle();
        // From the start of a single playback to its device gone, minus the
        // playback itself.
        QElapsedTimer since_start;
        since_start.start();
        sound.play_reconnect_sound(false);
        while (sound.playbacks() > 0 || audio_threads() > 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (since_start.elapsed() > 5000) break;
        }
        once.push_back(since_start.nsecsElapsed() / 1e6);
    }
    std::printf("audio driver: %s, median of %d rounds\n",
                std::getenv("SDL_AUDIODRIVER") ? std::getenv("SDL_AUDIODRIVER") : "SDL's choice",
                rounds);
    std::printf("%-46s %8.2f ms\n", "manager start (open, decode)", median(make));
    std::printf("%-46s %8.2f ms\n", "first alert (device opens)", median(open));
    std::printf("%-46s %8.2f ms\n", "stop (device closes)", median(close));
    std::printf("%-46s %8.2f ms\n", "alert at once after a stop", median(reopen));
    std::printf("%-46s %8.2f ms\n", "single playback (0.7 s) to device gone", median(once));
    return 0;
}
