#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/WorkerThread.h"

namespace ov {

// A named serial queue: one owned thread runs the posted tasks one at a time,
// in the order they were posted.
// Thread: post() from any thread, including a task on this queue. stop() and
// the destructor from the owner's thread only, never from a task.
class SerialQueue {
  public:
    enum class Pending {
        run,   // stop() waits until every task posted before it has run
        drop,  // stop() discards tasks not yet started and requests stop of the running one
    };

    explicit SerialQueue(std::string name,
                         std::size_t stackBytes = WorkerThread::kDefaultStackBytes);
    // Stops with Pending::drop.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Returns false, and drops the task, once stop() has begun (or when the
    // thread could not be created).
    bool post(std::function<void()> task);

    // Set when stop(Pending::drop) begins: a long task (a request) passes it on
    // to be abandoned promptly.
    std::stop_token stopToken() const { return abandon_.get_token(); }

    // Refuses new tasks, runs or drops the pending ones, then joins the thread.
    // Later calls return at once.
    void stop(Pending pending);

  private:
    void runTasks();

    std::stop_source abandon_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    bool accepting_ = true;                    // guarded by mutex_
    WorkerThread thread_;                      // last: starts once the fields above exist
};

}  // namespace ov
