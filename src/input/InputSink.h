#pragma once

#include <cstdint>

namespace ov {

// A rectangle of the desktop in pixels, origin at the top-left.
struct ScreenRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// Where synthetic input goes: the desktop's pointer and keyboard. One body
// posts to the X server (XTest); tests use a recording one. Keys are named by
// X keysym values, buttons by X button numbers (1 left, 2 middle, 3 right,
// 4 and 5 the wheel).
// Thread: called only by its owner, one call at a time (OvInput holds its lock
// around every call), from whichever thread the owner runs on.
class InputSink {
  public:
    virtual ~InputSink() = default;

    // Whether events can be posted now. Opens the desktop connection on first
    // use and reopens it after it was lost. Called once before each batch.
    virtual bool ready() = 0;
    // The main display's rectangle, asked anew on every call.
    virtual ScreenRect mainDisplay() = 0;
    // Moves the pointer to an absolute desktop pixel.
    virtual void movePointer(int x, int y) = 0;
    // Presses or releases a mouse button where the pointer is.
    virtual void setButton(int button, bool down) = 0;
    // Presses or releases the key that makes `keysym` (used for modifiers, held
    // around another key). Every press must be matched by a release in the same
    // batch.
    virtual void setKey(std::uint32_t keysym, bool down) = 0;
    // Presses and releases the key that types `keysym` in the current keymap,
    // with Shift around it when the keysym sits on the shifted level.
    virtual void typeKey(std::uint32_t keysym) = 0;
    // End of a batch: sends everything and puts back any keymap change made
    // for it, so that nothing outlasts the batch.
    virtual void endBatch() = 0;
};

}  // namespace ov
