#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <vector>

#include "XvfbServer.h"
#include "capture/x11/SharedSegments.h"

// Shared-memory segments lent as frame storage, on a private Xvfb.

namespace ov::x11 {
namespace {

constexpr std::size_t kBytes = 64 * 64 * 4;

class SharedSegmentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
        connection_ = xcb_connect(xvfb_.display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(connection_), 0);
    }
    void TearDown() override { xcb_disconnect(connection_); }

    std::vector<SharedSegments::Lent> takeSome(SharedSegments& segments, int count,
                                               std::size_t bytes = kBytes) {
        std::vector<SharedSegments::Lent> lent;
        for (int i = 0; i < count; ++i) {
            std::optional<SharedSegments::Lent> one = segments.take(bytes);
            EXPECT_TRUE(one.has_value());
            if (one) lent.push_back(std::move(*one));
        }
        return lent;
    }

    test::XvfbServer xvfb_{"320x240x24"};
    xcb_connection_t* connection_ = nullptr;
};

TEST_F(SharedSegmentsTest, LentSegmentsAreDistinctAndComeBackForReuse) {
    SharedSegments segments(connection_);
    std::vector<SharedSegments::Lent> lent = takeSome(segments, 3);
    ASSERT_EQ(lent.size(), 3u);
    EXPECT_NE(lent[0].pixels.get(), lent[1].pixels.get());
    EXPECT_NE(lent[1].pixels.get(), lent[2].pixels.get());
    EXPECT_NE(lent[0].segment, lent[1].segment);
    EXPECT_EQ(segments.attachedCount(), 3u);

    std::uint8_t* returned = lent[1].pixels.get();
    lent.erase(lent.begin() + 1);
    std::optional<SharedSegments::Lent> again = segments.take(kBytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pixels.get(), returned) << "the returned segment is lent again";
    EXPECT_EQ(segments.attachedCount(), 3u);
}

TEST_F(SharedSegmentsTest, KeepsOneIdleBesideTheOneTakenAndNoneOfAnOldSize) {
    SharedSegments segments(connection_);
    takeSome(segments, 4);  // all four come back at once
    std::optional<SharedSegments::Lent> next = segments.take(kBytes);
    ASSERT_TRUE(next);
    EXPECT_EQ(segments.attachedCount(), 2u) << "the lent one and one idle";

    next.reset();
    std::optional<SharedSegments::Lent> resized = segments.take(kBytes * 2);
    ASSERT_TRUE(resized);
    EXPECT_EQ(segments.attachedCount(), 1u) << "a resize lets the old segments go";
}

TEST_F(SharedSegmentsTest, PixelsOutliveTheSegments) {
    std::shared_ptr<std::uint8_t[]> kept;
    {
        SharedSegments segments(connection_);
        std::optional<SharedSegments::Lent> lent = segments.take(kBytes);
        ASSERT_TRUE(lent);
        kept = lent->pixels;
        kept[kBytes - 1] = 7;
    }
    EXPECT_EQ(kept[kBytes - 1], 7);  // still mapped: unmapped when dropped here
}

}  // namespace
}  // namespace ov::x11
