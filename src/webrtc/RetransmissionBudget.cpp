#include "webrtc/RetransmissionBudget.h"

#include <algorithm>

namespace ov {

namespace {

// A request names a packet, not its size: each counts as a full one.
constexpr double kPacketBytes = 1200;
constexpr double kShareOfTheVideo = 0.5;
constexpr double kSavedSeconds = 0.25;
constexpr auto kFirstRoundTrip = std::chrono::milliseconds(100);

double bytesPerSecondOf(int videoKbps) { return videoKbps * 1000 / 8.0 * kShareOfTheVideo; }

}  // namespace

RetransmissionBudget::RetransmissionBudget(int videoKbps)
    : bytesPerSecond_(bytesPerSecondOf(videoKbps)),
      savedBytes_(std::max(bytesPerSecond_ * kSavedSeconds, kPacketBytes)),
      roundTrip_(kFirstRoundTrip) {}

void RetransmissionBudget::setVideoKbps(int kbps) {
    std::lock_guard guard(lock_);
    bytesPerSecond_ = bytesPerSecondOf(kbps);
}

void RetransmissionBudget::setRoundTrip(Clock::duration roundTrip) {
    std::lock_guard guard(lock_);
    roundTrip_ = roundTrip;
}

void RetransmissionBudget::refill(Clock::time_point now) {
    const double most = std::max(bytesPerSecond_ * kSavedSeconds, kPacketBytes);
    if (refilledAt_ != Clock::time_point{}) {
        const double seconds = std::chrono::duration<double>(now - refilledAt_).count();
        savedBytes_ = std::min(most, savedBytes_ + std::max(0.0, seconds) * bytesPerSecond_);
    }
    refilledAt_ = std::max(refilledAt_, now);
}

bool RetransmissionBudget::allow(std::uint16_t sequence, Clock::time_point now) {
    std::lock_guard guard(lock_);
    refill(now);
    Resent& last = resent_[sequence % resent_.size()];
    if (last.used && last.sequence == sequence && now - last.at < roundTrip_) return false;
    if (savedBytes_ < kPacketBytes) return false;
    savedBytes_ -= kPacketBytes;
    last = {sequence, now, true};
    return true;
}

}  // namespace ov
