#include <gtest/gtest.h>

#include "capture/FramePool.h"

namespace ov {
namespace {

TEST(FramePool, ReusesReturnedBuffersOfTheSameSizeOnly) {
    FramePool pool;
    std::uint8_t* first = nullptr;
    {
        auto buffer = pool.take(4096);
        first = buffer.get();
        auto held = pool.take(4096);
        EXPECT_NE(held.get(), first);
    }
    EXPECT_EQ(pool.idleCount(), 2u);
    auto reused = pool.take(4096);
    EXPECT_TRUE(reused.get() != nullptr);
    EXPECT_EQ(pool.idleCount(), 1u);
    // A new size (a resize) lets the old buffers go.
    auto bigger = pool.take(8192);
    EXPECT_EQ(pool.idleCount(), 0u);
    reused.reset();
    EXPECT_EQ(pool.idleCount(), 0u) << "a buffer of the old size is freed, not kept";
}

TEST(FramePool, BuffersOutliveThePool) {
    std::shared_ptr<std::uint8_t[]> kept;
    {
        FramePool pool;
        kept = pool.take(64);
        kept[63] = 7;
    }
    EXPECT_EQ(kept[63], 7);  // freed only now, without the pool (ASan checks)
}

}  // namespace
}  // namespace ov
