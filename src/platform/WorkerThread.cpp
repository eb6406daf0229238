#include "platform/WorkerThread.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ov {

struct WorkerThread::Start {
    std::string name;
    std::stop_token token;
    std::function<void(std::stop_token)> body;
};

void* WorkerThread::run(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    // Linux limits thread names to 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body(std::move(start->token));
    return nullptr;
}

WorkerThread::WorkerThread(std::string name, std::size_t stackBytes,
                           std::function<void(std::stop_token)> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, stackBytes);
    auto* start = new Start{std::move(name), stop_.get_token(), std::move(body)};
    started_ = pthread_create(&thread_, &attr, &WorkerThread::run, start) == 0;
    pthread_attr_destroy(&attr);
    if (!started_) delete start;
}

WorkerThread::~WorkerThread() {
    requestStop();
    join();
}

void WorkerThread::join() {
    if (!started_ || joined_) return;
    if (pthread_equal(thread_, pthread_self())) {
        // A thread cannot wait for itself; this is a wiring fault in the owner.
        std::fputs("WorkerThread: joined from its own body\n", stderr);
        std::abort();
    }
    pthread_join(thread_, nullptr);
    joined_ = true;
}

}  // namespace ov
