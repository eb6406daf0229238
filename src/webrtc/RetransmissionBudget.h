#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace ov {

// Which of the viewer's requests for a lost packet (NACK) are answered.
// Behind a full link the retransmissions are lost too and asked for again,
// each round for more packets: answered without limit, they kept a narrow
// link full for seconds and froze the picture. As senders commonly do, a
// packet goes again at most once a round trip, and retransmissions take at
// most half the video's rate (with a quarter of a second's worth saved up
// for a burst of losses).
// Thread: any thread.
class RetransmissionBudget {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RetransmissionBudget(int videoKbps);

    // The video's rate, which the budget is half of.
    void setVideoKbps(int kbps);
    // The viewer's latest round trip; until the first, 100 ms.
    void setRoundTrip(Clock::duration roundTrip);
    // Whether the packet `sequence` is sent again at `now`; one that is
    // counts against the budget.
    bool allow(std::uint16_t sequence, Clock::time_point now);

  private:
    struct Resent {
        std::uint16_t sequence = 0;
        Clock::time_point at{};
        bool used = false;
    };
    void refill(Clock::time_point now);  // under lock_

    std::mutex lock_;
    double bytesPerSecond_;              // guarded by lock_
    double savedBytes_;                  // guarded by lock_
    Clock::time_point refilledAt_{};     // guarded by lock_
    Clock::duration roundTrip_;          // guarded by lock_
    std::array<Resent, 1024> resent_{};  // by sequence; guarded by lock_
};

}  // namespace ov
