#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/OvUI.h"

namespace ov::test {

// Records every window call as one line of text, e.g. "showAsking: Milo", and
// checks that each arrives on the main thread it was given.
class RecordingUi : public OvUI {
  public:
    void expectMainThread(std::thread::id id) {
        std::lock_guard guard(lock_);
        mainThread_ = id;
    }

    void setCode(const std::string& code, std::optional<TimePoint> expires) override {
        std::string line = "setCode: " + code;
        if (expires)
            line += " expires " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     expires->time_since_epoch())
                                                     .count());
        record(line);
    }
    void setStatus(const std::string& text) override { record("setStatus: " + text); }
    void showBusy(const std::string& message) override { record("showBusy: " + message); }
    void showStopped(const std::string& message) override { record("showStopped: " + message); }
    void showError(const std::string& message) override { record("showError: " + message); }
    void showEnded(const std::string& message) override { record("showEnded: " + message); }
    void showWaiting(const std::optional<std::string>& note) override {
        record(note ? "showWaiting: " + *note : "showWaiting");
    }
    void showAsking(const std::string& tech) override { record("showAsking: " + tech); }
    void showConnecting(const std::string& tech) override { record("showConnecting: " + tech); }
    void showLive(const std::string& tech) override { record("showLive: " + tech); }
    OwnWindows ownWindows() override { return {}; }

    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    bool offThread() const {
        std::lock_guard guard(lock_);
        return offThread_;
    }

    // Waits until a call equal to line has been recorded `count` times in all.
    bool waitFor(const std::string& line, std::size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            std::size_t seen = 0;
            for (const auto& call : calls_)
                if (call == line) ++seen;
            return seen >= count;
        });
    }

    std::size_t count(const std::string& line) const {
        std::lock_guard guard(lock_);
        std::size_t seen = 0;
        for (const auto& call : calls_)
            if (call == line) ++seen;
        return seen;
    }

  private:
    void record(std::string line) {
        {
            std::lock_guard guard(lock_);
            if (mainThread_ != std::thread::id() && std::this_thread::get_id() != mainThread_)
                offThread_ = true;
            calls_.push_back(std::move(line));
        }
        changed_.notify_all();
    }

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::thread::id mainThread_;
    bool offThread_ = false;
};

}  // namespace ov::test
