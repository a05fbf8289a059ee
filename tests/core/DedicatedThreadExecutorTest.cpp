#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/Executor.h"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// Holds the executor's thread inside one function until released, so the test decides what is pending.
struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> opened = release.get_future().share();

    std::function<void()> hold() {
        return [this] {
            entered.set_value();
            opened.wait();
        };
    }
};

// Counts how many of the functions that captured it are still alive.
struct Token {
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    long copiesAlive() const { return alive.use_count() - 1; }
};

}  // namespace

TEST(DedicatedThreadExecutorTest, RunsPostedWorkInOrderOnOneThreadOfItsOwn) {
    DedicatedThreadExecutor executor;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<bool> current;
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) {
        executor.post([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            current.push_back(executor.isCurrent() && currentExecutor() == &executor);
            if (i == 99) done.set_value();
        });
    }
    done.get_future().wait();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_FALSE(executor.isCurrent());
    EXPECT_EQ(std::count(current.begin(), current.end(), false), 0);
}

TEST(DedicatedThreadExecutorTest, RunsTimersAtTheirTimeOnItsClockInDueOrder) {
    DedicatedThreadExecutor executor;
    std::mutex mutex;
    std::vector<std::pair<int, TimePoint>> ran;
    std::promise<void> done;
    const TimePoint posted = executor.now();
    auto record = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            ran.emplace_back(id, executor.now());
            if (ran.size() == 4) done.set_value();
        };
    };
    executor.postAfter(60ms, record(3));
    executor.postAfter(20ms, record(1));
    executor.postAfter(20ms, record(2));  // same time: after the one posted first
    executor.post(record(0));
    done.get_future().wait();
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ran[i].first, i);
    EXPECT_GE(ran[1].second - posted, 20ms);
    EXPECT_GE(ran[3].second - posted, 60ms);
}

TEST(DedicatedThreadExecutorTest, StopRunsOrDropsWhatIsPending) {
    for (const PendingWork pending : {PendingWork::run, PendingWork::drop}) {
        SCOPED_TRACE(pending == PendingWork::run ? "run" : "drop");
        DedicatedThreadExecutor executor;
        Gate gate;
        Token token;
        std::atomic<int> ran{0};
        std::atomic<bool> chainedRan{false};
        executor.post(gate.hold());
        gate.entered.get_future().wait();
        for (int i = 0; i < 5; ++i) executor.post([&ran, t = token.alive] { ++ran; });
        // Pending work may post its continuation while the queue drains.
        executor.post([&] { executor.post([&chainedRan] { chainedRan = true; }); });
        executor.postAfter(1h, [&ran, t = token.alive] { ran += 100; });
        executor.stop(pending);
        // After the stop, nothing new is taken from another thread; it is destroyed at once.
        executor.post([&ran, t = token.alive] { ran += 1000; });
        executor.postAfter(0ms, [&ran, t = token.alive] { ran += 1000; });
        if (pending == PendingWork::drop) {
            EXPECT_EQ(token.copiesAlive(), 0);  // dropped on this thread
        }
        gate.release.set_value();
        executor.join();
        EXPECT_EQ(ran, pending == PendingWork::run ? 5 : 0);
        EXPECT_EQ(chainedRan, pending == PendingWork::run);
        EXPECT_EQ(token.copiesAlive(), 0);  // the far timer was dropped, not kept
        executor.join();                    // a second join returns
    }
}

TEST(DedicatedThreadExecutorTest, TakesWorkFromManyThreadsEachInItsOrder) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::vector<int>> seen(kThreads);
    {
        DedicatedThreadExecutor executor;
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) executor.post([&seen, t, i] { seen[t].push_back(i); });
            });
        }
        for (auto& poster : posters) poster.join();
    }  // the destructor runs what is pending
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kEach)) << "thread " << t;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(DedicatedThreadExecutorTest, DestroyedOnAnotherThreadFinishesThePendingWorkFirst) {
    auto executor = std::make_unique<DedicatedThreadExecutor>();
    Gate gate;
    std::atomic<int> ran{0};
    executor->post(gate.hold());
    gate.entered.get_future().wait();
    for (int i = 0; i < 10; ++i) executor->post([&] { ++ran; });
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        executor.reset();
        destroyed = true;
    });
    // The destructor waits for the held function; release it only now.
    gate.release.set_value();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(ran, 10);
}

TEST(DedicatedThreadExecutorTest, DestroyedByItsOwnWorkDropsTheRestWithoutWaitingForItself) {
    auto* executor = new DedicatedThreadExecutor();
    Gate gate;
    Token token;
    std::atomic<int> ran{0};
    std::promise<void> destroyed;
    executor->post(gate.hold());
    gate.entered.get_future().wait();
    executor->post([&] {
        delete executor;  // on its own thread: no join with itself
        destroyed.set_value();
    });
    executor->post([&ran, t = token.alive] { ++ran; });
    gate.release.set_value();
    destroyed.get_future().wait();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(token.copiesAlive(), 0);  // dropped by the delete, on the executor's thread
}

TEST(ThreadPoolExecutorTest, StopRunsWhatIsPendingOnEveryThread) {
    ThreadPoolExecutor pool(3);
    std::atomic<int> ran{0};
    Gate gate;
    pool.post(gate.hold());
    gate.entered.get_future().wait();
    for (int i = 0; i < 50; ++i) pool.post([&] { ++ran; });
    pool.stop(PendingWork::run);
    gate.release.set_value();
    pool.join();
    EXPECT_EQ(ran, 50);
}
