#include <gtest/gtest.h>

#include <vector>

#include "webrtc/RateControl.h"

namespace ov {
namespace {

struct Case {
    const char* name;
    std::vector<ReceiverReport> reports;  // {highest sequence, share lost, round trip}
    int kbps;                             // the rate after them, from a ceiling of 2000
};

TEST(RateControl, FollowsTheViewersReportsBetweenItsFloorAndCeiling) {
    const Case cases[] = {
        {"no report: the ceiling", {}, 2000},
        {"a clean path keeps the ceiling", {{10, 0, 0.05}, {20, 0, 0.05}}, 2000},
        {"heavy loss cuts by half the share lost", {{10, 0.5, 0.05}}, 1500},
        {"loss between 2 % and a tenth holds",
         {{10, 0.5, 0.05}, {20, 0.05, 0.05}, {30, 0.10, 0.05}},
         1500},
        {"light loss grows 8 % a report", {{10, 0.5, 0.05}, {20, 0.01, 0.05}}, 1620},
        {"the same report twice counts once", {{10, 0.5, 0.05}, {10, 0.5, 0.05}}, 1500},
        {"a round trip 100 ms above the least cuts 15 %", {{10, 0, 0.04}, {20, 0, 0.15}}, 1700},
        {"a round trip within 100 ms of the least is no queue",
         {{10, 0.5, 0.04}, {20, 0, 0.13}},
         1620},
        {"never under the floor",
         {{10, 0.9, 0.05}, {20, 0.9, 0.05}, {30, 0.9, 0.05}, {40, 0.9, 0.05}},
         300},
        {"back to the ceiling and no further",
         {{10, 0.5, 0.05},
          {20, 0, 0.05},
          {30, 0, 0.05},
          {40, 0, 0.05},
          {50, 0, 0.05},
          {60, 0, 0.05}},
         2000},
    };
    for (const auto& c : cases) {
        RateControl control(2000, 300);
        for (const auto& report : c.reports) control.onReport(report);
        EXPECT_EQ(control.kbps(), c.kbps) << c.name;
    }
}

}  // namespace
}  // namespace ov
