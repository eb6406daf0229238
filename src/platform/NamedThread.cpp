#include "platform/NamedThread.h"

#include <pthread.h>

#include <memory>

namespace ov {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* runThread(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    // Linux limits thread names to 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

bool startNamedThread(const std::string& name, std::size_t stackBytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, runThread, start) == 0;
    pthread_attr_destroy(&attr);
    if (!started) delete start;
    return started;
}

}  // namespace ov
