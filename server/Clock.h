#pragma once

#include <atomic>
#include <chrono>

namespace ov::server {

using Time = std::chrono::system_clock::time_point;
using Seconds = std::chrono::seconds;

// The wall clock the server reads; tests move a manual one by hand, so code
// expiry and rate windows are checked without sleeping.
// Thread: now() may be called from any thread.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Time now() const = 0;
};

class SystemClock final : public Clock {
  public:
    Time now() const override { return std::chrono::system_clock::now(); }
};

class ManualClock final : public Clock {
  public:
    explicit ManualClock(Time start = Time(std::chrono::seconds(1'800'000'000)))
        : now_(start.time_since_epoch().count()) {}
    Time now() const override { return Time(Time::duration(now_.load())); }
    void advance(Time::duration by) { now_ += by.count(); }

  private:
    std::atomic<Time::rep> now_;
};

inline long long unixSeconds(Time time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace ov::server
