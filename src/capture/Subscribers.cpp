#include "capture/Subscribers.h"

#include <algorithm>

namespace ov {

struct Subscribers::Subscriber {
    ScreenSource::FrameCallback onFrame;  // fixed once subscribed
    OwnWindows excluded;                  // fixed once subscribed
    bool wantsFrame = true;               // guarded by stateLock_: send the current picture
};

namespace {

class EndingSubscription final : public ScreenSource::Subscription {
  public:
    explicit EndingSubscription(std::function<void()> end) : end_(std::move(end)) {}
    ~EndingSubscription() override { end_(); }

  private:
    const std::function<void()> end_;
};

}  // namespace

Subscribers::Handle Subscribers::add(ScreenSource::FrameCallback onFrame, OwnWindows excluded) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->onFrame = std::move(onFrame);
    subscriber->excluded = std::move(excluded);
    std::lock_guard hold(stateLock_);
    subscribers_.push_back(subscriber);
    // Without windows of its own it only wants the current picture, not a new grab.
    if (!subscriber->excluded.empty()) excludedChanged_ = true;
    return subscriber;
}

bool Subscribers::remove(const Handle& subscriber) {
    bool last = false;
    {
        std::lock_guard hold(stateLock_);
        std::erase(subscribers_, subscriber);
        if (!subscriber->excluded.empty()) excludedChanged_ = true;
        last = subscribers_.empty();
    }
    // A delivery that picked this subscriber before it was removed ends first.
    { std::lock_guard waitOut(deliveryLock_); }
    return last;
}

void Subscribers::deliver(const FramePtr& frame, bool toAll) {
    std::lock_guard delivering(deliveryLock_);
    std::vector<Handle> receivers;
    {
        std::lock_guard hold(stateLock_);
        for (const auto& subscriber : subscribers_) {
            if (!toAll && !subscriber->wantsFrame) continue;
            subscriber->wantsFrame = false;
            receivers.push_back(subscriber);
        }
    }
    for (const auto& receiver : receivers) receiver->onFrame(frame);
}

bool Subscribers::anyoneWaiting() {
    std::lock_guard hold(stateLock_);
    return std::any_of(subscribers_.begin(), subscribers_.end(),
                       [](const auto& subscriber) { return subscriber->wantsFrame; });
}

std::optional<OwnWindows> Subscribers::excludedIfChanged() {
    std::lock_guard hold(stateLock_);
    if (!excludedChanged_) return std::nullopt;
    excludedChanged_ = false;
    OwnWindows excluded;
    for (const auto& subscriber : subscribers_) excluded.merge(subscriber->excluded);
    return excluded;
}

std::unique_ptr<ScreenSource::Subscription> Subscribers::subscription(std::function<void()> end) {
    return std::make_unique<EndingSubscription>(std::move(end));
}

}  // namespace ov
