#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "api/Json.h"

namespace ov {

// The engineer's input, decoded once from its wire form (JSON objects with
// "kind" and, by kind, "x", "y", "button", "code", "text", "mods") so that the
// injector works on these values only.

// A place on the main display as fractions of its width and height (not yet
// clamped: the injector keeps the pointer on the display).
struct PointerAt {
    double x = 0;
    double y = 0;
    bool operator==(const PointerAt&) const = default;
};

enum class MouseButton { left, middle, right };

// Modifier keys held around a key, in the order they go down.
enum class Modifier { ctrl, alt, shift, win };

struct PointerMove {
    PointerAt at;
    bool operator==(const PointerMove&) const = default;
};
struct ButtonChange {
    PointerAt at;  // X has no drag event: the pointer moves here first
    MouseButton button = MouseButton::left;
    bool down = false;
    bool operator==(const ButtonChange&) const = default;
};
struct WheelTurn {
    bool up = false;  // three clicks up, else three down
    bool operator==(const WheelTurn&) const = default;
};
struct TypedText {
    std::string text;
    bool operator==(const TypedText&) const = default;
};
struct KeyPress {
    std::int64_t code = 0;  // the viewer's key number (KeyTable)
    std::vector<Modifier> modifiers;
    bool operator==(const KeyPress&) const = default;
};

using InputEvent = std::variant<PointerMove, ButtonChange, WheelTurn, TypedText, KeyPress>;

// The events of one wire batch, in order; objects of no known kind are left
// out. Numbers may come as JSON numbers or as texts that are wholly a decimal
// number; anything else reads as 0. Thread: any.
std::vector<InputEvent> decodeInputEvents(const std::vector<JsonObject>& batch);

}  // namespace ov
