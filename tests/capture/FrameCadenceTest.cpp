#include <gtest/gtest.h>

#include "capture/FrameCadence.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(FrameCadenceTest, SlotsFollowThePreviousSlotNotTheLateWakeUp) {
    const FrameCadence::Clock::time_point start{1000s};
    FrameCadence cadence(33ms);
    EXPECT_LE(cadence.due(), start) << "the first picture goes at once";
    const struct {
        std::chrono::milliseconds takenAt;  // after start
        std::chrono::milliseconds dueAfter;
    } steps[] = {
        {0ms, 33ms},    {36ms, 66ms},    // 3 ms late: the next slot keeps its place
        {66ms, 99ms},   {133ms, 166ms},  // over an interval late: from now on, nothing saved up
        {900ms, 933ms},                  // after a still spell
    };
    for (const auto& step : steps) {
        cadence.taken(start + step.takenAt);
        EXPECT_EQ(cadence.due(), start + step.dueAfter) << "taken at " << step.takenAt.count();
    }
}

}  // namespace
}  // namespace ov
