#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/worker_pool.h"
#include "support/event_loop.h"

namespace {

using testsupport::wait_until;

// A gate the test opens: jobs wait on it, so the test decides when each ends.
class Gate {
  public:
    // The gate never closes again, so a job that reaches it late passes straight through.
    void open() {
        {
            // Setting the flag under the mutex keeps a waiter from missing the wake-up between
            // testing open_ and going to sleep.
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        // The predicate covers both spurious wake-ups and a gate that was opened before this call.
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// An owner that records where it was destroyed.
struct Owner {
    // The counter is not owned and must outlive the Owner, which is why the tests declare it
    // first.
    explicit Owner(std::atomic<int>* destroyed_off_ui) : destroyed_off_ui_(destroyed_off_ui) {}
    ~Owner() {
        if (!on_ui_thread()) ++*destroyed_off_ui_;
    }
    std::vector<int> applied;
    std::atomic<int>* destroyed_off_ui_;
};

TEST(WorkerPool, ResultsArriveOnTheUiThreadInOrderOfCompletion) {
    WorkerPool pool(4);
    std::atomic<int> off_ui{0};
    auto owner = std::make_shared<Owner>(&off_ui);
    Gate gates[3];
    bool apply_on_ui = true;
    for (int i = 0; i < 3; ++i)
        run_guarded(
            std::weak_ptr<Owner>(owner),
            [&gates, i] {
                gates[i].wait();
                return i;
            },
            [&apply_on_ui](Owner& o, int r) {
                apply_on_ui = apply_on_ui && on_ui_thread();
                o.applied.push_back(r);
            },
            pool);
    // The last submitted finishes first, the first last.
    for (int i : {2, 1, 0}) {
        gates[i].open();
        // The size is read after opening, yet it is still the old one: results are applied on this
        // thread, and only while wait_until lets them run. That is also why applied and
        // apply_on_ui need no lock.
        const std::size_t want = owner->applied.size() + 1;
        ASSERT_TRUE(wait_until([&] { return owner->applied.size() == want; }));
    }
    EXPECT_EQ(owner->applied, (std::vector<int>{2, 1, 0}));
    EXPECT_TRUE(apply_on_ui);
}

TEST(WorkerPool, GoneOwnerGetsNoApplyAndIsDestroyedOnTheUiThread) {
    WorkerPool pool(4);
    std::atomic<int> off_ui{0};
    std::atomic<int> applies{0};
    std::atomic<int> works_done{0};
    constexpr int kJobs = 200;
    Gate gate;
    {
        std::vector<std::shared_ptr<Owner>> owners;
        // With four workers at most four jobs block on the gate at once; the others are still
        // queued when their owners go.
        for (int i = 0; i < kJobs; ++i) {
            owners.push_back(std::make_shared<Owner>(&off_ui));
            run_guarded(
                std::weak_ptr<Owner>(owners.back()),
                [&gate, &works_done] {
                    gate.wait();
                    ++works_done;
                },
                [&applies](Owner&) { ++applies; }, pool);
        }
        // Half the owners go while their work still runs.
        for (int i = 0; i < kJobs; i += 2) owners[i].reset();
        gate.open();
        // works_done rises inside the work, before the apply is posted. The second condition, that
        // nothing is running, shows that the workers have got past the posting too.
        ASSERT_TRUE(wait_until([&] { return works_done == kJobs && pool.running() == 0; }));
        // Every job has posted its apply; the queue is FIFO, so once this
        // marker runs, so have they.
        bool marker = false;
        post_to_ui([&marker] { marker = true; });
        ASSERT_TRUE(wait_until([&] { return marker; }));
        // The even indices 0 to 198 were reset, so 100 of the 200 owners remain to receive an
        // apply.
        EXPECT_EQ(applies, kJobs / 2);
    }
    // Checked after the block so that the surviving owners are destroyed and counted as well.
    EXPECT_EQ(off_ui, 0);
}

// A QObject owner (a window, a dialog) is guarded by QPointer: one deleted
// while its work runs gets nothing; progress posted by run_guarded_with
// arrives in order and only while the owner lives.
TEST(WorkerPool, QObjectOwnersAreGuardedAndProgressKeepsOrder) {
    WorkerPool pool(2);
    struct Window : QObject {
        std::vector<int> seen;
    };
    auto* kept = new Window;
    auto* gone = new Window;
    Gate gate;
    std::atomic<int> works_done{0};
    int gone_applies = 0;
    run_guarded(
        gone, [&] { gate.wait(); ++works_done; }, [&gone_applies](Window&) { ++gone_applies; },
        pool);
    run_guarded_with(
        QPointer<Window>(kept),
        [&](const auto& post) {
            gate.wait();
            for (int i = 0; i < 100; ++i) post([i](Window& w) { w.seen.push_back(i); });
            ++works_done;
        },
        pool);
    delete gone;
    gate.open();
    ASSERT_TRUE(wait_until([&] { return works_done == 2 && kept->seen.size() == 100; }));
    bool marker = false;
    post_to_ui([&marker] { marker = true; });
    ASSERT_TRUE(wait_until([&] { return marker; }));
    EXPECT_EQ(gone_applies, 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(kept->seen[i], i);
    delete kept;
}

TEST(WorkerPool, TheBoundHoldsUnderManySubmissions) {
    WorkerPool pool(4);
    ASSERT_EQ(pool.size(), 4u);
    constexpr int kJobs = 2000;
    std::atomic<int> done{0};
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    std::mutex m;
    std::set<std::thread::id> threads;
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 4; ++t)
        submitters.emplace_back([&] {
            for (int i = 0; i < kJobs / 4; ++i)
                pool.submit([&] {
                    const int n = ++now;
                    int p = peak;
                    // A failed exchange reloads p with the current peak, so the loop ends once
                    // this thread has stored n or another has stored at least as much.
                    while (n > p && !peak.compare_exchange_weak(p, n)) {
                    }
                    {
                        std::lock_guard lock(m);
                        threads.insert(std::this_thread::get_id());
                    }
                    --now;
                    ++done;
                });
        });
    // Destroying a jthread joins it, so all 2000 submissions are made before the wait starts.
    submitters.clear();
    ASSERT_TRUE(wait_until([&] { return done == kJobs; }, std::chrono::seconds(20)));
    EXPECT_LE(peak, 4);
    EXPECT_LE(pool.peak_running(), 4u);
    std::lock_guard lock(m);
    EXPECT_LE(threads.size(), 4u);
    // A pool that ran jobs in the submitting call would pass the bound but could be caught by
    // comparing thread ids.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A growing pool: stuck jobs each hold one worker, the job behind them gets
// a new one at once, and the pool never passes its bound.
TEST(WorkerPool, AGrowingPoolAddsAWorkerPerStuckJobUpToItsBound) {
    WorkerPool pool(2, 5, "growing");
    ASSERT_EQ(pool.size(), 2u);
    Gate stuck;
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i)
        pool.submit([&] {
            ++started;
            stuck.wait();
        });
    ASSERT_TRUE(wait_until([&] { return started == 4; }, std::chrono::seconds(10)));
    EXPECT_EQ(pool.size(), 4u);
    std::atomic<bool> behind{false};
    pool.submit([&] { behind = true; });
    EXPECT_TRUE(wait_until([&] { return behind.load(); }, std::chrono::seconds(10)))
        << "the job behind the stuck ones got no worker";
    // At the bound: the next jobs wait for a worker to come free.
    for (int i = 0; i < 3; ++i)
        pool.submit([&] {
            ++started;
            stuck.wait();
        });
    ASSERT_TRUE(wait_until([&] { return started == 5; }, std::chrono::seconds(10)));
    testsupport::pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(started.load(), 5);
    EXPECT_EQ(pool.size(), 5u);
    EXPECT_EQ(pool.running(), 5u);
    stuck.open();
    EXPECT_TRUE(
        wait_until([&] { return started == 7 && pool.running() == 0; }, std::chrono::seconds(10)));
    EXPECT_LE(pool.peak_running(), 5u);
}

TEST(WorkerPool, AThrowingJobLeavesTheWorker) {
    // With a single worker, the second job can run only if the exception neither ended the program
    // nor cost the pool its worker.
    WorkerPool pool(1);
    std::atomic<bool> ran{false};
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([&] { ran = true; });
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
}

TEST(WorkerPool, SharedPoolHasAtLeastFourWorkers) {
    EXPECT_GE(WorkerPool::shared().size(), std::max(4u, std::thread::hardware_concurrency()));
}

// Connection attempts: none waits for another, and a burst of them leaves
// the CPU to the UI thread.
TEST(WorkerPool, DetachedJobsRunTogetherOnNamedThreadsBelowTheCallersPriority) {
    constexpr int kJobs = 3;
    // On Linux the nice value belongs to each thread, so passing a thread id reads that of this
    // thread alone.
    const int caller_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    Gate gate;
    std::mutex m;
    std::set<std::thread::id> threads;
    std::vector<std::string> names;
    std::vector<int> nices;
    std::latch all_running(kJobs);
    std::atomic<int> done{0};
    for (int i = 0; i < kJobs; ++i)
        start_detached("connect", [&] {
            // Linux limits a thread name to 16 bytes including the terminating zero.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard lock(m);
                threads.insert(std::this_thread::get_id());
                names.emplace_back(name);
                nices.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
            }
            all_running.count_down();
            gate.wait();
            // This is the job's last use of the captured locals, so the test may return once done
            // reaches kJobs.
            ++done;
        });
    // Each blocks on the gate: they can only all get here if none queues.
    all_running.wait();
    gate.open();
    ASSERT_TRUE(wait_until([&] { return done == kJobs; }));
    std::lock_guard lock(m);
    EXPECT_EQ(threads.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_EQ(names[i], "connect");
        // Nice values end at 19: a caller at 0 gives 10, while a caller at 15 gives 19 and not 25.
        EXPECT_EQ(nices[i], std::min(19, caller_nice + 10));
    }
}

}  // namespace
