// The UI thread's queue under floods of posted calls: calls per second from
// the UI thread itself, and from worker threads while the UI thread drains.
// Prints figures; never fails.
//   bench_post_to_ui [calls per round, default 2000000]
#include <QCoreApplication>
#include <QEventLoop>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "common/post_to_ui.h"

namespace {

// Runs the event loop until done calls have run; returns calls per second.
double drain(long calls, int threads) {
    long done = 0;
    QEventLoop loop;
    const auto count = [&] {
        if (++done == calls) loop.quit();
    };
    const Clock::time_point t = Clock::now();
    std::vector<std::thread> posters;
    if (threads == 0) {
        for (long i = 0; i < calls; ++i) post_to_ui(count);
    } else {
        for (int k = 0; k < threads; ++k)
            posters.emplace_back([&, k] {
                for (long i = k; i < calls; i += threads) post_to_ui(count);
            });
    }
    loop.exec();
    for (auto& p : posters) p.join();
    return static_cast<double>(calls) / seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long calls = argc > 1 ? std::atol(argv[1]) : 2000000;
    std::printf("%-28s %14s\n", "posters", "calls/s");
    for (int threads : {0, 1, 4, 8}) {
        const double rate = drain(calls, threads);
        if (threads == 0)
            std::printf("%-28s %14.0f\n", "UI thread (post, then run)", rate);
        else
            std::printf("%-2d worker thread(s)%10s %14.0f\n", threads, "", rate);
    }
    return 0;
}
