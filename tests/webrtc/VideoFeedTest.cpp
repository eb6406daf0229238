// The video feed's pacing: newest frame wins, still screens repeat, nothing after stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ScriptedScreen.h"
#include "webrtc/VideoFeed.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

struct Deliveries {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<FramePtr> frames;
    std::vector<bool> settled;
    std::vector<std::chrono::steady_clock::time_point> times;

    VideoFeed::Deliver sink() {
        return [this](const FramePtr& frame, bool isSettled) {
            std::lock_guard guard(lock);
            frames.push_back(frame);
            settled.push_back(isSettled);
            times.push_back(std::chrono::steady_clock::now());
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 5s, [&] { return frames.size() >= count; });
    }
    std::vector<FramePtr> snapshot() {
        std::lock_guard guard(lock);
        return frames;
    }
};

TEST(VideoFeed, StillScreenRepeatsTheLastFrame) {
    test::ScriptedScreen screen;
    Deliveries got;
    VideoFeed feed(screen, {{11, 12}}, got.sink(), {1ms, 20ms});
    EXPECT_EQ(screen.lastExcluded(), (OwnWindows{{11, 12}}));
    const FramePtr frame = test::solidFrame(8, 4, 0xff0000ff);
    screen.emit(frame);
    ASSERT_TRUE(got.waitFor(3));
    for (const auto& delivered : got.snapshot()) EXPECT_EQ(delivered, frame);
}

TEST(VideoFeed, TheFirstRepeatAfterAChangeComesSoonerThanTheRest) {
    test::ScriptedScreen screen;
    Deliveries got;
    VideoFeed feed(screen, {}, got.sink(), {1ms, 300ms, 2, 10ms});
    screen.emit(test::solidFrame(8, 4, 0xff0000ff));
    ASSERT_TRUE(got.waitFor(3));
    std::lock_guard guard(got.lock);
    const auto& at = got.times;
    // The picture, a quick repeat, then the still pace (half of it is far
    // more than the quick repeat's wait on any machine).
    EXPECT_LT(at[1] - at[0], 150ms);
    EXPECT_GE(at[2] - at[1], 300ms);
}

TEST(VideoFeed, StillRepeatsSettleAfterTheRefiningOnesUntilAChangeOrARequest) {
    test::ScriptedScreen screen;
    Deliveries got;
    VideoFeed feed(screen, {}, got.sink(), {1ms, 5ms, 2});
    const FramePtr first = test::solidFrame(8, 4, 0xff0000ff, 0, 1);
    screen.emit(first);
    ASSERT_TRUE(got.waitFor(5));
    const auto snapshot = [&] {
        std::lock_guard guard(got.lock);
        return got.settled;
    };
    const std::vector<bool> early = snapshot();
    EXPECT_EQ(std::vector(early.begin(), early.begin() + 5),
              (std::vector<bool>{false, false, false, true, true}))
        << "the picture, two refining repeats, then settled ones";

    feed.repeatNow();  // a key frame for the viewer: the full rate again
    const FramePtr second = test::solidFrame(8, 4, 0xff00ff00, 0, 2);
    const std::size_t before = got.snapshot().size();
    screen.emit(second);
    ASSERT_TRUE(got.waitFor(before + 3));
    const auto frames = got.snapshot();
    const auto flags = snapshot();
    const auto changed = std::find(frames.begin() + before, frames.end(), second);
    ASSERT_NE(changed, frames.end());
    EXPECT_FALSE(flags[changed - frames.begin()]) << "a change is never settled";
    EXPECT_FALSE(flags[changed - frames.begin() + 1]) << "nor the first repeat after it";
}

TEST(VideoFeed, FramesComingTooSoonCollapseToTheNewest) {
    test::ScriptedScreen screen;
    Deliveries got;
    VideoFeed feed(screen, {}, got.sink(), {std::chrono::seconds(1), std::chrono::seconds(60)});
    std::vector<FramePtr> sent;
    for (int i = 0; i < 6; ++i) sent.push_back(test::solidFrame(4, 4, 0xff000000u + i, 0, i + 1));
    screen.emit(sent[0]);
    ASSERT_TRUE(got.waitFor(1));
    for (int i = 1; i < 6; ++i) screen.emit(sent[i]);
    ASSERT_TRUE(got.waitFor(2));
    const auto frames = got.snapshot();
    EXPECT_EQ(frames, (std::vector<FramePtr>{sent[0], sent[5]}));
}

TEST(VideoFeed, RepeatNowResendsTheLastFrameWithoutWaitingForTheStillScreenRepeat) {
    test::ScriptedScreen screen;
    Deliveries got;
    VideoFeed feed(screen, {}, got.sink(), {1ms, std::chrono::seconds(60)});
    feed.repeatNow();  // before any frame: nothing to repeat, and no empty delivery
    const FramePtr frame = test::solidFrame(4, 4, 0xff00ff00);
    screen.emit(frame);
    ASSERT_TRUE(got.waitFor(1));
    feed.repeatNow();
    ASSERT_TRUE(got.waitFor(2));
    feed.repeatNow();
    ASSERT_TRUE(got.waitFor(3));
    EXPECT_EQ(got.snapshot(), (std::vector<FramePtr>{frame, frame, frame}));
}

TEST(VideoFeed, NothingIsDeliveredAfterStop) {
    test::ScriptedScreen screen;
    Deliveries got;
    VideoFeed feed(screen, {}, got.sink(), {1ms, 5ms});
    screen.emit(test::solidFrame(4, 4, 1));
    ASSERT_TRUE(got.waitFor(1));
    feed.stop();
    EXPECT_EQ(screen.subscribers(), 0);
    const std::size_t count = got.snapshot().size();
    screen.emit(test::solidFrame(4, 4, 2));
    feed.stop();                        // idempotent
    std::this_thread::sleep_for(30ms);  // several repeat periods: none may come
    EXPECT_EQ(got.snapshot().size(), count);
}

}  // namespace
}  // namespace ov
