#include "webrtc/VideoProgress.h"

namespace ov {

VideoProgress::VideoProgress(std::chrono::milliseconds limit, std::chrono::milliseconds recovery)
    : limit_(limit), recovery_(recovery) {}

void VideoProgress::pictureIn(Clock::time_point at) {
    std::lock_guard guard(lock_);
    if (!waitingSince_) waitingSince_ = at;
}

void VideoProgress::pictureOut(Clock::time_point at) {
    std::lock_guard guard(lock_);
    waitingSince_.reset();
    if (behind_ && !keptUpSince_) keptUpSince_ = at;
}

bool VideoProgress::keepsUp(Clock::time_point now) {
    std::lock_guard guard(lock_);
    if (waitingSince_ && now - *waitingSince_ > limit_) {
        behind_ = true;
        keptUpSince_.reset();
        return false;
    }
    if (!behind_) return true;
    if (!keptUpSince_ || now - *keptUpSince_ < recovery_) return false;
    behind_ = false;
    keptUpSince_.reset();
    return true;
}

}  // namespace ov
