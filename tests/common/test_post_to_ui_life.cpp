// The queue across an application's life, in a binary of its own: this one
// makes and ends its applications itself.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/post_to_ui.h"
#include "support/event_loop.h"

namespace {

using testsupport::wait_until;

// Calls posted before any application run once one starts; workers flood the
// queue while the application ends; calls left then, or posted after, never
// run, not even under a later application, which runs its own.
TEST(PostToUiLife, BeforeDuringAndAfterAnApplication) {
    int argc = 1;
    char name[] = "test_post_to_ui_life";
    char* argv[] = {name, nullptr};
    std::vector<int> ran;
    post_to_ui([&] { ran.push_back(1); });
    std::thread([&] { post_to_ui([&] { ran.push_back(2); }); }).join();

    auto app = std::make_unique<QCoreApplication>(argc, argv);
    ASSERT_TRUE(wait_until([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    std::atomic<bool> stop{false};
    std::atomic<long> late_runs{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            while (!stop) post_to_ui([&] { ++late_runs; });
        });
    (void)wait_until([] { return false; }, std::chrono::milliseconds(20));
    app.reset();
    const long runs_at_end = late_runs;
    stop = true;
    for (auto& p : posters) p.join();
    post_to_ui([&] { ran.push_back(3); });

    app = std::make_unique<QCoreApplication>(argc, argv);
    post_to_ui([&] { ran.push_back(4); });
    ASSERT_TRUE(wait_until([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(late_runs, runs_at_end);
}

}  // namespace
