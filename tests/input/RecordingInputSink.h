#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input/InputSink.h"

namespace ov::test {

// What a RecordingInputSink saw, owned by the test. Entries read "ready",
// "move X Y", "button N down|up", "key 0xSYM down|up", "type 0xSYM", "end".
// The sink also checks the rules its owner must keep: no two calls at once, no
// release of a key it did not press, no key still down at the end of a batch.
class InputRecording {
  public:
    std::vector<std::string> entries() const {
        std::lock_guard guard(mutex);
        return log;
    }
    std::vector<std::string> faults() const {
        std::lock_guard guard(mutex);
        return broken;
    }
    void clear() {
        std::lock_guard guard(mutex);
        log.clear();
    }

    bool isReady = true;  // set before the sink is used
    ScreenRect display{0, 0, 1000, 500};
    // What typing one key costs, set before the sink is used (a keymap change
    // and the time clients need to read it, on a real display).
    std::chrono::microseconds typeCost{0};

    std::size_t count(const std::string& prefix) const {
        std::lock_guard guard(mutex);
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(),
                          [&](const std::string& entry) { return entry.starts_with(prefix); }));
    }

  private:
    friend class RecordingInputSink;
    void add(std::string entry) {
        std::lock_guard guard(mutex);
        log.push_back(std::move(entry));
    }
    void fault(std::string what) {
        std::lock_guard guard(mutex);
        broken.push_back(std::move(what));
    }

    mutable std::mutex mutex;
    std::vector<std::string> log;
    std::vector<std::string> broken;
};

inline std::string keysymText(std::uint32_t keysym) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", keysym);
    return text;
}

class RecordingInputSink final : public InputSink {
  public:
    explicit RecordingInputSink(InputRecording& recording) : recording(recording) {}

    bool ready() override {
        Call call(*this);
        recording.add("ready");
        return recording.isReady;
    }
    ScreenRect mainDisplay() override { return recording.display; }
    void movePointer(int x, int y) override {
        Call call(*this);
        recording.add("move " + std::to_string(x) + " " + std::to_string(y));
    }
    void setButton(int button, bool down) override {
        Call call(*this);
        recording.add("button " + std::to_string(button) + (down ? " down" : " up"));
    }
    void setKey(std::uint32_t keysym, bool down) override {
        Call call(*this);
        if (down && !heldKeys.insert(keysym).second)
            recording.fault("pressed twice: " + keysymText(keysym));
        if (!down && heldKeys.erase(keysym) == 0)
            recording.fault("released unheld: " + keysymText(keysym));
        recording.add("key " + keysymText(keysym) + (down ? " down" : " up"));
    }
    void typeKey(std::uint32_t keysym) override {
        Call call(*this);
        if (recording.typeCost.count() > 0) std::this_thread::sleep_for(recording.typeCost);
        recording.add("type " + keysymText(keysym));
    }
    void endBatch() override {
        Call call(*this);
        if (!heldKeys.empty()) recording.fault("key held at the end of a batch");
        recording.add("end");
    }

  private:
    // Notes calls that overlap: the owner must serialise them.
    struct Call {
        explicit Call(RecordingInputSink& sink) : sink(sink) {
            if (sink.inCall.exchange(true)) sink.recording.fault("calls overlap");
        }
        ~Call() { sink.inCall = false; }
        RecordingInputSink& sink;
    };

    InputRecording& recording;
    std::atomic<bool> inCall{false};
    std::set<std::uint32_t> heldKeys;
};

}  // namespace ov::test
