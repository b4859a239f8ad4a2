/*
 * Checks that an output queue runs its operations in order on a worker pool, never makes the
 * writer wait, and after shutdown runs nothing but closes. Operations record themselves in a Sink,
 * while a Blocker holds one on its worker so that the queue can be examined at a known point. Both
 * are held by shared pointers, because an operation can outlive the queue it was given to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/output_queue.h"
#include "support/event_loop.h"

namespace {

using testsupport::wait_until;

// What a channel would receive, written from the queue's worker.
struct Sink {
    std::mutex m;
    std::vector<std::string> got;
    void add(std::string s) {
        std::lock_guard lock(m);
        got.push_back(std::move(s));
    }
    std::vector<std::string> snapshot() {
        // Copies under the lock, so the test can read the result while workers may still be
        // adding.
        std::lock_guard lock(m);
        return got;
    }
    std::size_t size() {
        std::lock_guard lock(m);
        return got.size();
    }
};

// Blocks the operation that waits on it until the test releases it, as a
// connection lock held by a transfer or a frozen server would.
class Blocker {
  public:
    void hold() {
        std::unique_lock lock(m_);
        entered_ = true;
        cv_.notify_all();
        // The flag makes the order irrelevant: if release() came first, hold() returns at once.
        cv_.wait(lock, [this] { return released_; });
    }
    bool entered() {
        std::lock_guard lock(m_);
        return entered_;
    }
    void release() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

TEST(OutputQueue, KeepsTheOrderOfTenThousandWrites) {
    // With four workers the writes could overtake each other, so the order must come from the
    // queue and not from a single thread.
    WorkerPool pool(4);
    auto sink = std::make_shared<Sink>();
    OutputQueue q(pool);
    constexpr int kWrites = 10000;
    for (int i = 0; i < kWrites; ++i) q.write([sink, i] { sink->add(std::to_string(i)); });
    q.close([sink] { sink->add("close"); });
    ASSERT_TRUE(wait_until([&] { return sink->size() == kWrites + 1; }, std::chrono::seconds(20)));
    const auto got = sink->snapshot();
    for (int i = 0; i < kWrites; ++i) ASSERT_EQ(got[i], std::to_string(i)) << i;
    EXPECT_EQ(got.back(), "close");
    // The last operation fills the sink while it is still running, so the count may reach zero a
    // moment later.
    EXPECT_TRUE(wait_until([&] { return q.pending() == 0; }));
}

TEST(OutputQueue, QueuesWhileADrainIsBlocked) {
    WorkerPool pool(2);
    auto sink = std::make_shared<Sink>();
    auto blocker = std::make_shared<Blocker>();
    OutputQueue q(pool);
    q.write([blocker] { blocker->hold(); });
    // Only once the operation is known to be running are the counts below certain.
    ASSERT_TRUE(wait_until([&] { return blocker->entered(); }));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) q.write([sink, i] { sink->add(std::to_string(i)); });
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(50));
    // The blocked write counts until it returns: 1 running and 1000 waiting.
    EXPECT_EQ(q.pending(), 1001u);
    EXPECT_EQ(sink->size(), 0u);
    blocker->release();
    ASSERT_TRUE(wait_until([&] { return sink->size() == 1000; }));
    EXPECT_EQ(sink->snapshot().front(), "0");
    EXPECT_EQ(sink->snapshot().back(), "999");
}

TEST(OutputQueue, QueuesOfTwoSessionsDoNotWaitOnEachOther) {
    // One worker is lost to the blocked queue; the second must be free to serve the other.
    WorkerPool pool(2);
    auto blocker = std::make_shared<Blocker>();
    auto sink = std::make_shared<Sink>();
    OutputQueue frozen(pool), live(pool);
    frozen.write([blocker] { blocker->hold(); });
    ASSERT_TRUE(wait_until([&] { return blocker->entered(); }));
    live.write([sink] { sink->add("live"); });
    EXPECT_TRUE(wait_until([&] { return sink->size() == 1; }));
    blocker->release();
}

TEST(OutputQueue, AfterShutdownOnlyClosesRun) {
    WorkerPool pool(2);
    auto sink = std::make_shared<Sink>();
    auto blocker = std::make_shared<Blocker>();
    {
        OutputQueue q(pool);
        q.write([blocker] { blocker->hold(); });
        ASSERT_TRUE(wait_until([&] { return blocker->entered(); }));
        // Queued before the shutdown but not yet started, so it is dropped like the later writes,
        // while the close behind it still runs.
        q.write([sink] { sink->add("write before close"); });
        q.close([sink] { sink->add("close"); });
        q.write([sink] { sink->add("write after close"); });
        q.shutdown();
        q.write([sink] { sink->add("write after shutdown"); });
        q.close([sink] { sink->add("close after shutdown"); });
    }
    // The session has gone; the running write ends, then only the closes run.
    blocker->release();
    ASSERT_TRUE(wait_until([&] { return sink->size() == 2; }));
    EXPECT_EQ(sink->snapshot(), (std::vector<std::string>{"close", "close after shutdown"}));
}

}  // namespace
