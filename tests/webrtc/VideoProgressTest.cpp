#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/VideoProgress.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// One step of a timeline: at `ms`, a picture goes in ('i'), comes out ('o'),
// or the owner asks ('?') and expects `keepsUp`.
struct Step {
    int ms;
    char what;
    bool keepsUp = true;
};

struct Timeline {
    const char* name;
    std::vector<Step> steps;
};

TEST(VideoProgress, TellsWhenTheVideoFallsBehindAndWhenItHasCaughtUp) {
    // A limit of 1 s; the video takes over again after 2 s of keeping up.
    const Timeline timelines[] = {
        {"steady frames",
         {{0, 'i'}, {20, 'o'}, {33, 'i'}, {50, 'o'}, {66, 'i'}, {900, '?', true}, {910, 'o'}}},
        {"a still screen sends nothing and is not behind",
         {{0, 'i'}, {15, 'o'}, {5000, '?', true}}},
        {"a picture stuck in the encoder",
         {{0, 'i'}, {33, 'i'}, {66, 'i'}, {999, '?', true}, {1001, '?', false}}},
        {"caught up once the output has flowed for the recovery time",
         {{0, 'i'},
          {1100, '?', false},
          {1200, 'o'},
          {1300, '?', false},
          {1400, 'i'},
          {1410, 'o'},
          {3199, '?', false},
          {3200, '?', true}}},
        {"late again while recovering starts the recovery over",
         {{0, 'i'},
          {1100, '?', false},
          {1200, 'o'},
          {1300, '?', false},
          {1400, 'i'},
          {2500, '?', false},
          {2600, 'o'},
          {3400, '?', false},
          {4599, '?', false},
          {4600, '?', true}}},
    };
    const auto start = VideoProgress::Clock::time_point{} + 1h;
    for (const Timeline& timeline : timelines) {
        VideoProgress progress(1000ms, 2000ms);
        for (const Step& step : timeline.steps) {
            const auto at = start + std::chrono::milliseconds(step.ms);
            if (step.what == 'i') progress.pictureIn(at);
            if (step.what == 'o') progress.pictureOut(at);
            if (step.what == '?') {
                EXPECT_EQ(progress.keepsUp(at), step.keepsUp) << timeline.name << " at " << step.ms;
            }
        }
    }
}

}  // namespace
}  // namespace ov
