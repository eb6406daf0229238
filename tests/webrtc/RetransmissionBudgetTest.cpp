#include <gtest/gtest.h>

#include "webrtc/RetransmissionBudget.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using Clock = RetransmissionBudget::Clock;

TEST(RetransmissionBudget, RetransmissionsTakeAtMostTheVideosRate) {
    // 96 kbit/s of video: 12,000 bytes a second for retransmissions, a
    // quarter of a second (3,000 bytes, two 1,200-byte packets) saved up.
    RetransmissionBudget budget(96, 1200);
    const Clock::time_point start = Clock::now();
    int sent = 0;
    for (int i = 0; i < 10; ++i) sent += budget.allow(start);
    EXPECT_EQ(sent, 2) << "the burst saved up";
    // Over the next second 12,000 bytes more: ten packets, however many are asked for.
    for (auto at = start + 1ms; at <= start + 1s; at += 1ms) sent += budget.allow(at);
    EXPECT_EQ(sent, 2 + 10);
    budget.setVideoKbps(192);
    int faster = 0;
    for (auto at = start + 1s + 1ms; at <= start + 2s; at += 1ms) faster += budget.allow(at);
    EXPECT_EQ(faster, 20) << "the budget follows the video's rate";
    int afterQuiet = 0;
    for (int i = 0; i < 10; ++i) afterQuiet += budget.allow(start + 12s);
    EXPECT_EQ(afterQuiet, 5)
        << "a quiet spell saves up a quarter of a second's worth (6,000 bytes)";
}

}  // namespace
}  // namespace ov
