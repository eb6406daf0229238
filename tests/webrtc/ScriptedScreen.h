#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/ScreenSource.h"

namespace ov::test {

// A screen source the test drives: emit() hands a frame to every live
// subscription, on the caller's thread. It records what subscribers asked for.
class ScriptedScreen : public ScreenSource {
  public:
    std::unique_ptr<Subscription> subscribe(FrameCallback onFrame, OwnWindows excluded) override;

    void emit(const FramePtr& frame);
    int subscribers() const;
    int subscriptionsEver() const;
    OwnWindows lastExcluded() const;

  private:
    struct Entry {
        FrameCallback callback;
    };
    class Handle;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Entry>> entries_;  // guarded by lock_
    int ever_ = 0;                                 // guarded by lock_
    OwnWindows lastExcluded_;                      // guarded by lock_
    std::mutex emitLock_;                          // held while callbacks run
};

// A frame of one colour (BGRA bytes), rows `padding` bytes longer than needed.
FramePtr solidFrame(int width, int height, std::uint32_t bgra, int padding = 0,
                    std::uint64_t sequence = 1);

}  // namespace ov::test
