#include "FakeScreenSource.h"

#include <algorithm>
#include <cstring>

namespace ov::test {

struct FakeScreenSource::State {
    // Held while frames are delivered, so ending a subscription waits out a
    // callback in progress.
    std::mutex deliveryLock;
    mutable std::mutex lock;  // guards the members below
    std::vector<FakeSubscription*> live;
    int made = 0;
    OwnWindows newestExcluded;
};

class FakeScreenSource::FakeSubscription : public ScreenSource::Subscription {
  public:
    FakeSubscription(std::shared_ptr<State> state, FrameCallback onFrame)
        : state_(std::move(state)), onFrame_(std::move(onFrame)) {}

    ~FakeSubscription() override {
        std::lock_guard delivery(state_->deliveryLock);
        std::lock_guard guard(state_->lock);
        std::erase(state_->live, this);
    }

    void deliver(const FramePtr& frame) { onFrame_(frame); }

  private:
    const std::shared_ptr<State> state_;
    const FrameCallback onFrame_;
};

FakeScreenSource::FakeScreenSource() : state_(std::make_shared<State>()) {}

FakeScreenSource::~FakeScreenSource() = default;

std::unique_ptr<ScreenSource::Subscription> FakeScreenSource::subscribe(
    FrameCallback onFrame, OwnWindows excludedWindows) {
    auto subscription = std::make_unique<FakeSubscription>(state_, std::move(onFrame));
    std::lock_guard guard(state_->lock);
    state_->live.push_back(subscription.get());
    ++state_->made;
    state_->newestExcluded = std::move(excludedWindows);
    return subscription;
}

void FakeScreenSource::push(FramePtr frame) {
    std::lock_guard delivery(state_->deliveryLock);
    std::vector<FakeSubscription*> targets;
    {
        std::lock_guard guard(state_->lock);
        targets = state_->live;
    }
    for (FakeSubscription* target : targets) target->deliver(frame);
}

int FakeScreenSource::activeSubscriptions() const {
    std::lock_guard guard(state_->lock);
    return static_cast<int>(state_->live.size());
}

int FakeScreenSource::subscriptionsMade() const {
    std::lock_guard guard(state_->lock);
    return state_->made;
}

OwnWindows FakeScreenSource::excludedWindows() const {
    std::lock_guard guard(state_->lock);
    return state_->newestExcluded;
}

FramePtr makeFrame(int width, int height, std::uint64_t sequence,
                   const std::function<std::uint32_t(int x, int y)>& pixel, int stride) {
    auto frame = std::make_shared<Frame>();
    frame->width = width;
    frame->height = height;
    frame->stride = std::max(stride, width * 4);
    frame->sequence = sequence;
    frame->captured = std::chrono::steady_clock::now();
    const std::size_t size = static_cast<std::size_t>(frame->stride) * height;
    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]());
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = bytes.get() + static_cast<std::size_t>(y) * frame->stride;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t value = pixel(x, y);
            std::memcpy(row + x * 4, &value, 4);  // little-endian: B, G, R, A
        }
    }
    frame->pixels = std::move(bytes);
    return frame;
}

}  // namespace ov::test
