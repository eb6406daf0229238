#pragma once

#include <functional>

namespace ov {

// Posts work to the application's main thread. The Qt window implements it for
// the real program; tests run their own main-thread stand-in.
// Thread: post() may be called from any thread, including the main thread, and
// never runs the task inline. Tasks run in the order they were posted.
class MainDispatcher {
  public:
    virtual ~MainDispatcher() = default;
    virtual void post(std::function<void()> task) = 0;
};

}  // namespace ov
