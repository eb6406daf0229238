#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/ScreenSource.h"
#include "platform/WorkerThread.h"

namespace ov {

// Carries the shared screen source's pictures to a video encoder at a steady
// pace: at most one frame per `minInterval` (the newest one wins), and the
// last frame again after `repeatAfter` without a change, so that the
// viewer's decoder and the connection stay warm while the screen is still.
// The first repeat after a change comes sooner: a viewer learns that it lost
// the tail of a picture only from the next packet, and on a still screen that
// would be the repeat a second later.
// Owns the "kt.ov.capture" thread, which is the only caller of `deliver`.
// Thread: construct and stop() from one owner thread; stop() must not be
// called from `deliver`. repeatNow() may be called from any thread.
class VideoFeed {
  public:
    struct Timing {
        std::chrono::microseconds minInterval{33'333};  // 30 frames a second
        std::chrono::milliseconds repeatAfter{1000};
        // Still-screen repeats that may still sharpen the picture at the
        // encoder; the ones after them are `settled`.
        int refiningRepeats = 2;
        std::chrono::milliseconds firstRepeatAfter{250};  // at most repeatAfter
    };
    // `settled`: a repeat of a screen that has stood still through the
    // refining repeats; the encoder need not spend bits on it.
    using Deliver = std::function<void(const FramePtr&, bool settled)>;

    VideoFeed(ScreenSource& source, OwnWindows excludedWindows, Deliver deliver, Timing timing);
    ~VideoFeed();
    VideoFeed(const VideoFeed&) = delete;
    VideoFeed& operator=(const VideoFeed&) = delete;

    // Ends the subscription and joins the thread; `deliver` is not called
    // after it returns. Idempotent.
    void stop();
    // Delivers the last frame again at once (a new key frame for a viewer
    // that lost the picture, without waiting for the screen to change or for
    // the still-screen repeat). Before the first frame it does nothing: that
    // one comes as soon as it is captured.
    void repeatNow();

  private:
    void run(std::stop_token stop);
    void offer(FramePtr frame);

    const Deliver deliver_;
    const Timing timing_;

    std::mutex lock_;
    std::condition_variable_any changed_;
    FramePtr newest_;            // guarded by lock_: captured, not yet delivered
    bool repeatWanted_ = false;  // guarded by lock_

    std::unique_ptr<ScreenSource::Subscription> subscription_;
    std::unique_ptr<WorkerThread> thread_;
};

}  // namespace ov
