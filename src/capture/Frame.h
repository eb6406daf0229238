#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ov {

// One captured picture of the main monitor: 32-bit B, G, R and a fourth byte
// that consumers ignore (padding, undefined on X11), row 0 at the top,
// `stride` bytes from one row to the next. A frame never changes once made and
// is shared read-only by every consumer (tile encoder, video feed); its pixels
// live until the last reference is dropped.
struct Frame {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row, at least width * 4
    // Grows by one with every new picture from the same source; an unchanged
    // screen gives no new sequence number.
    std::uint64_t sequence = 0;
    std::chrono::steady_clock::time_point captured;
    // The pixel storage, owned by the frame (or by whatever the deleter returns it to).
    std::shared_ptr<const std::uint8_t[]> pixels;

    const std::uint8_t* row(int y) const {
        return pixels.get() + static_cast<std::size_t>(y) * stride;
    }
    std::size_t byteSize() const { return static_cast<std::size_t>(stride) * height; }
};

using FramePtr = std::shared_ptr<const Frame>;

}  // namespace ov
