#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/post_to_ui.h"
#include "support/event_loop.h"

namespace {

using testsupport::wait_until;

// Runs a nested event loop, the way a modal box does, until pred holds (or
// a time-out passes, which the caller's strict checks then catch).
void run_nested_loop_until(const std::function<bool()>& pred) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred()) loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
}

// The numbers of one poster's calls ("u3", "w17"), in the order they ran.
std::vector<int> order_of(const std::vector<std::string>& seen, char poster) {
    std::vector<int> out;
    for (const std::string& s : seen)
        if (s[0] == poster) out.push_back(std::stoi(s.substr(1)));
    return out;
}

std::vector<int> zero_to(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

// The UI thread posts u0..u3 before the drain; u0 (and, in the second case,
// u1 from inside u0's box) opens a "box". u0 starts a worker that posts
// w0..w199 and posts u4..u6 itself while its box is open. Each poster's
// calls run in its order, and u1..u3, queued before the box opened, run
// before any call posted after it.
TEST(PostToUi, NestedLoopsKeepEachPostersOrder) {
    struct Case {
        const char* name;
        int boxes;  // u0..u(boxes-1) each open a box
    };
    for (const Case& c : {Case{"one box", 1}, Case{"a box opened from a box", 2}}) {
        SCOPED_TRACE(c.name);
        constexpr int worker_calls = 200;
        std::vector<std::string> seen;
        std::thread worker;
        const auto all_ran = [&] { return seen.size() == 7u + worker_calls; };
        for (int i = 0; i < 4; ++i)
            post_to_ui([&, i] {
                seen.push_back("u" + std::to_string(i));
                if (i >= c.boxes) return;
                if (i == 0) {
                    worker = std::thread([&seen] {
                        for (int k = 0; k < worker_calls; ++k)
                            post_to_ui([&seen, k] { seen.push_back("w" + std::to_string(k)); });
                    });
                    for (int k = 4; k < 7; ++k)
                        post_to_ui([&seen, k] { seen.push_back("u" + std::to_string(k)); });
                }
                run_nested_loop_until(all_ran);
            });
        const bool ran = wait_until(all_ran);
        worker.join();
        ASSERT_TRUE(ran);
        EXPECT_EQ(order_of(seen, 'u'), zero_to(7));
        EXPECT_EQ(order_of(seen, 'w'), zero_to(worker_calls));
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
                  (std::vector<std::string>{"u0", "u1", "u2", "u3"}));
    }
}

// Eight workers and the UI thread post at once: every call runs, each
// thread's in the order it posted them.
TEST(PostToUi, ManyThreadsKeepTheirOwnOrder) {
    constexpr int threads = 8;
    constexpr int calls = 20000;
    std::vector<std::vector<int>> ran(threads + 1);
    long total = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int k = 0; k < calls; ++k)
                post_to_ui([&, t, k] {
                    ran[t].push_back(k);
                    ++total;
                });
        });
    for (int k = 0; k < calls; ++k)
        post_to_ui([&, k] {
            ran[threads].push_back(k);
            ++total;
        });
    const bool all = wait_until([&] { return total == long{threads + 1} * calls; });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(all);
    for (int t = 0; t <= threads; ++t) EXPECT_EQ(ran[t], zero_to(calls)) << "poster " << t;
}

// Workers that are never joined keep posting while the process exits and
// its static objects are destroyed: the exit stays clean (status 0, and
// under ThreadSanitizer no report, which would change the status).
TEST(PostToUiDeathTest, PostsRacingExitAreHarmless) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (int t = 0; t < 4; ++t)
                std::thread([] {
                    for (;;) post_to_ui([] {});
                }).detach();
            // Let them fill the queue, then exit with it full.
            (void)wait_until([] { return false; }, std::chrono::milliseconds(50));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
