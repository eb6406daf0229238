#include "webrtc/RetransmissionBudget.h"

#include <algorithm>

namespace ov {

namespace {

// A request names a packet, not its size: each counts as a full one.
constexpr double kPacketBytes = 1200;
constexpr double kSavedSeconds = 0.25;

double bytesPerSecondOf(int videoKbps) { return videoKbps * 1000 / 8.0; }

}  // namespace

RetransmissionBudget::RetransmissionBudget(int videoKbps)
    : bytesPerSecond_(bytesPerSecondOf(videoKbps)),
      savedBytes_(std::max(bytesPerSecond_ * kSavedSeconds, kPacketBytes)) {}

void RetransmissionBudget::setVideoKbps(int kbps) {
    std::lock_guard guard(lock_);
    bytesPerSecond_ = bytesPerSecondOf(kbps);
}

void RetransmissionBudget::refill(Clock::time_point now) {
    const double most = std::max(bytesPerSecond_ * kSavedSeconds, kPacketBytes);
    const double seconds = refilledAt_ == Clock::time_point{}
                               ? 0
                               : std::chrono::duration<double>(now - refilledAt_).count();
    savedBytes_ = std::min(most, savedBytes_ + std::max(0.0, seconds) * bytesPerSecond_);
    refilledAt_ = std::max(refilledAt_, now);
}

bool RetransmissionBudget::allow(Clock::time_point now) {
    std::lock_guard guard(lock_);
    refill(now);
    if (savedBytes_ < kPacketBytes) return false;
    savedBytes_ -= kPacketBytes;
    return true;
}

}  // namespace ov
