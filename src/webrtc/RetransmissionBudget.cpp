#include "webrtc/RetransmissionBudget.h"

#include <algorithm>

namespace ov {

namespace {

constexpr double kSavedSeconds = 0.25;

double bytesPerSecondOf(int videoKbps) { return videoKbps * 1000 / 8.0; }

}  // namespace

RetransmissionBudget::RetransmissionBudget(int videoKbps, int packetBytes)
    : packetBytes_(packetBytes), bytesPerSecond_(bytesPerSecondOf(videoKbps)) {
    savedBytes_ = mostSaved();
}

double RetransmissionBudget::mostSaved() const {
    return std::max(bytesPerSecond_ * kSavedSeconds, packetBytes_);
}

void RetransmissionBudget::setVideoKbps(int kbps) {
    std::lock_guard guard(lock_);
    bytesPerSecond_ = bytesPerSecondOf(kbps);
}

void RetransmissionBudget::refill(Clock::time_point now) {
    const double seconds = refilledAt_ == Clock::time_point{}
                               ? 0
                               : std::chrono::duration<double>(now - refilledAt_).count();
    savedBytes_ = std::min(mostSaved(), savedBytes_ + std::max(0.0, seconds) * bytesPerSecond_);
    refilledAt_ = std::max(refilledAt_, now);
}

bool RetransmissionBudget::allow(Clock::time_point now) {
    std::lock_guard guard(lock_);
    refill(now);
    if (savedBytes_ < packetBytes_) return false;
    savedBytes_ -= packetBytes_;
    return true;
}

}  // namespace ov
