#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/ScreenSource.h"

namespace ov {

// The subscribers of a screen source and the delivery of its pictures to
// them, shared by the X11 and the Wayland sources. A new subscriber wants the
// current picture; the others get only new ones. Owns its locks: delivery may
// run on the capture thread while subscribers come and go on others.
// Thread: any thread.
class Subscribers {
  public:
    struct Subscriber;
    using Handle = std::shared_ptr<Subscriber>;

    // Adds a subscriber; answers its handle.
    Handle add(ScreenSource::FrameCallback onFrame, OwnWindows excluded);
    // Removes a subscriber once any delivery to it has ended; answers whether
    // none is left.
    bool remove(const Handle& subscriber);

    // A new picture to every subscriber (`toAll`), or the current one to those
    // who want it. Never under the caller's locks: callbacks run here.
    void deliver(const FramePtr& frame, bool toAll);
    // Whether a subscriber waits for the current picture.
    bool anyoneWaiting();
    // Every subscriber's own windows, when they changed since the last call.
    std::optional<OwnWindows> excludedIfChanged();

    // Ends the subscription when destroyed, through `end`.
    static std::unique_ptr<ScreenSource::Subscription> subscription(std::function<void()> end);

  private:
    // Held while subscribers are called, so that a removal waits out a
    // callback in progress.
    std::mutex deliveryLock_;

    std::mutex stateLock_;
    std::vector<Handle> subscribers_;  // guarded by stateLock_
    bool excludedChanged_ = true;      // guarded by stateLock_
};

}  // namespace ov
