#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/WorkerThread.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(WorkerThread, RunsNamedWithItsStackAndStopsAndJoinsOnDestruction) {
    std::promise<std::string> name;
    std::promise<std::size_t> stack;
    std::atomic<bool> sawStop{false};
    {
        WorkerThread worker("ov-worker-name-too-long", 256 * 1024, [&](std::stop_token stop) {
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name.set_value(buffer);
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            std::size_t bytes = 0;
            pthread_attr_getstacksize(&attr, &bytes);
            pthread_attr_destroy(&attr);
            stack.set_value(bytes);
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            sawStop = true;
        });
        ASSERT_TRUE(worker.started());
        EXPECT_EQ(name.get_future().get(), "ov-worker-name-");
        // Sanitizers enlarge stacks, so check it was set: at least the size asked for, and well
        // under the 8 MiB a thread gets by default.
        const std::size_t bytes = stack.get_future().get();
        EXPECT_GE(bytes, 256u * 1024);
        EXPECT_LT(bytes, 4u * 1024 * 1024);
        EXPECT_FALSE(sawStop);
    }
    // The destructor requested stop and waited for the body to return.
    EXPECT_TRUE(sawStop);
}

TEST(WorkerThread, JoinWaitsForTheBodyAndCanBeRepeated) {
    std::atomic<int> steps{0};
    WorkerThread worker("ov-join", WorkerThread::kDefaultStackBytes, [&](std::stop_token) {
        std::this_thread::sleep_for(20ms);
        steps = 1;
    });
    worker.join();
    EXPECT_EQ(steps, 1);
    worker.join();
}

TEST(SerialQueue, RunsTasksOneAtATimeInPostOrderAndDrainsOnStopRun) {
    SerialQueue queue("ov-serial");
    std::vector<int> seen;  // touched only by the queue's thread until stop() returns
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(queue.post([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        }));
    }
    queue.stop(SerialQueue::Pending::run);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(queue.post([] {}));
    queue.stop(SerialQueue::Pending::run);
}

TEST(SerialQueue, StopDropDiscardsPendingTasksAndAbandonsTheRunningOne) {
    SerialQueue queue("ov-serial");
    std::binary_semaphore started{0};
    std::atomic<bool> runningSawStop{false};
    std::atomic<int> laterRan{0};
    queue.post([&] {
        started.release();
        const auto stop = queue.stopToken();
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        runningSawStop = true;
    });
    for (int i = 0; i < 5; ++i) queue.post([&] { ++laterRan; });
    started.acquire();
    queue.stop(SerialQueue::Pending::drop);
    EXPECT_TRUE(runningSawStop);
    EXPECT_EQ(laterRan, 0);
    EXPECT_FALSE(queue.post([] {}));
}

TEST(SerialQueue, TaskMayPostToItsOwnQueue) {
    SerialQueue queue("ov-serial");
    std::vector<int> seen;
    std::binary_semaphore secondRan{0};
    queue.post([&] {
        seen.push_back(1);
        queue.post([&] {
            seen.push_back(2);
            secondRan.release();
        });
    });
    ASSERT_TRUE(secondRan.try_acquire_for(5s));
    queue.stop(SerialQueue::Pending::run);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace ov
