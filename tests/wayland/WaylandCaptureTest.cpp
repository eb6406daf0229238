#include <gtest/gtest.h>

#include "FrameLog.h"
#include "WaylandFixture.h"
#include "capture/ScreenSource.h"

// The screen source on a headless sway: the desktop portal's screen cast
// over PipeWire, showing what a Wayland client paints.

namespace ov {
namespace {

// The test client's colours by quadrant: top-left, top-right, bottom-left, bottom-right.
constexpr std::uint32_t kFirstSet[4] = {0xd02020, 0x20b040, 0x2040d0, 0xe0c020};
constexpr std::uint32_t kSecondSet[4] = {0x20b040, 0xd02020, 0xe0c020, 0x2040d0};

// Whether a frame of the whole output shows the colours, checked over a block in each
// quadrant away from the middle (where the pointer may be drawn).
bool showsColours(const Frame& frame, const std::uint32_t (&colours)[4]) {
    if (frame.width != test::WaylandSession::kWidth ||
        frame.height != test::WaylandSession::kHeight)
        return false;
    return solid(frame, 100, 100, 200, 150, colours[0]) &&
           solid(frame, 980, 100, 200, 150, colours[1]) &&
           solid(frame, 100, 550, 200, 150, colours[2]) &&
           solid(frame, 980, 550, 200, 150, colours[3]);
}

class WaylandCaptureTest : public test::WaylandFixture {};

TEST_F(WaylandCaptureTest, ShowsWhatAClientPaintsAndItsChanges) {
    ASSERT_NO_FATAL_FAILURE(startClient());
    // The session's own source: this is a Wayland session, so the portal's.
    std::shared_ptr<ScreenSource> source = ScreenSource::shared();
    ASSERT_NE(source, nullptr) << session_->logs();
    FrameLog log;
    auto subscription = source->subscribe(log.callback(), {});
    FramePtr first = log.waitFor([](const Frame& f) { return showsColours(f, kFirstSet); });
    ASSERT_NE(first, nullptr) << session_->logs();
    EXPECT_EQ(first->stride, test::WaylandSession::kWidth * 4);
    EXPECT_EQ(first->row(400)[200 * 4 + 3], 0xff) << "opaque";

    swapClientColours();
    FramePtr swapped = log.waitFor([](const Frame& f) { return showsColours(f, kSecondSet); });
    ASSERT_NE(swapped, nullptr) << clientOutput() << session_->logs();
    EXPECT_GT(swapped->sequence, first->sequence);
    EXPECT_GT(swapped->captured, first->captured);

    // A second subscriber gets the current picture at once, from the same capture.
    FrameLog second;
    auto secondSubscription = source->subscribe(second.callback(), {});
    FramePtr current = second.waitForAny();
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(showsColours(*current, kSecondSet));
}

TEST_F(WaylandCaptureTest, CapturesAgainAfterTheLastSubscriptionEnded) {
    ASSERT_NO_FATAL_FAILURE(startClient());
    std::shared_ptr<ScreenSource> source = ScreenSource::shared();
    ASSERT_NE(source, nullptr) << session_->logs();
    {
        FrameLog log;
        auto subscription = source->subscribe(log.callback(), {});
        ASSERT_NE(log.waitFor([](const Frame& f) { return showsColours(f, kFirstSet); }), nullptr)
            << session_->logs();
    }
    // A new portal session (with the first one's restore token) and a new stream.
    swapClientColours();
    ASSERT_TRUE(waitForClientLine("swapped 1"));
    FrameLog log;
    auto subscription = source->subscribe(log.callback(), {});
    EXPECT_NE(log.waitFor([](const Frame& f) { return showsColours(f, kSecondSet); }), nullptr)
        << session_->logs();
}

}  // namespace
}  // namespace ov
