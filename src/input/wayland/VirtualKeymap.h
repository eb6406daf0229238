#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct xkb_context;
struct xkb_keymap;

namespace ov::wayland {

// The keymap a virtual keyboard announces: the default layout (as the XKB_DEFAULT_*
// variables or the system's defaults name it), plus, for a batch, characters
// the layout lacks, each bound on both levels of a key that has no symbols.
// Keycodes are XKB keycodes (Linux key codes + 8).
// Thread: one at a time.
class VirtualKeymap {
  public:
    struct Place {
        std::uint32_t keycode = 0;
        bool shifted = false;  // on the Shift level
    };

    // None when xkbcommon cannot compile the default keymap.
    static std::unique_ptr<VirtualKeymap> create();
    ~VirtualKeymap();
    VirtualKeymap(const VirtualKeymap&) = delete;
    VirtualKeymap& operator=(const VirtualKeymap&) = delete;

    // Where the keymap has `keysym`: an unshifted place first, else a shifted one.
    std::optional<Place> find(std::uint32_t keysym) const;
    // Binds `keysym` to a key without symbols, changing the keymap (text()
    // and keymap() then describe the new one). None when no key is free.
    std::optional<std::uint32_t> bind(std::uint32_t keysym);
    // Drops every binding made by bind(); false when there were none.
    bool reset();
    bool hasBindings() const { return !bindings_.empty(); }

    // The keymap in XKB's text format, as sent to the compositor.
    const std::string& text() const { return text_; }
    xkb_keymap* keymap() const { return keymap_; }

  private:
    VirtualKeymap(xkb_context* context, xkb_keymap* base);
    // Compiles the base keymap with the bindings; false if xkbcommon refused.
    bool rebuild();

    xkb_context* context_;
    xkb_keymap* base_;
    std::string baseText_;
    xkb_keymap* keymap_;  // base_ or a keymap with the bindings; owned when not base_
    std::string text_;
    std::map<std::uint32_t, std::uint32_t> bindings_;  // keycode -> keysym
};

}  // namespace ov::wayland
