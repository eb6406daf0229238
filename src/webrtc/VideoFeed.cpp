#include "webrtc/VideoFeed.h"

#include <algorithm>
#include <utility>

#include "capture/FrameCadence.h"

namespace ov {

VideoFeed::VideoFeed(ScreenSource& source, OwnWindows excludedWindows, Deliver deliver,
                     Timing timing)
    : deliver_(std::move(deliver)), timing_(timing) {
    thread_ = std::make_unique<WorkerThread>("KT OV rtc feed", WorkerThread::kDefaultStackBytes,
                                             [this](std::stop_token stop) { run(stop); });
    subscription_ = source.subscribe([this](FramePtr frame) { offer(std::move(frame)); },
                                     std::move(excludedWindows));
}

VideoFeed::~VideoFeed() { stop(); }

void VideoFeed::stop() {
    subscription_.reset();  // no capture callback after this
    if (thread_) {
        thread_->requestStop();
        thread_->join();
    }
}

void VideoFeed::offer(FramePtr frame) {
    {
        std::lock_guard guard(lock_);
        newest_ = std::move(frame);
    }
    changed_.notify_all();
}

void VideoFeed::repeatNow() {
    {
        std::lock_guard guard(lock_);
        repeatWanted_ = true;
    }
    changed_.notify_all();
}

void VideoFeed::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    FramePtr last;
    Clock::time_point lastDelivered{};
    FrameCadence pictures(timing_.minInterval);
    int stillRepeats = 0;  // since the last new or asked-for picture
    std::unique_lock guard(lock_);
    while (!stop.stop_requested()) {
        const auto due = [&] { return newest_ || (repeatWanted_ && last); };
        if (!due()) {
            // Nothing new: wait for a picture or a repeat request, or repeat
            // the last one when the screen has been still for a while.
            const auto repeatAfter = stillRepeats == 0
                                         ? std::min(timing_.firstRepeatAfter, timing_.repeatAfter)
                                         : timing_.repeatAfter;
            if (last)
                changed_.wait_until(guard, stop, lastDelivered + repeatAfter, due);
            else
                changed_.wait(guard, stop, due);
            if (stop.stop_requested()) break;
        }
        if (!newest_) {  // a repeat: asked for, or the screen has been still
            stillRepeats = std::exchange(repeatWanted_, false) ? 0 : stillRepeats + 1;
            guard.unlock();
            lastDelivered = Clock::now();
            deliver_(last, stillRepeats > timing_.refiningRepeats);
            guard.lock();
            continue;
        }
        // Keep the pace: a picture that comes too soon waits, and a newer one
        // arriving meanwhile replaces it.
        if (Clock::now() < pictures.due()) {
            changed_.wait_until(guard, stop, pictures.due(), [] { return false; });
            if (stop.stop_requested()) break;
        }
        last = std::move(newest_);
        newest_.reset();
        repeatWanted_ = false;  // the new picture serves the request too
        guard.unlock();
        lastDelivered = Clock::now();
        pictures.taken(lastDelivered);
        stillRepeats = 0;
        deliver_(last, false);
        guard.lock();
    }
}

}  // namespace ov
