#pragma once

#include <chrono>
#include <mutex>

namespace ov {

// How many of the viewer's requests for a lost packet (NACK) are answered.
// Behind a full link the retransmissions are lost too and asked for again,
// each round for more packets: answered without limit, they kept a narrow
// link full for seconds and froze the picture. Retransmissions take at most
// the video's own rate, with a quarter of a second's worth saved up for a
// burst of losses.
// Thread: any thread.
class RetransmissionBudget {
  public:
    using Clock = std::chrono::steady_clock;

    // A request names a packet, not its size: each counts as `packetBytes`,
    // the largest the payloader makes.
    RetransmissionBudget(int videoKbps, int packetBytes);

    // The video's rate, which is the budget's.
    void setVideoKbps(int kbps);
    // Whether a packet asked for at `now` is sent again; one that is counts
    // against the budget.
    bool allow(Clock::time_point now);

  private:
    void refill(Clock::time_point now);  // under lock_
    double mostSaved() const;            // under lock_

    const double packetBytes_;
    std::mutex lock_;
    double bytesPerSecond_;           // guarded by lock_
    double savedBytes_;               // guarded by lock_
    Clock::time_point refilledAt_{};  // guarded by lock_
};

}  // namespace ov
