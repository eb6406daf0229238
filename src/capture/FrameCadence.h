#pragma once

#include <chrono>

namespace ov {

// When the next picture may be taken, at most one per interval on average.
// Each slot follows the previous one rather than the moment a picture was
// taken: a wake-up a little late does not push every later slot back, which
// would keep a source painting at exactly the ceiling's rate from getting
// through (each late slot drops a picture).
class FrameCadence {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FrameCadence(Clock::duration interval) : interval_(interval) {}

    // The earliest time the next picture may be taken.
    Clock::time_point due() const { return due_; }
    // A picture was taken at `now` (not before due()).
    void taken(Clock::time_point now) {
        // After a quiet spell the cadence starts again from now: no burst of
        // slots saved up.
        due_ = now - due_ < interval_ ? due_ + interval_ : now + interval_;
    }

  private:
    const Clock::duration interval_;
    Clock::time_point due_{};
};

}  // namespace ov
