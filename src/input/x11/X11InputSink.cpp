#include "input/x11/X11InputSink.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "input/KeyTable.h"
#include "platform/x11/MainMonitor.h"
#include "platform/x11/XcbReply.h"

#include <X11/keysym.h>

namespace ov {
namespace {

using namespace std::chrono_literals;

// How long a spare keycode stays bound after its last key event. A client
// learns of the new mapping from MappingNotify and fetches it only when it gets
// to the event; unbinding sooner would make it read the old mapping and see
// nothing (or another key) where the character should be.
constexpr auto kSpareSettle = 100ms;

constexpr std::uint32_t kNoSymbol = 0;

// The core keyboard mapping: for each keycode from `first`, `perKeycode`
// keysyms, of which the first two are the unshifted and shifted levels of the
// current layout's first group.
struct Keymap {
    xcb_keycode_t first = 0;
    int perKeycode = 0;
    std::vector<xcb_keysym_t> keysyms;
    std::set<xcb_keycode_t> modifierKeycodes;

    int count() const {
        return perKeycode == 0 ? 0 : static_cast<int>(keysyms.size()) / perKeycode;
    }
    xcb_keysym_t at(int index, int level) const { return keysyms[index * perKeycode + level]; }
    bool empty(int index) const {
        for (int level = 0; level < perKeycode; ++level) {
            if (at(index, level) != kNoSymbol) return false;
        }
        return true;
    }
};

class X11InputSink final : public InputSink {
  public:
    explicit X11InputSink(std::string display) : displayName(std::move(display)) {}
    ~X11InputSink() override {
        if (connection != nullptr && !xcb_connection_has_error(connection)) endBatch();
        disconnect();
    }

    bool ready() override {
        // Reading what is pending notices a server that went away since the last batch.
        if (connection != nullptr) drainEvents();
        if (connection != nullptr && xcb_connection_has_error(connection)) disconnect();
        if (connection == nullptr && !connect()) return false;
        if (!hasXTest) {
            if (!saidNoXTest) {
                std::fprintf(stderr,
                             "Orvela: the X display has no XTEST extension, so remote control "
                             "cannot work; input from the engineer is dropped.\n");
                saidNoXTest = true;
            }
            return false;
        }
        return true;
    }

    ScreenRect mainDisplay() override {
        const MonitorRect rect = mainMonitor(connection, screen);
        return {rect.left, rect.top, rect.width, rect.height};
    }

    void movePointer(int x, int y) override { fake(XCB_MOTION_NOTIFY, 0, x, y); }

    void setButton(int button, bool down) override {
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button));
    }

    void setKey(std::uint32_t keysym, bool down) override {
        const auto held = heldKeys.find(keysym);
        if (!down) {
            if (held == heldKeys.end()) return;
            fake(XCB_KEY_RELEASE, held->second);
            heldKeys.erase(held);
            return;
        }
        if (held != heldKeys.end()) return;
        if (const std::optional<KeyPlace> place = placeKey(keysym)) {
            fake(XCB_KEY_PRESS, place->keycode);
            heldKeys.emplace(keysym, place->keycode);
        }
    }

    void typeKey(std::uint32_t keysym) override {
        const std::optional<KeyPlace> place = placeKey(keysym);
        if (!place) return;
        const bool shiftHeld = heldKeys.contains(XK_Shift_L) || heldKeys.contains(XK_Shift_R);
        std::optional<KeyPlace> shift;
        if (place->shifted && !shiftHeld) shift = findKey(XK_Shift_L);
        if (shift) fake(XCB_KEY_PRESS, shift->keycode);
        fake(XCB_KEY_PRESS, place->keycode);
        fake(XCB_KEY_RELEASE, place->keycode);
        if (shift) fake(XCB_KEY_RELEASE, shift->keycode);
    }

    void endBatch() override {
        // The caller pairs every press with a release; this only guards against
        // a key outliving its batch.
        for (const auto& [keysym, keycode] : heldKeys) fake(XCB_KEY_RELEASE, keycode);
        heldKeys.clear();
        if (!spares.empty()) unbindSpares();
        xcb_flush(connection);
    }

  private:
    struct KeyPlace {
        xcb_keycode_t keycode = 0;
        bool shifted = false;
    };

