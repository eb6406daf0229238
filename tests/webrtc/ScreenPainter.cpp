#include "ScreenPainter.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace ov::test {

ScreenPainter::ScreenPainter(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    const std::uint32_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {0x000000, 1};  // background, override-redirect
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window, 0, nullptr);
    window_ = window;
    sync();
}

ScreenPainter::~ScreenPainter() { xcb_disconnect(connection_); }

void ScreenPainter::fill(std::uint32_t rgb) {
    if (!window_) return;
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all = {0, 0, static_cast<std::uint16_t>(width_),
                                 static_cast<std::uint16_t>(height_)};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &all);
    sync();
}

void ScreenPainter::stripes(int step) {
    if (!window_) return;
    constexpr int kStripe = 24;
    for (int colour = 0; colour < 4; ++colour) {
        const std::uint32_t rgb =
            0x204060u * (colour + 1) + static_cast<std::uint32_t>(step % 64) * 0x010203u;
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
        std::vector<xcb_rectangle_t> bands;
        for (int x = -4 * kStripe + (step * 7) % (4 * kStripe) + colour * kStripe; x < width_;
             x += 4 * kStripe)
            bands.push_back(
                {static_cast<std::int16_t>(x), 0, kStripe, static_cast<std::uint16_t>(height_)});
        xcb_poly_fill_rectangle(connection_, window_, gc_, bands.size(), bands.data());
    }
    sync();
}

std::pair<int, int> ScreenPainter::pointer() {
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    if (!reply) return {-1, -1};
    const std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
}

void ScreenPainter::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace ov::test
