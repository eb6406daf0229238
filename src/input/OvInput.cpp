#include "input/OvInput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "input/KeyTable.h"
#include "input/wayland/WaylandInputSink.h"
#include "input/x11/X11InputSink.h"
#include "platform/DesktopSession.h"

#include <X11/keysym.h>

namespace ov {
namespace {

// One wheel event of the viewer scrolls three clicks (buttons 4 up, 5 down).
constexpr int kWheelClicks = 3;
constexpr int kWheelUp = 4;
constexpr int kWheelDown = 5;

int buttonNumber(MouseButton button) {
    switch (button) {
        case MouseButton::right:
            return 3;
        case MouseButton::middle:
            return 2;
        case MouseButton::left:
            break;
    }
    return 1;
}

std::uint32_t modifierKeysym(Modifier modifier) {
    switch (modifier) {
        case Modifier::ctrl:
            return XK_Control_L;
        case Modifier::alt:
            return XK_Alt_L;
        case Modifier::shift:
            return XK_Shift_L;
        case Modifier::win:
            break;
    }
    return XK_Super_L;
}

// One pixel coordinate from a fraction of the display: the far edge maps to the
// last pixel of the display, never to the first pixel of its neighbour.
int pixel(double fraction, int start, int length) {
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    const int offset = static_cast<int>(std::floor(clamped * length));
    return start + std::clamp(offset, 0, std::max(length, 1) - 1);
}

// The sink for the desktop session the agent runs in.
std::unique_ptr<InputSink> makeSessionInputSink() {
    return currentDesktopSession() == DesktopSession::wayland ? makeWaylandInputSink()
                                                              : makeX11InputSink();
}

}  // namespace

OvInput::OvInput() : OvInput(makeSessionInputSink()) {}

OvInput::OvInput(std::unique_ptr<InputSink> sink) : sink_(std::move(sink)) {}

OvInput::~OvInput() = default;

bool OvInput::cutShort(const Batch& batch) const {
    return releases_.load() != batch.releasesAtStart;
}

void OvInput::apply(const std::vector<InputEvent>& events) {
    if (events.empty()) return;
    Batch batch{releases_.load()};
    std::lock_guard guard(lock_);
    if (!sink_->ready()) return;
    for (const InputEvent& event : events) {
        std::visit([&](const auto& e) { inject(e, batch); }, event);
    }
    sink_->endBatch();
}

void OvInput::releaseAll() {
    ++releases_;  // a batch in progress stops typing at its next character and lets go of the lock
    std::lock_guard guard(lock_);
    if (heldButtons_.empty()) return;
    if (sink_->ready()) {
        for (MouseButton button : heldButtons_) sink_->setButton(buttonNumber(button), false);
        sink_->endBatch();
    }
    heldButtons_.clear();
}

void OvInput::movePointer(const PointerAt& at) {
    const ScreenRect display = sink_->mainDisplay();
    sink_->movePointer(pixel(at.x, display.left, display.width),
                       pixel(at.y, display.top, display.height));
}

void OvInput::inject(const PointerMove& move, Batch&) { movePointer(move.at); }

void OvInput::inject(const ButtonChange& change, Batch&) {
    // X has no drag event: moving while the button is held is the drag.
    movePointer(change.at);
    if (change.down)
        heldButtons_.insert(change.button);
    else
        heldButtons_.erase(change.button);
    sink_->setButton(buttonNumber(change.button), change.down);
}

void OvInput::inject(const WheelTurn& wheel, Batch&) {
    const int button = wheel.up ? kWheelUp : kWheelDown;
    for (int click = 0; click < kWheelClicks; ++click) {
        sink_->setButton(button, true);
        sink_->setButton(button, false);
    }
}

void OvInput::inject(const TypedText& text, Batch& batch) {
    for (std::uint32_t keysym : KeyTable::keysymsForText(text.text)) {
        // Control ended meanwhile: the rest of a long text is not typed, so the
        // release need not wait for it. Everything else in a batch is quick.
        if (cutShort(batch)) return;
        if (batch.typed == kLongestTypedText) {
            if (!std::exchange(saidTextCut_, true))
                std::fprintf(stderr,
                             "Orvela: text beyond %zu characters in one batch was not typed.\n",
                             kLongestTypedText);
            return;
        }
        ++batch.typed;
        sink_->typeKey(keysym);
    }
}

void OvInput::inject(const KeyPress& key, Batch&) {
    const std::optional<std::uint32_t> keysym = KeyTable::keysymForViewerKey(key.code);
    if (!keysym) return;
    for (Modifier modifier : key.modifiers) sink_->setKey(modifierKeysym(modifier), true);
    sink_->typeKey(*keysym);
    for (auto it = key.modifiers.rbegin(); it != key.modifiers.rend(); ++it)
        sink_->setKey(modifierKeysym(*it), false);
}

}  // namespace ov
