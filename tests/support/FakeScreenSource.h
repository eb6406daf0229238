#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/ScreenSource.h"

namespace ov::test {

// A screen source that the test feeds by hand: push() delivers a frame to
// every live subscription at once, on the test's thread. It records what the
// consumers asked of it (subscriptions, excluded windows, frame requests) so a
// test can check that a consumer let go of the capture.
// Thread: every method may be called from any thread. Like the real source, no
// callback runs once a subscription's destructor has returned.
class FakeScreenSource : public ScreenSource {
  public:
    FakeScreenSource();
    ~FakeScreenSource() override;

    std::unique_ptr<Subscription> subscribe(FrameCallback onFrame,
                                            OwnWindows excludedWindows) override;

    // Delivers the frame to every current subscriber, on the calling thread.
    // Subscribing delivers nothing by itself (so a consumer may subscribe while
    // holding the lock its callback takes): the test pushes the first frame.
    void push(FramePtr frame);

    int activeSubscriptions() const;
    int subscriptionsMade() const;
    // The excluded windows of the newest subscription.
    OwnWindows excludedWindows() const;

  private:
    struct State;
    class FakeSubscription;
    std::shared_ptr<State> state_;
};

// A frame of the given size whose pixel (x, y) is pixel(x, y), a BGRA value
// packed as 0xAARRGGBB (so the bytes in memory are B, G, R, A). A stride of 0
// means width * 4; a larger one leaves padding at the end of each row.
FramePtr makeFrame(int width, int height, std::uint64_t sequence,
                   const std::function<std::uint32_t(int x, int y)>& pixel, int stride = 0);

}  // namespace ov::test
