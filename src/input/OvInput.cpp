#include "input/OvInput.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "input/KeyTable.h"
#include "input/x11/X11InputSink.h"

namespace ov {
namespace {

// One wheel event of the viewer scrolls three clicks (buttons 4 up, 5 down).
constexpr int kWheelClicks = 3;
constexpr int kWheelUp = 4;
constexpr int kWheelDown = 5;

// Modifier names of "mods" and their keys, in the order they go down.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 4> kModifiers{{
    {"ctrl", XK_Control_L},
    {"alt", XK_Alt_L},
    {"shift", XK_Shift_L},
    {"win", XK_Super_L},
}};

// A JSON number, or a text that is wholly a decimal number; anything else is 0.
double dbl(const JsonObject& event, std::string_view key) {
    if (!event.is_object()) return 0;
    const auto it = event.find(key);
    if (it == event.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (!it->is_string()) return 0;
    const std::string& text = it->get_ref<const std::string&>();
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
    return value;
}

// X button number of a viewer button name: anything but right and middle is left.
int buttonNumber(const std::string& name) {
    if (name == "right") return 3;
    if (name == "middle") return 2;
    return 1;
}

// One pixel coordinate from a fraction of the display: the far edge maps to the
// last pixel of the display, never to the first pixel of its neighbour.
int pixel(double fraction, int start, int length) {
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    const int offset = static_cast<int>(std::floor(clamped * length));
    return start + std::clamp(offset, 0, std::max(length, 1) - 1);
}

// The modifier keys named in "mods", in press order; none when "mods" is not a
// list of texts.
std::vector<std::uint32_t> modifierKeys(const JsonObject& event) {
    if (!event.is_object()) return {};
    const auto it = event.find("mods");
    if (it == event.end() || !it->is_array()) return {};
    if (!std::all_of(it->begin(), it->end(), [](const JsonObject& v) { return v.is_string(); }))
        return {};
    std::vector<std::uint32_t> keys;
    for (const auto& modifier : kModifiers) {
        const bool named = std::any_of(it->begin(), it->end(), [&](const JsonObject& v) {
            return v.get_ref<const std::string&>() == modifier.first;
        });
        if (named) keys.push_back(modifier.second);
    }
    return keys;
}

}  // namespace

OvInput::OvInput() : OvInput(makeX11InputSink()) {}

OvInput::OvInput(std::unique_ptr<InputSink> sink) : sink_(std::move(sink)) {}

OvInput::~OvInput() = default;

bool OvInput::cutShort(const Batch& batch) const { return releases_.load() != batch.releasesAtStart; }

void OvInput::apply(const std::vector<JsonObject>& events) {
    if (events.empty()) return;
    Batch batch{releases_.load()};
    std::lock_guard guard(lock_);
    if (!sink_->ready()) return;
    for (const JsonObject& event : events) {
        const std::string kind = Json::str(event, "kind");
        if (kind == "move") {
            mouseMove(event);
        } else if (kind == "down") {
            pressButton(event, true);
        } else if (kind == "up") {
            pressButton(event, false);
        } else if (kind == "wheel") {
            wheel(event);
        } else if (kind == "text") {
            typeText(event, batch);
        } else if (kind == "key") {
            pressKey(event);
        }
    }
    sink_->endBatch();
}

void OvInput::releaseAll() {
    ++releases_;  // a batch in progress stops at its next step and lets go of the lock
    std::lock_guard guard(lock_);
    if (heldButtons_.empty()) return;
    if (sink_->ready()) {
        // Several names can share the left button; release each button once.
        std::set<int> buttons;
        for (const std::string& name : heldButtons_) buttons.insert(buttonNumber(name));
        for (int button : buttons) sink_->setButton(button, false);
        sink_->endBatch();
    }
    heldButtons_.clear();
}

void OvInput::mouseMove(const JsonObject& event) {
    const ScreenRect display = sink_->mainDisplay();
    sink_->movePointer(pixel(dbl(event, "x"), display.left, display.width),
                      pixel(dbl(event, "y"), display.top, display.height));
}

void OvInput::pressButton(const JsonObject& event, bool down) {
    // X has no drag event: moving while the button is held is the drag.
    mouseMove(event);
    const std::string button = Json::str(event, "button");
    const std::string name = button.empty() ? "left" : button;
    if (down) {
        heldButtons_.insert(name);
    } else {
        heldButtons_.erase(name);
    }
    sink_->setButton(buttonNumber(button), down);
}

void OvInput::wheel(const JsonObject& event) {
    const int button = Json::int_(event, "code") > 0 ? kWheelUp : kWheelDown;
    for (int click = 0; click < kWheelClicks; ++click) {
        sink_->setButton(button, true);
        sink_->setButton(button, false);
    }
}

void OvInput::typeText(const JsonObject& event, Batch& batch) {
    for (std::uint32_t keysym : KeyTable::keysymsForText(Json::str(event, "text"))) {
        // Control ended meanwhile: the rest of a long text is not typed, so the
        // release need not wait for it. Everything else in a batch is quick.
        if (cutShort(batch)) return;
        if (batch.typed == longestTypedText) {
            if (!std::exchange(saidTextCut_, true))
                std::fprintf(stderr, "Orvela: text beyond %zu characters in one batch was not typed.\n",
                             longestTypedText);
            return;
        }
        ++batch.typed;
        sink_->typeKey(keysym);
    }
}

void OvInput::pressKey(const JsonObject& event) {
    const std::optional<std::uint32_t> keysym =
        KeyTable::keysymForViewerKey(Json::int_(event, "code"));
    if (!keysym) return;
    const std::vector<std::uint32_t> modifiers = modifierKeys(event);
    for (std::uint32_t modifier : modifiers) sink_->setKey(modifier, true);
    sink_->typeKey(*keysym);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) sink_->setKey(*it, false);
}

}  // namespace ov
