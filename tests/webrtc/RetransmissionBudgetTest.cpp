#include <gtest/gtest.h>

#include "webrtc/RetransmissionBudget.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using Clock = RetransmissionBudget::Clock;

TEST(RetransmissionBudget, APacketGoesAgainAtMostOnceARoundTrip) {
    RetransmissionBudget budget(2500);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(budget.allow(7, start));
    EXPECT_FALSE(budget.allow(7, start + 60ms)) << "asked again within the first 100 ms";
    EXPECT_TRUE(budget.allow(8, start + 60ms)) << "another packet is not held back";
    EXPECT_TRUE(budget.allow(7, start + 100ms));
    budget.setRoundTrip(300ms);
    EXPECT_FALSE(budget.allow(7, start + 300ms));
    EXPECT_TRUE(budget.allow(7, start + 400ms));
    EXPECT_TRUE(budget.allow(7 + 1024, start + 410ms)) << "a packet a wrap later is another one";
}

TEST(RetransmissionBudget, RetransmissionsTakeAtMostHalfTheVideosRate) {
    // 192 kbit/s of video: 12,000 bytes a second for retransmissions, a
    // quarter of a second (3,000 bytes, two 1,200-byte packets) saved up.
    RetransmissionBudget budget(192);
    const Clock::time_point start = Clock::now();
    std::uint16_t sequence = 0;
    int sent = 0;
    for (int i = 0; i < 10; ++i) sent += budget.allow(sequence++, start);
    EXPECT_EQ(sent, 2) << "the burst saved up";
    // Over the next second 12,000 bytes more: ten packets, however many are asked for.
    for (auto at = start + 1ms; at <= start + 1s; at += 1ms) sent += budget.allow(sequence++, at);
    EXPECT_EQ(sent, 2 + 10);
    budget.setVideoKbps(384);
    int faster = 0;
    for (auto at = start + 1s + 1ms; at <= start + 2s; at += 1ms)
        faster += budget.allow(sequence++, at);
    EXPECT_EQ(faster, 20) << "the budget follows the video's rate";
}

}  // namespace
}  // namespace ov
