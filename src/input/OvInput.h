#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "input/InputEvent.h"
#include "input/InputSink.h"

namespace ov {

// Turns the engineer's input events, decoded from the wire by
// decodeInputEvents(), into synthetic pointer and keyboard events on the main
// display. Remembers the mouse buttons it pressed so that they can
// be released when control ends. Keys are never left down: each key and its
// modifiers are pressed and released within the event.
// Thread: apply() runs on WebRTC callback threads and the tile thread,
// releaseAll() on the session thread or the media teardown queue; one lock
// makes each batch and each release atomic. releaseAll() cuts the typing of
// a batch in progress short (at its next character), so it never waits
// behind a long text.
class OvInput {
  public:
    // The most characters one batch types; the rest is dropped. Typing a
    // character missing from the keymap costs milliseconds (a keymap change
    // and the time clients need to read it), so an unbounded text would hold
    // the injector for seconds.
    static constexpr std::size_t kLongestTypedText = 4096;

    // Posts to this desktop session's sink (Wayland or X11, as
    // currentDesktopSession() says), connecting on first use.
    OvInput();
    explicit OvInput(std::unique_ptr<InputSink> sink);
    ~OvInput();
    OvInput(const OvInput&) = delete;
    OvInput& operator=(const OvInput&) = delete;

    // Injects the events in list order. An empty list does nothing; a batch
    // that cannot be posted (no display, no XTest) is dropped whole.
    void apply(const std::vector<InputEvent>& events);
    // Cuts the typing of the batch in progress short, then releases every held
    // button where the pointer is now and forgets them.
    void releaseAll();

  private:
    // Under lock_, for one batch.
    struct Batch {
        std::uint64_t releasesAtStart = 0;  // releases_ when the batch was handed in
        std::size_t typed = 0;              // characters typed so far
    };
    bool cutShort(const Batch& batch) const;
    void movePointer(const PointerAt& at);
    void inject(const PointerMove& move, Batch& batch);
    void inject(const ButtonChange& change, Batch& batch);
    void inject(const WheelTurn& wheel, Batch& batch);
    void inject(const TypedText& text, Batch& batch);
    void inject(const KeyPress& key, Batch& batch);

    const std::unique_ptr<InputSink> sink_;
    std::atomic<std::uint64_t> releases_{0};  // counts releaseAll() calls; read without the lock
    std::mutex lock_;
    std::set<MouseButton> heldButtons_;  // guarded by lock_
    bool saidTextCut_ = false;           // guarded by lock_
};

}  // namespace ov
