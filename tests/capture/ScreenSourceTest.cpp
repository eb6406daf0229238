#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FrameLog.h"
#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/x11/X11ScreenSource.h"

// The X11 screen source on a private Xvfb, with a test client drawing windows.

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRed = 0xd02020;
constexpr std::uint32_t kGreen = 0x20b040;
constexpr std::uint32_t kBlue = 0x2040d0;
constexpr std::uint32_t kMask = 0x404040;  // the flat fill over excluded windows

// Capture threads of this process, by the name they run under.
int captureThreads() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            count += name == "KT OV capture";
        }
        closedir(tasks);
    }
    return count;
}

class ScreenSourceTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(desktop_.connected());
        desktop_.warpPointer(5, 5);  // out of the way of the windows
        source_ = makeX11ScreenSource(xvfb_.display(), {.sharedMemory = GetParam()});
        ASSERT_NE(source_, nullptr);
    }

    test::XvfbServer xvfb_{"640x480x24"};
    test::XPainter desktop_{xvfb_.display()};
    std::shared_ptr<ScreenSource> source_;
};

TEST_P(ScreenSourceTest, SeesWhatAClientDraws) {
    const auto window = desktop_.window(100, 120, 60, 40, kRed);
    FrameLog log;
    auto subscription = source_->subscribe(log.callback(), {});
    FramePtr first = log.waitFor([](const Frame& f) { return solid(f, 100, 120, 60, 40, kRed); });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width, 640);
    EXPECT_EQ(first->height, 480);
    EXPECT_GE(first->stride, 640 * 4);
    EXPECT_NE(rgbAt(*first, 99, 120), kRed);
    EXPECT_NE(rgbAt(*first, 160, 159), kRed);

    desktop_.fill(window, kBlue);
    FramePtr redrawn =
        log.waitFor([](const Frame& f) { return solid(f, 100, 120, 60, 40, kBlue); });
    ASSERT_NE(redrawn, nullptr);
    EXPECT_GT(redrawn->sequence, first->sequence);
    EXPECT_GT(redrawn->captured, first->captured);
    // Grabs go into storage of their own while a consumer holds a frame.
    EXPECT_TRUE(solid(*first, 100, 120, 60, 40, kRed)) << "a held frame keeps its picture";
}

TEST_P(ScreenSourceTest, MasksExcludedWindowsWhereTheyAreNow) {
    const auto agent = desktop_.window(200, 100, 80, 50, kGreen);
    desktop_.window(400, 300, 40, 40, kRed);  // another window: never masked
    FrameLog log;
    auto subscription = source_->subscribe(log.callback(), OwnWindows{{agent}});
    FramePtr masked = log.waitFor([](const Frame& f) { return solid(f, 400, 300, 40, 40, kRed); });
    ASSERT_NE(masked, nullptr);
    EXPECT_TRUE(solid(*masked, 200, 100, 80, 50, kMask));

    desktop_.move(agent, 20, 300);
    FramePtr moved = log.waitFor([](const Frame& f) { return solid(f, 20, 300, 80, 50, kMask); });
    ASSERT_NE(moved, nullptr);
    EXPECT_FALSE(solid(*moved, 200, 100, 80, 50, kMask)) << "the old place shows the desktop again";
}

TEST_P(ScreenSourceTest, NoNewFrameWhileNothingChangesThenOneForTheChange) {
    const auto window = desktop_.window(50, 50, 30, 30, kRed);
    FrameLog log;
    auto subscription = source_->subscribe(log.callback(), {});
    ASSERT_NE(log.waitFor([](const Frame& f) { return solid(f, 50, 50, 30, 30, kRed); }), nullptr);
    // Eight frame intervals of a still screen.
    std::this_thread::sleep_for(270ms);
    const std::size_t settled = log.count();
    std::this_thread::sleep_for(270ms);
    EXPECT_EQ(log.count(), settled);

    desktop_.fill(window, kGreen);
    FramePtr changed = log.waitForAny(settled);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->sequence, log.frames()[settled - 1]->sequence + 1);
}

TEST_P(ScreenSourceTest, AChangeDrawnInTwoGoesOutAsOnePicture) {
    // A settle long beside the gap between the parts, so that no scheduling
    // delay splits them; without one the first part is grabbed alone.
    source_ =
        makeX11ScreenSource(xvfb_.display(), {.sharedMemory = GetParam(), .damageSettle = 300ms});
    const auto left = desktop_.window(100, 100, 40, 40, kRed);
    const auto right = desktop_.window(300, 100, 40, 40, kRed);
    FrameLog log;
    auto subscription = source_->subscribe(log.callback(), {});
    ASSERT_NE(log.waitFor([](const Frame& f) { return solid(f, 300, 100, 40, 40, kRed); }),
              nullptr);
    std::this_thread::sleep_for(100ms);  // quiet: the next change's slot is open
    const std::size_t before = log.count();

    desktop_.fill(left, kBlue);
    std::this_thread::sleep_for(30ms);
    desktop_.fill(right, kBlue);
    FramePtr changed = log.waitForAny(before);
    ASSERT_NE(changed, nullptr);
    EXPECT_TRUE(solid(*changed, 100, 100, 40, 40, kBlue));
    EXPECT_TRUE(solid(*changed, 300, 100, 40, 40, kBlue)) << "the second part came later";
}

