#include "ScriptedScreen.h"

#include <algorithm>
#include <cstring>

namespace ov::test {

class ScriptedScreen::Handle : public ScreenSource::Subscription {
  public:
    Handle(ScriptedScreen& owner, std::shared_ptr<Entry> entry)
        : owner_(owner), entry_(std::move(entry)) {}
    ~Handle() override {
        {
            std::lock_guard guard(owner_.lock_);
            std::erase(owner_.entries_, entry_);
        }
        std::lock_guard wait(owner_.emitLock_);  // no callback after this returns
    }

  private:
    ScriptedScreen& owner_;
    std::shared_ptr<Entry> entry_;
};

std::unique_ptr<ScreenSource::Subscription> ScriptedScreen::subscribe(FrameCallback onFrame,
                                                                      OwnWindows excluded) {
    auto entry = std::make_shared<Entry>(Entry{std::move(onFrame)});
    std::lock_guard guard(lock_);
    entries_.push_back(entry);
    ++ever_;
    lastExcluded_ = std::move(excluded);
    return std::make_unique<Handle>(*this, entry);
}

void ScriptedScreen::emit(const FramePtr& frame) {
    std::lock_guard emitting(emitLock_);
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard guard(lock_);
        entries = entries_;
    }
    for (const auto& entry : entries) entry->callback(frame);
}

int ScriptedScreen::subscribers() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(entries_.size());
}

int ScriptedScreen::subscriptionsEver() const {
    std::lock_guard guard(lock_);
    return ever_;
}

OwnWindows ScriptedScreen::lastExcluded() const {
    std::lock_guard guard(lock_);
    return lastExcluded_;
}

FramePtr solidFrame(int width, int height, std::uint32_t bgra, int padding,
                    std::uint64_t sequence) {
    auto frame = std::make_shared<Frame>();
    frame->width = width;
    frame->height = height;
    frame->stride = width * 4 + padding;
    frame->sequence = sequence;
    frame->captured = std::chrono::steady_clock::now();
    std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[frame->byteSize()]);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::memcpy(pixels.get() + static_cast<std::size_t>(y) * frame->stride + x * 4, &bgra,
                        4);
    frame->pixels = pixels;
    return frame;
}

}  // namespace ov::test
