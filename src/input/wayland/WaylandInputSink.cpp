#include "input/wayland/WaylandInputSink.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "input/wayland/VirtualKeymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <X11/keysym.h>

namespace ov {
namespace {

// One wheel click, in the surface units a mouse wheel reports on Wayland.
constexpr double kWheelStep = 15.0;

std::uint32_t nowMs() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The compositor's objects this sink uses, bound on one connection.
struct Globals {
    wl_seat* seat = nullptr;
    wl_output* output = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
    std::uint32_t pointerManagerVersion = 0;
    zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
    int outputWidth = 0;  // the output's current mode
    int outputHeight = 0;
};

const wl_output_listener kOutputListener = {
    .geometry = [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t, const char*, const char*, std::int32_t) {},
    .mode =
        [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
           std::int32_t) {
            if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
            auto* globals = static_cast<Globals*>(data);
            globals->outputWidth = width;
            globals->outputHeight = height;
        },
    .done = [](void*, wl_output*) {},
    .scale = [](void*, wl_output*, std::int32_t) {},
    .name = [](void*, wl_output*, const char*) {},
    .description = [](void*, wl_output*, const char*) {},
};

const wl_registry_listener kRegistryListener = {
    .global =
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
           std::uint32_t version) {
            auto* globals = static_cast<Globals*>(data);
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->seat == nullptr) {
                globals->seat =
                    static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            } else if (std::strcmp(interface, wl_output_interface.name) == 0 &&
                       globals->output == nullptr) {
                globals->output = static_cast<wl_output*>(
                    wl_registry_bind(registry, name, &wl_output_interface, 2));
                wl_output_add_listener(globals->output, &kOutputListener, globals);
            } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) ==
                       0) {
                globals->pointerManagerVersion = std::min<std::uint32_t>(version, 2);
                globals->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                    wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface,
                                     globals->pointerManagerVersion));
            } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) ==
                       0) {
                globals->keyboardManager =
                    static_cast<zwp_virtual_keyboard_manager_v1*>(wl_registry_bind(
                        registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
            }
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

int linuxButton(int button) {
    switch (button) {
        case 2:
            return BTN_MIDDLE;
        case 3:
            return BTN_RIGHT;
        default:
            return BTN_LEFT;
    }
}

class WaylandInputSink final : public InputSink {
  public:
    ~WaylandInputSink() override {
        if (pointer_ != nullptr && keyboard_ != nullptr && wl_display_get_error(display_) == 0)
            endBatch();
        disconnect();
    }

    bool ready() override {
        // A round trip reads what the compositor sent (a new output mode) and
        // notices a connection that broke since the last batch.
        if (display_ != nullptr && wl_display_roundtrip(display_) < 0) disconnect();
        if (display_ == nullptr && !connect()) return false;
        return pointer_ != nullptr && keyboard_ != nullptr;
    }

    ScreenRect mainDisplay() override {
        return {0, 0, globals_.outputWidth, globals_.outputHeight};
    }

    void movePointer(int x, int y) override {
        // Coordinates within the output the pointer was made for.
        zwlr_virtual_pointer_v1_motion_absolute(
            pointer_, nowMs(), static_cast<std::uint32_t>(std::max(x, 0)),
            static_cast<std::uint32_t>(std::max(y, 0)),
            static_cast<std::uint32_t>(std::max(globals_.outputWidth, 1)),
            static_cast<std::uint32_t>(std::max(globals_.outputHeight, 1)));
        zwlr_virtual_pointer_v1_frame(pointer_);
    }

    void setButton(int button, bool down) override {
        if (button == 4 || button == 5) {
            // X's wheel buttons: one click per press.
            if (!down) return;
            const int direction = button == 4 ? -1 : 1;
            const std::uint32_t time = nowMs();
            zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
            zwlr_virtual_pointer_v1_axis_discrete(pointer_, time, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                                  wl_fixed_from_double(direction * kWheelStep),
                                                  direction);
            zwlr_virtual_pointer_v1_frame(pointer_);
            return;
        }
        zwlr_virtual_pointer_v1_button(
            pointer_, nowMs(), static_cast<std::uint32_t>(linuxButton(button)),
            down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
    }

    void setKey(std::uint32_t keysym, bool down) override {
        const auto held = heldKeys_.find(keysym);
        if (!down) {
            if (held == heldKeys_.end()) return;
            key(held->second, false);
            heldKeys_.erase(held);
            return;
        }
        if (held != heldKeys_.end()) return;
        if (const std::optional<wayland::VirtualKeymap::Place> place = placeKey(keysym)) {
            key(place->keycode, true);
            heldKeys_.emplace(keysym, place->keycode);
        }
    }

    void typeKey(std::uint32_t keysym) override {
        const std::optional<wayland::VirtualKeymap::Place> place = placeKey(keysym);
        if (!place) return;
        const bool shiftHeld = heldKeys_.contains(XK_Shift_L) || heldKeys_.contains(XK_Shift_R);
        std::optional<wayland::VirtualKeymap::Place> shift;
        if (place->shifted && !shiftHeld) shift = keymap_->find(XK_Shift_L);
        if (shift) key(shift->keycode, true);
        key(place->keycode, true);
        key(place->keycode, false);
        if (shift) key(shift->keycode, false);
    }

    void endBatch() override {
        for (const auto& [keysym, keycode] : heldKeys_) key(keycode, false);
        heldKeys_.clear();
        if (keymap_->reset()) announceKeymap();
        wl_display_flush(display_);
    }

  private:
    bool connect() {
        display_ = wl_display_connect(nullptr);
        if (display_ == nullptr) return false;
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &kRegistryListener, &globals_);
        // The globals, then the output's mode.
        if (wl_display_roundtrip(display_) < 0 || wl_display_roundtrip(display_) < 0) {
            disconnect();
            return false;
        }
        if (globals_.pointerManager == nullptr || globals_.keyboardManager == nullptr ||
            globals_.seat == nullptr) {
            if (!saidUnsupported_) {
                std::fprintf(stderr,
                             "Orvela: this Wayland desktop offers no virtual pointer and keyboard "
                             "(wlroots) and remote control through its portal is not available, "
                             "so remote control cannot work; input from the engineer is "
                             "dropped.\n");
                saidUnsupported_ = true;
            }
            return true;  // connected, but nothing to post with
        }
        keymap_ = wayland::VirtualKeymap::create();
        if (keymap_ == nullptr) return true;
        pointer_ = globals_.pointerManagerVersion >= 2 && globals_.output != nullptr
                       ? zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(
                             globals_.pointerManager, globals_.seat, globals_.output)
                       : zwlr_virtual_pointer_manager_v1_create_virtual_pointer(
                             globals_.pointerManager, globals_.seat);
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
            globals_.keyboardManager, globals_.seat);
        announceKeymap();
        return true;
    }

    void disconnect() {
        keyboardState_.reset();
        keymap_.reset();
        heldKeys_.clear();
        if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
        if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (globals_.pointerManager != nullptr)
            zwlr_virtual_pointer_manager_v1_destroy(globals_.pointerManager);
        if (globals_.keyboardManager != nullptr)
            zwp_virtual_keyboard_manager_v1_destroy(globals_.keyboardManager);
        if (globals_.output != nullptr) wl_output_destroy(globals_.output);
        if (globals_.seat != nullptr) wl_seat_destroy(globals_.seat);
        if (registry_ != nullptr) wl_registry_destroy(registry_);
        if (display_ != nullptr) wl_display_disconnect(display_);
        display_ = nullptr;
        registry_ = nullptr;
        pointer_ = nullptr;
        keyboard_ = nullptr;
        globals_ = {};
    }

    // Sends the current keymap and starts a fresh modifier state for it.
    void announceKeymap() {
        const std::string& text = keymap_->text();
        const std::size_t size = text.size() + 1;
        const int fd = memfd_create("orvela-keymap", MFD_CLOEXEC);
        if (fd < 0) return;
        if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
            void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                std::memcpy(map, text.c_str(), size);
                munmap(map, size);
                zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                               static_cast<std::uint32_t>(size));
            }
        }
        close(fd);
        keyboardState_.reset(xkb_state_new(keymap_->keymap()));
        // Keys held across the change (a modifier around a bound character)
        // keep their part in the modifiers.
        for (const auto& [keysym, keycode] : heldKeys_)
            xkb_state_update_key(keyboardState_.get(), keycode, XKB_KEY_DOWN);
        sendModifiers();
    }

    std::optional<wayland::VirtualKeymap::Place> placeKey(std::uint32_t keysym) {
        if (auto place = keymap_->find(keysym)) return place;
        std::optional<std::uint32_t> bound = keymap_->bind(keysym);
        if (!bound) return std::nullopt;
        announceKeymap();
        return wayland::VirtualKeymap::Place{*bound, false};
    }

    // The compositor takes a virtual keyboard's modifiers as we state them,
    // not from its keys, so every key updates them.
    void key(std::uint32_t keycode, bool down) {
        zwp_virtual_keyboard_v1_key(
            keyboard_, nowMs(), keycode - 8,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (keyboardState_ && xkb_state_update_key(keyboardState_.get(), keycode,
                                                   down ? XKB_KEY_DOWN : XKB_KEY_UP) != 0)
            sendModifiers();
    }

    void sendModifiers() {
        xkb_state* state = keyboardState_.get();
        zwp_virtual_keyboard_v1_modifiers(
            keyboard_, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
    }

    struct StateFree {
        void operator()(xkb_state* state) const { xkb_state_unref(state); }
    };

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    Globals globals_;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::unique_ptr<wayland::VirtualKeymap> keymap_;
    std::unique_ptr<xkb_state, StateFree> keyboardState_;
    std::map<std::uint32_t, std::uint32_t> heldKeys_;  // pressed by setKey: keysym -> keycode
    bool saidUnsupported_ = false;
};

}  // namespace

std::unique_ptr<InputSink> makeWaylandInputSink() { return std::make_unique<WaylandInputSink>(); }

}  // namespace ov