TEST_P(ScreenSourceTest, DrawsThePointerAndAMoveIsAChange) {
    desktop_.window(300, 200, 100, 100, kBlue);
    desktop_.warpPointer(320, 220);
    FrameLog log;
    auto subscription = source_->subscribe(log.callback(), {});
    FramePtr first = log.waitFor([](const Frame& f) { return rgbAt(f, 399, 299) == kBlue; });
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(solid(*first, 312, 212, 17, 17, kBlue)) << "no pointer drawn";
    EXPECT_TRUE(solid(*first, 360, 260, 17, 17, kBlue));

    const std::size_t seen = log.count();
    desktop_.warpPointer(368, 268);
    FramePtr moved =
        log.waitFor([](const Frame& f) { return solid(f, 312, 212, 17, 17, kBlue); }, seen);
    ASSERT_NE(moved, nullptr);
    EXPECT_FALSE(solid(*moved, 360, 260, 17, 17, kBlue));
}

TEST_P(ScreenSourceTest, FollowsAResizeOfTheMonitor) {
    FrameLog log;
    auto subscription = source_->subscribe(log.callback(), {});
    ASSERT_NE(log.waitForAny(), nullptr);
    ASSERT_TRUE(desktop_.resizeScreen(400, 300));
    desktop_.window(350, 250, 50, 50, kGreen);
    FramePtr resized = log.waitFor([](const Frame& f) {
        return f.width == 400 && f.height == 300 && solid(f, 350, 250, 50, 50, kGreen);
    });
    ASSERT_NE(resized, nullptr);
    EXPECT_GE(resized->stride, 400 * 4);
}

TEST_P(ScreenSourceTest, TwoSubscribersShareOneCapture) {
    const auto window = desktop_.window(10, 400, 50, 50, kRed);
    FrameLog first;
    FrameLog second;
    auto one = source_->subscribe(first.callback(), {});
    FramePtr current =
        first.waitFor([](const Frame& f) { return solid(f, 10, 400, 50, 50, kRed); });
    ASSERT_NE(current, nullptr);
    // A late subscriber gets the current picture at once, although nothing changed.
    auto two = source_->subscribe(second.callback(), {});
    FramePtr joined = second.waitForAny();
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(joined->sequence, first.frames().back()->sequence);
    EXPECT_EQ(captureThreads(), 1);

    const std::size_t firstSeen = first.count();
    const std::size_t secondSeen = second.count();
    desktop_.fill(window, kBlue);
    auto isBlue = [](const Frame& f) { return solid(f, 10, 400, 50, 50, kBlue); };
    FramePtr a = first.waitFor(isBlue, firstSeen);
    FramePtr b = second.waitFor(isBlue, secondSeen);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b) << "one grab, the same frame for both";
}

TEST_P(ScreenSourceTest, NothingAfterUnsubscribeAndNoThreadLeft) {
    // Ended before the capture could start.
    source_->subscribe([](FramePtr) {}, {}).reset();
    EXPECT_EQ(captureThreads(), 0);

    const auto window = desktop_.window(100, 100, 40, 40, kRed);
    FrameLog log;
    auto subscription = source_->subscribe(log.callback(), {});
    ASSERT_NE(log.waitForAny(), nullptr);
    EXPECT_EQ(captureThreads(), 1);
    subscription.reset();
    const std::size_t ended = log.count();
    EXPECT_EQ(captureThreads(), 0);
    desktop_.fill(window, kGreen);
    desktop_.warpPointer(110, 110);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.count(), ended);

    // A new subscription starts the capture again, with sequence numbers that go on.
    FrameLog later;
    auto again = source_->subscribe(later.callback(), {});
    FramePtr restarted =
        later.waitFor([](const Frame& f) { return solid(f, 124, 124, 16, 16, kGreen); });
    ASSERT_NE(restarted, nullptr);
    EXPECT_GT(restarted->sequence, log.frames().back()->sequence);
}

INSTANTIATE_TEST_SUITE_P(Grabs, ScreenSourceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "GetImage"; });

TEST(ScreenSourceEnd, TheDisplayGoingAwayEndsTheCapture) {
    auto xvfb = std::make_unique<test::XvfbServer>("320x200x24");
    ASSERT_FALSE(xvfb->display().empty());
    auto source = makeX11ScreenSource(xvfb->display());
    ASSERT_NE(source, nullptr);
    FrameLog log;
    auto subscription = source->subscribe(log.callback(), {});
    ASSERT_NE(log.waitForAny(), nullptr);
    xvfb.reset();
    for (int wait = 0; wait < 500 && captureThreads() > 0; ++wait)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(captureThreads(), 0);
    subscription.reset();  // returns: nothing left to wait for
}

TEST(ScreenSourceFactory, NullWithoutADisplay) { EXPECT_EQ(makeX11ScreenSource(":9999"), nullptr); }

}  // namespace
}  // namespace ov
