#include "platform/SerialQueue.h"

namespace ov {

SerialQueue::SerialQueue(std::string name, std::size_t stackBytes)
    : thread_(std::move(name), stackBytes, [this](std::stop_token) { runTasks(); }) {
    if (!thread_.started()) accepting_ = false;
}

SerialQueue::~SerialQueue() { stop(Pending::drop); }

bool SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void SerialQueue::stop(Pending pending) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
        if (pending == Pending::drop) dropped.swap(tasks_);
    }
    if (pending == Pending::drop) abandon_.request_stop();
    wake_.notify_one();
    thread_.join();
    // Dropped tasks are destroyed here, outside the lock: their captures may post or lock.
}

void SerialQueue::runTasks() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // Tasks left after stop() began still run (Pending::run); only an empty queue ends the
            // loop.
            wake_.wait(lock, [&] { return !tasks_.empty() || !accepting_; });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace ov
