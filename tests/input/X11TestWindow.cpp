#include "X11TestWindow.h"

#include <poll.h>

#include <cstdlib>
#include <memory>

#include "platform/x11/XcbReply.h"

namespace ov::test {

X11TestWindow::X11TestWindow(const std::string& display) {
    conn = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn)) return;
    screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    window = xcb_generate_id(conn);
    const std::uint32_t values[] = {
        1,  // override-redirect: placed exactly, whether or not a window manager runs
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                      screen->width_in_pixels, screen->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn, window);
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    keymap = keyboardMapping();
    keysymsPerKeycode = keymap.empty() ? 0 : static_cast<int>(keymap.back());
    keymap.pop_back();
    XcbReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    up = focus && focus->focus == window;
    reader = std::jthread([this](std::stop_token stop) { pump(stop); });
}

X11TestWindow::~X11TestWindow() {
    reader.request_stop();
    if (reader.joinable()) reader.join();
    xcb_disconnect(conn);
}

X11TestWindow::Events X11TestWindow::events() const {
    std::lock_guard guard(mutex);
    return received;
}

void X11TestWindow::clear() {
    std::lock_guard guard(mutex);
    received.clear();
}

bool X11TestWindow::waitFor(const std::function<bool(const Events&)>& done,
                            std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, limit, [&] { return done(received); });
}

// The keysyms, then (as the last element) the keysyms per keycode.
std::vector<std::uint32_t> X11TestWindow::keyboardMapping() {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        conn,
        xcb_get_keyboard_mapping(conn, setup->min_keycode,
                                 setup->max_keycode - setup->min_keycode + 1),
        nullptr));
    if (!reply) return {};
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    std::vector<std::uint32_t> mapping(
        keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    mapping.push_back(reply->keysyms_per_keycode);
    return mapping;
}

bool X11TestWindow::anyKeyDown() {
    XcbReply<xcb_query_keymap_reply_t> reply(
        xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr));
    if (!reply) return true;
    for (std::uint8_t bits : reply->keys) {
        if (bits != 0) return true;
    }
    return false;
}

void X11TestWindow::pump(std::stop_token stop) {
    pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
    while (!stop.stop_requested() && !xcb_connection_has_error(conn)) {
        while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(conn)}) record(*event);
        poll(&p, 1, 20);
    }
}

void X11TestWindow::record(const xcb_generic_event_t& event) {
    Event e;
    switch (event.response_type & 0x7f) {
        case XCB_MAPPING_NOTIFY: {
            keymap = keyboardMapping();
            keysymsPerKeycode = keymap.empty() ? 0 : static_cast<int>(keymap.back());
            if (!keymap.empty()) keymap.pop_back();
            return;
        }
        case XCB_MOTION_NOTIFY: {
            const auto& m = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
            e = {Type::Motion, m.root_x, m.root_y, 0, m.state, 0};
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto& b = reinterpret_cast<const xcb_button_press_event_t&>(event);
            const bool press = (event.response_type & 0x7f) == XCB_BUTTON_PRESS;
            e = {press ? Type::ButtonPress : Type::ButtonRelease,
                 b.root_x,
                 b.root_y,
                 b.detail,
                 b.state,
                 0};
            break;
        }
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            const auto& k = reinterpret_cast<const xcb_key_press_event_t&>(event);
            const bool press = (event.response_type & 0x7f) == XCB_KEY_PRESS;
            const int index = k.detail - xcb_get_setup(conn)->min_keycode;
            std::uint32_t keysym = 0;
            if (keysymsPerKeycode >= 2 && index >= 0 &&
                (index + 1) * keysymsPerKeycode <= static_cast<int>(keymap.size())) {
                const std::uint32_t* levels = &keymap[index * keysymsPerKeycode];
                const bool shifted = (k.state & XCB_MOD_MASK_SHIFT) != 0 && levels[1] != 0;
                keysym = levels[shifted ? 1 : 0];
            }
            e = {press ? Type::KeyPress : Type::KeyRelease,
                 k.root_x,
                 k.root_y,
                 k.detail,
                 k.state,
                 keysym};
            break;
        }
        default:
            return;
    }
    {
        std::lock_guard guard(mutex);
        received.push_back(e);
    }
    changed.notify_all();
}

}  // namespace ov::test
