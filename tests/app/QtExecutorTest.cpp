#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/QtExecutor.h"
#include "core/async/Task.h"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {
struct QtExecutorTest : ::testing::Test {
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QtExecutor exec;
    ScopedMainExecutor scope{exec};

    void runUntil(const std::function<bool()>& done) {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &app, [&] { app.quit(); });
        guard.start(5000);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &app, [&] {
            if (done()) app.quit();
        });
        poll.start(1);
        app.exec();
    }
};
}  // namespace

TEST_F(QtExecutorTest, RunsPostsInOrderWithTheExecutorCurrentAndTimersLater) {
    std::vector<std::string> order;
    Executor* current = nullptr;
    exec.postAfter(30ms, [&] { order.push_back("timer"); });
    exec.post([&] {
        order.push_back("a");
        current = currentExecutor();
    });
    exec.post([&] { order.push_back("b"); });
    runUntil([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "timer"}));
    EXPECT_EQ(current, &exec);
}

TEST_F(QtExecutorTest, TasksSleepAndComeBackFromOtherThreadsOnTheGuiThread) {
    auto gui = std::this_thread::get_id();
    std::thread::id resumedOn;
    std::atomic<int> fromThreads{0};
    auto t = spawn([&]() -> Task<int> {
        co_await sleepFor(10ms);
        int v = co_await onBackground([] { return 5; });
        resumedOn = std::this_thread::get_id();
        co_return v;
    });
    std::thread other([&] {
        exec.post([&] { fromThreads += std::this_thread::get_id() == gui; });
        exec.postAfter(5ms, [&] { fromThreads += std::this_thread::get_id() == gui; });
    });
    other.join();
    runUntil([&] { return t.isDone() && fromThreads == 2; });
    ASSERT_TRUE(t.isDone());
    EXPECT_EQ(t.result(), 5);
    EXPECT_EQ(resumedOn, gui);
    EXPECT_EQ(fromThreads, 2);
}
