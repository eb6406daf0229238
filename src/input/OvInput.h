#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/Json.h"
#include "input/InputSink.h"

namespace ov {

// Turns the engineer's input events (JSON objects: "kind" with "x", "y",
// "button", "code", "text", "mods") into synthetic pointer and keyboard events
// on the main display. Remembers the mouse buttons it pressed so that they can
// be released when control ends. Keys are never left down: each key and its
// modifiers are pressed and released within the event.
// Thread: apply() runs on WebRTC callback threads and the tile thread,
// releaseAll() on the session thread; one lock makes each batch and each
// release atomic.
class OvInput {
  public:
    // Posts to this desktop's X display ($DISPLAY), connecting on first use.
    OvInput();
    explicit OvInput(std::unique_ptr<InputSink> sink);
    ~OvInput();
    OvInput(const OvInput&) = delete;
    OvInput& operator=(const OvInput&) = delete;

    // Injects the events in list order. An empty list does nothing; a batch
    // that cannot be posted (no display, no XTest) is dropped whole.
    void apply(const std::vector<JsonObject>& events);
    // Releases every held button where the pointer is now and forgets them.
    void releaseAll();

  private:
    void mouseMove(const JsonObject& event);
    void pressButton(const JsonObject& event, bool down);
    void wheel(const JsonObject& event);
    void typeText(const JsonObject& event);
    void pressKey(const JsonObject& event);

    std::unique_ptr<InputSink> sink;
    std::set<std::string> heldButtons;  // guarded by lock
    std::recursive_mutex lock;
};

}  // namespace ov
