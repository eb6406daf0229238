#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ov {

// Pixel buffers for frames, reused once the last frame holding one is dropped,
// so a steady capture does not allocate (and page-fault) megabytes per frame.
// Buffers of another size than the one asked for are let go (after a resize).
// Thread: take() from the producing thread; buffers come back from any thread,
// also after the pool is gone (they are then simply freed).
class FramePool {
  public:
    FramePool();

    // A buffer of exactly `bytes` bytes, its contents undefined.
    std::shared_ptr<std::uint8_t[]> take(std::size_t bytes);

    // Buffers waiting for reuse (for tests).
    std::size_t idleCount() const;

  private:
    struct Shelf {
        std::mutex lock;
        std::vector<std::unique_ptr<std::uint8_t[]>> idle;  // all of `bytes` bytes
        std::size_t bytes = 0;
    };
    // Enough for the frame being built, the one a consumer holds and one in flight.
    static constexpr std::size_t kMaxIdle = 3;

    std::shared_ptr<Shelf> shelf_;
};

}  // namespace ov
