#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace ov {

// What one of the viewer's receiver reports says about the video.
struct ReceiverReport {
    std::uint32_t highestSequence = 0;  // the last packet it had received
    double fractionLost = 0;            // since its previous report, 0..1
    double roundTripSeconds = 0;
};

// The video's sending rate, from the viewer's receiver reports. A sender
// that keeps a fixed rate on a link narrower than that fills the link's
// queue, loses packets at its tail and freezes the picture. This is the
// loss-based half of the usual congestion control, with a delay guard:
// - more than a tenth lost: the rate drops by half the share lost;
// - a round trip 100 ms above the least seen: a queue is filling, the rate
//   drops by 15 %;
// - under 2 % lost and no queue: the rate grows by 8 % a report, up to the
//   ceiling; in between it holds.
// A report seen already (the same highest sequence) changes nothing.
// Thread: any thread.
class RateControl {
  public:
    RateControl(int ceilingKbps, int floorKbps);

    void onReport(const ReceiverReport& report);
    int kbps() const;

  private:
    const int ceilingKbps_;
    const int floorKbps_;

    mutable std::mutex lock_;
    double kbps_;                                // guarded by lock_
    std::optional<std::uint32_t> lastSequence_;  // guarded by lock_
    std::optional<double> leastRoundTrip_;       // guarded by lock_
};

}  // namespace ov
