#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

namespace ov {

// One owned thread with a name (as ps and debuggers show it, at most 15
// characters) and an explicit stack size, neither of which std::thread can set.
// Every thread of the agent is one of these. Names: "KT OV <role>" for a
// thread with one long job ("KT Orvela" for the session's), "kt.ov.<role>"
// for a serial queue's, so ps tells a loop from a queue at a glance.
// The body receives a stop token; requestStop() sets it and the body is
// expected to return soon after. The destructor requests stop and joins, so a
// WorkerThread never outlives its owner.
// Thread: every member is called by the owner's thread; never join a worker
// from its own body.
class WorkerThread {
  public:
    static constexpr std::size_t kDefaultStackBytes = 1 << 20;

    WorkerThread(std::string name, std::size_t stackBytes,
                 std::function<void(std::stop_token)> body);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // False when the system refused to create the thread; the body never runs.
    bool started() const { return started_; }
    void requestStop() { stop_.request_stop(); }
    // Waits for the body to return; later calls return at once.
    void join();

  private:
    struct Start;
    static void* run(void* raw);

    std::stop_source stop_;
    pthread_t thread_{};
    bool started_ = false;
    bool joined_ = false;
};

}  // namespace ov
