#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "capture/Frame.h"
#include "capture/OwnWindows.h"

namespace ov {

// The picture of the main monitor, captured once per process and shared by
// every consumer (the tile streamer and the WebRTC streamer), so the screen is
// never grabbed twice. Capture runs only while at least one subscription is
// alive, at most 30 frames a second, and delivers only new pictures: an
// unchanged screen delivers nothing. The pointer is drawn into each frame and
// the windows named by the subscribers are painted over.
// Thread: subscribe() and the subscription's destructor may be called from any
// thread. The frame callback runs on the capture thread; it must return quickly
// (keep the newest frame, wake a worker) and must not unsubscribe itself.
class ScreenSource {
  public:
    using FrameCallback = std::function<void(FramePtr)>;

    // Ends the subscription when destroyed: no callback runs after the
    // destructor returns, and the capture stops when it was the last one.
    class Subscription {
      public:
        virtual ~Subscription() = default;
    };

    virtual ~ScreenSource() = default;

    // The first frame is the current picture, delivered as soon as it is captured.
    virtual std::unique_ptr<Subscription> subscribe(FrameCallback onFrame,
                                                    OwnWindows excludedWindows) = 0;

    // The process's screen source on this desktop, or null where none works.
    static std::shared_ptr<ScreenSource> shared();
};

}  // namespace ov
