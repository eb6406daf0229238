#include "input/wayland/VirtualKeymap.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

#include "input/KeyTable.h"

namespace ov::wayland {
namespace {

std::string keymapText(xkb_keymap* keymap) {
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string copy = text != nullptr ? text : "";
    std::free(text);
    return copy;
}

}  // namespace

std::unique_ptr<VirtualKeymap> VirtualKeymap::create() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context == nullptr) return nullptr;
    xkb_keymap* base = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (base == nullptr) {
        xkb_context_unref(context);
        return nullptr;
    }
    return std::unique_ptr<VirtualKeymap>(new VirtualKeymap(context, base));
}

VirtualKeymap::VirtualKeymap(xkb_context* context, xkb_keymap* base)
    : context_(context),
      base_(base),
      baseText_(keymapText(base)),
      keymap_(base),
      text_(baseText_) {}

VirtualKeymap::~VirtualKeymap() {
    if (keymap_ != base_) xkb_keymap_unref(keymap_);
    xkb_keymap_unref(base_);
    xkb_context_unref(context_);
}

std::optional<VirtualKeymap::Place> VirtualKeymap::find(std::uint32_t keysym) const {
    const xkb_keycode_t first = xkb_keymap_min_keycode(keymap_);
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_);
    for (xkb_level_index_t level = 0; level < 2; ++level) {
        for (xkb_keycode_t keycode = first; keycode <= last; ++keycode) {
            const xkb_keysym_t* syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap_, keycode, 0, level, &syms);
            if (count == 1 && KeyTable::typesSameCharacter(syms[0], keysym))
                return Place{keycode, level == 1};
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> VirtualKeymap::bind(std::uint32_t keysym) {
    // The highest named key without symbols and not yet bound: far from the
    // keys a person types.
    const xkb_keycode_t first = xkb_keymap_min_keycode(base_);
    for (xkb_keycode_t keycode = xkb_keymap_max_keycode(base_); keycode >= first; --keycode) {
        if (xkb_keymap_key_get_name(base_, keycode) == nullptr) continue;
        if (xkb_keymap_num_layouts_for_key(base_, keycode) != 0) continue;
        if (bindings_.contains(keycode)) continue;
        bindings_[keycode] = keysym;
        if (!rebuild()) {
            bindings_.erase(keycode);
            rebuild();
            return std::nullopt;
        }
        return keycode;
    }
    return std::nullopt;
}

bool VirtualKeymap::reset() {
    if (bindings_.empty()) return false;
    bindings_.clear();
    rebuild();
    return true;
}

bool VirtualKeymap::rebuild() {
    std::string text = baseText_;
    if (!bindings_.empty()) {
        // Each binding goes at the end of the xkb_symbols section.
        const std::size_t section = text.find("xkb_symbols");
        const std::size_t end = section == std::string::npos ? section : text.find("\n};", section);
        if (end == std::string::npos) return false;
        std::string keys;
        for (const auto& [keycode, keysym] : bindings_) {
            char name[64];
            if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return false;
            keys += std::string("\n\tkey <") + xkb_keymap_key_get_name(base_, keycode) + "> { [ " +
                    name + ", " + name + " ] };";
        }
        text.insert(end, keys);
    }
    xkb_keymap* keymap = base_;
    if (!bindings_.empty()) {
        keymap = xkb_keymap_new_from_string(context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap == nullptr) return false;
    }
    if (keymap_ != base_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    text_ = bindings_.empty() ? baseText_ : std::move(text);
    return true;
}

}  // namespace ov::wayland
