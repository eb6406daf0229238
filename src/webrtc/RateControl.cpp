#include "webrtc/RateControl.h"

#include <algorithm>

namespace ov {

namespace {

constexpr double kHeavyLoss = 0.10;
constexpr double kLightLoss = 0.02;
constexpr double kGrowth = 1.08;
constexpr double kQueueingSeconds = 0.100;
constexpr double kQueueingCut = 0.85;

}  // namespace

RateControl::RateControl(int ceilingKbps, int floorKbps)
    : ceilingKbps_(ceilingKbps), floorKbps_(floorKbps), kbps_(ceilingKbps) {}

void RateControl::onReport(const ReceiverReport& report) {
    std::lock_guard guard(lock_);
    if (lastSequence_ == report.highestSequence) return;
    lastSequence_ = report.highestSequence;
    if (report.roundTripSeconds > 0)
        leastRoundTrip_ =
            std::min(leastRoundTrip_.value_or(report.roundTripSeconds), report.roundTripSeconds);
    const bool queueing =
        leastRoundTrip_ && report.roundTripSeconds > *leastRoundTrip_ + kQueueingSeconds;
    if (report.fractionLost > kHeavyLoss)
        kbps_ *= 1 - report.fractionLost / 2;
    else if (queueing)
        kbps_ *= kQueueingCut;
    else if (report.fractionLost < kLightLoss)
        kbps_ *= kGrowth;
    kbps_ = std::clamp(kbps_, static_cast<double>(floorKbps_), static_cast<double>(ceilingKbps_));
}

int RateControl::kbps() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(kbps_);
}

}  // namespace ov