    bool connect() {
        int screenNumber = 0;
        connection =
            xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
        if (xcb_connection_has_error(connection)) {
            disconnect();
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
        screen = it.data;
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
        hasXTest = xtest != nullptr && xtest->present;
        return screen != nullptr;
    }

    void disconnect() {
        if (connection != nullptr) xcb_disconnect(connection);
        connection = nullptr;
        screen = nullptr;
        keymap.reset();
        spares.clear();
        heldKeys.clear();
    }

    // Reads what the server sent us: a changed keyboard mapping makes ours
    // stale; errors of fake input (a bad keycode) are dropped here.
    void drainEvents() {
        while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
            if ((event->response_type & 0x7f) != XCB_MAPPING_NOTIFY) continue;
            const auto* notify = reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
            if (notify->request != XCB_MAPPING_POINTER) keymap.reset();
        }
    }

    const Keymap* currentKeymap() {
        drainEvents();
        if (keymap) return &*keymap;
        const xcb_setup_t* setup = xcb_get_setup(connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr));
        XcbReply<xcb_get_modifier_mapping_reply_t> modifiers(xcb_get_modifier_mapping_reply(
            connection, xcb_get_modifier_mapping(connection), nullptr));
        if (!reply || !modifiers) return nullptr;
        Keymap fresh;
        fresh.first = setup->min_keycode;
        fresh.perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        fresh.keysyms.assign(keysyms,
                             keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        const xcb_keycode_t* modifierKeycodes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int modifierCount = xcb_get_modifier_mapping_keycodes_length(modifiers.get());
        fresh.modifierKeycodes.insert(modifierKeycodes, modifierKeycodes + modifierCount);
        keymap = std::move(fresh);
        return &*keymap;
    }

    // Where the current mapping has `keysym`: an unshifted place first, else a
    // shifted one.
    std::optional<KeyPlace> findKey(std::uint32_t keysym) {
        const Keymap* map = currentKeymap();
        if (map == nullptr) return std::nullopt;
        const int levels = std::min(map->perKeycode, 2);
        for (int level = 0; level < levels; ++level) {
            for (int index = 0; index < map->count(); ++index) {
                if (KeyTable::typesSameCharacter(map->at(index, level), keysym))
                    return KeyPlace{static_cast<xcb_keycode_t>(map->first + index), level == 1};
            }
        }
        return std::nullopt;
    }

    std::optional<KeyPlace> placeKey(std::uint32_t keysym) {
        if (std::optional<KeyPlace> place = findKey(keysym)) return place;
        std::optional<xcb_keycode_t> spare = bindSpare(keysym);
        if (!spare && !spares.empty()) {
            // Every spare is in use: let the earlier characters settle, then reuse.
            unbindSpares();
            spare = bindSpare(keysym);
        }
        if (!spare) return std::nullopt;
        return KeyPlace{*spare, false};
    }

    // Binds `keysym` on both levels of an unused keycode (no keysym, no
    // modifier role, not already bound in this batch).
    std::optional<xcb_keycode_t> bindSpare(std::uint32_t keysym) {
        const Keymap* map = currentKeymap();
        if (map == nullptr) return std::nullopt;
        for (int index = map->count() - 1; index >= 0; --index) {
            const auto keycode = static_cast<xcb_keycode_t>(map->first + index);
            if (!map->empty(index) || map->modifierKeycodes.contains(keycode)) continue;
            if (spares.contains(keycode)) continue;
            if (!setMapping(keycode, keysym)) return std::nullopt;
            spares.insert(keycode);
            keymap.reset();
            return keycode;
        }
        return std::nullopt;
    }

    bool setMapping(xcb_keycode_t keycode, std::uint32_t keysym) {
        const xcb_keysym_t levels[2] = {keysym, keysym};
        XcbReply<xcb_generic_error_t> error(xcb_request_check(
            connection, xcb_change_keyboard_mapping_checked(connection, 1, keycode, 2, levels)));
        return !error;
    }

    void unbindSpares() {
        xcb_flush(connection);
        std::this_thread::sleep_for(kSpareSettle);
        for (xcb_keycode_t keycode : spares) setMapping(keycode, kNoSymbol);
        spares.clear();
        keymap.reset();
    }

    void fake(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0) {
        xcb_test_fake_input(connection, type, detail, XCB_CURRENT_TIME, screen->root,
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    }

    const std::string displayName;
    xcb_connection_t* connection = nullptr;
    const xcb_screen_t* screen = nullptr;
    bool hasXTest = false;
    bool saidNoXTest = false;
    std::optional<Keymap> keymap;                     // none when stale
    std::set<xcb_keycode_t> spares;                   // bound during this batch
    std::map<std::uint32_t, xcb_keycode_t> heldKeys;  // pressed by setKey, by keysym
};

}  // namespace

std::unique_ptr<InputSink> makeX11InputSink(std::string display) {
    return std::make_unique<X11InputSink>(std::move(display));
}

}  // namespace ov
