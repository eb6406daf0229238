#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace ov {

// Whether the video encoder keeps up with the pictures it is given. A picture
// that has not come out encoded within `limit` means the viewer's picture is
// falling behind the screen (the encoder starved of processor time, say), so
// the tile path should carry the screen again; the video takes over once more
// when `recovery` has passed since its output resumed, so that a struggling
// encoder does not make the tiles start and stop with every frame. Lateness
// is noticed when the owner asks.
// Thread: any thread.
class VideoProgress {
  public:
    using Clock = std::chrono::steady_clock;

    VideoProgress(std::chrono::milliseconds limit, std::chrono::milliseconds recovery);

    // A picture entered the encoder.
    void pictureIn(Clock::time_point at);
    // An encoded picture came out.
    void pictureOut(Clock::time_point at);
    // Whether the video keeps up at `now`; true before any picture.
    bool keepsUp(Clock::time_point now);

  private:
    const std::chrono::milliseconds limit_;
    const std::chrono::milliseconds recovery_;

    std::mutex lock_;
    std::optional<Clock::time_point> waitingSince_;  // the oldest picture not yet out
    bool behind_ = false;
    std::optional<Clock::time_point> keptUpSince_;  // while behind_: output since the lateness
};

}  // namespace ov
