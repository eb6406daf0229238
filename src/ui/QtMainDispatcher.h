#pragma once

#include <functional>

#include "platform/MainDispatcher.h"

namespace ov {

// Posts tasks to the Qt main thread through the application object's event
// queue, so they run in order and never inline. Tasks posted when no
// application object exists (before start-up or after exit) are dropped.
// Thread: post() from any thread.
class QtMainDispatcher : public MainDispatcher {
  public:
    void post(std::function<void()> task) override;
};

}  // namespace ov
