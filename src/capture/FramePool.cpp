#include "capture/FramePool.h"

namespace ov {

FramePool::FramePool() : shelf_(std::make_shared<Shelf>()) {}

std::shared_ptr<std::uint8_t[]> FramePool::take(std::size_t bytes) {
    std::unique_ptr<std::uint8_t[]> buffer;
    {
        std::lock_guard hold(shelf_->lock);
        if (shelf_->bytes != bytes) {
            shelf_->idle.clear();
            shelf_->bytes = bytes;
        }
        if (!shelf_->idle.empty()) {
            buffer = std::move(shelf_->idle.back());
            shelf_->idle.pop_back();
        }
    }
    if (!buffer) buffer.reset(new std::uint8_t[bytes]);
    std::weak_ptr<Shelf> home = shelf_;
    return std::shared_ptr<std::uint8_t[]>(buffer.release(), [home, bytes](std::uint8_t* pixels) {
        std::unique_ptr<std::uint8_t[]> owned(pixels);
        auto shelf = home.lock();
        if (!shelf) return;
        std::lock_guard hold(shelf->lock);
        if (shelf->bytes == bytes && shelf->idle.size() < kMaxIdle)
            shelf->idle.push_back(std::move(owned));
    });
}

std::size_t FramePool::idleCount() const {
    std::lock_guard hold(shelf_->lock);
    return shelf_->idle.size();
}

}  // namespace ov
