#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/MainDispatcher.h"

namespace ov::test {

// A stand-in for the application's main thread: runs posted tasks one at a
// time, in order, on its own thread.
class TestMainThread : public MainDispatcher {
  public:
    TestMainThread() : thread_([this] { run(); }) {}
    ~TestMainThread() override {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void post(std::function<void()> task) override {
        {
            std::lock_guard guard(lock_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_all();
    }

    // Runs task on this thread and waits for it, after everything posted before it.
    void runSync(std::function<void()> task) {
        std::mutex doneLock;
        std::condition_variable doneChanged;
        bool done = false;
        post([&] {
            task();
            std::lock_guard guard(doneLock);
            done = true;
            doneChanged.notify_all();
        });
        std::unique_lock guard(doneLock);
        doneChanged.wait(guard, [&] { return done; });
    }

  private:
    void run() {
        std::unique_lock guard(lock_);
        while (true) {
            changed_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            guard.unlock();
            task();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ov::test
