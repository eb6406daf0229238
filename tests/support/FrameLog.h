#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "capture/ScreenSource.h"

// Reading captured frames in tests: pixel colours, and every frame a subscriber got.

namespace ov {

inline std::uint32_t rgbAt(const Frame& frame, int x, int y) {
    const std::uint8_t* p = frame.row(y) + x * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// True when every pixel of the rectangle has the colour.
inline bool solid(const Frame& frame, int left, int top, int width, int height, std::uint32_t rgb) {
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            if (rgbAt(frame, x, y) != rgb) return false;
    return true;
}

// Every frame a subscriber received, in order.
class FrameLog {
  public:
    ScreenSource::FrameCallback callback() {
        return [this](FramePtr frame) {
            std::lock_guard hold(lock_);
            frames_.push_back(std::move(frame));
            arrived_.notify_all();
        };
    }
    // The first frame (from `from` on) that passes, or null after 5 s.
    FramePtr waitFor(const std::function<bool(const Frame&)>& passes, std::size_t from = 0) {
        std::unique_lock hold(lock_);
        FramePtr found;
        arrived_.wait_for(hold, std::chrono::seconds(5), [&] {
            for (std::size_t i = from; i < frames_.size(); ++i) {
                if (passes(*frames_[i])) {
                    found = frames_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    FramePtr waitForAny(std::size_t from = 0) {
        return waitFor([](const Frame&) { return true; }, from);
    }
    std::size_t count() {
        std::lock_guard hold(lock_);
        return frames_.size();
    }
    std::vector<FramePtr> frames() {
        std::lock_guard hold(lock_);
        return frames_;
    }

  private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<FramePtr> frames_;
};

}  // namespace ov
