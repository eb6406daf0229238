#include "ScenePainter.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace ov::bench {
namespace {

// A small, fixed pseudo-random sequence: the same picture for the same step.
std::uint32_t nextRandom(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

}  // namespace

ScenePainter::ScenePainter(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    const std::uint32_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {0x000000, 1};  // background, override-redirect
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width_,
                      height_, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window);
    gc_ = xcb_generate_id(connection_);
    const std::uint32_t noExposures = 0;  // scrolling asks for no events nobody reads
    xcb_create_gc(connection_, gc_, window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    window_ = window;
    sync();
}

ScenePainter::~ScenePainter() { xcb_disconnect(connection_); }

void ScenePainter::fill(std::uint32_t rgb) {
    if (!window_) return;
    raise();
    rectangle(rgb, 0, 0, width_, height_);
    sync();
}

void ScenePainter::document(int step) {
    if (!window_) return;
    raise();
    // The page shifts a little each step, so every tile changes.
    const int shift = (step * 5) % 17;
    rectangle(0xf4f3ef, 0, 0, width_, height_);
    rectangle(0x2b3a55, 0, 0, width_, 36);
    rectangle(0xdde3ec, 0, 36, 260, height_ - 36);
    marks(20, 60 + shift, 220, height_ - 80, 22, 7u + step);
    marks(300 + shift, 70, width_ - 760, height_ - 100, 19, 1000u + step);
    // Coloured panels, as pictures in a document would be.
    const std::uint32_t panels[] = {0x3b7dd8, 0xe07a2f, 0x4caf50};
    for (int i = 0; i < 3; ++i) {
        const int top = 90 + i * 320 + shift;
        rectangle(panels[(i + step) % 3], width_ - 420, top, 380, 260);
        marks(width_ - 400, top + 20, 340, 220, 14, 2000u + i + step);
    }
    sync();
}

void ScenePainter::area(int step) {
    if (!window_) return;
    rectangle(0xffffff, areaX, areaY, areaWidth, areaHeight);
    marks(areaX + 4, areaY + 6, areaWidth - 8, areaHeight - 8, 24, 3000u + step);
    sync();
}

void ScenePainter::scroll(int step) {
    if (!window_) return;
    constexpr int top = 36, line = 19;
    xcb_copy_area(connection_, window_, window_, gc_, 0, top + line, 0, top, width_,
                  height_ - top - line);
    rectangle(0xf4f3ef, 0, height_ - line, width_, line);
    marks(300, height_ - line, width_ - 760, line, line, 4000u + step);
    sync();
}

void ScenePainter::raise() {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
}

void ScenePainter::rectangle(std::uint32_t rgb, int x, int y, int width, int height) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t box = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                 static_cast<std::uint16_t>(width),
                                 static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &box);
}

void ScenePainter::marks(int x, int y, int width, int height, int lineHeight, std::uint32_t seed) {
    std::uint32_t state = seed;
    std::vector<xcb_rectangle_t> glyphs;
    const int glyphHeight = lineHeight * 3 / 5;
    for (int line = y; line + glyphHeight <= y + height; line += lineHeight) {
        int at = x;
        const int end = x + width - static_cast<int>(nextRandom(state) % (width / 3 + 1));
        while (at < end) {
            const int word = 2 + static_cast<int>(nextRandom(state) % 9);
            for (int letter = 0; letter < word && at + 7 <= end; ++letter) {
                const int tall = nextRandom(state) % 3 == 0;
                glyphs.push_back(
                    {static_cast<std::int16_t>(at),
                     static_cast<std::int16_t>(line + (tall ? 0 : glyphHeight / 3)),
                     static_cast<std::uint16_t>(4 + nextRandom(state) % 3),
                     static_cast<std::uint16_t>(tall ? glyphHeight : glyphHeight * 2 / 3)});
                at += 8;
            }
            at += 6;
        }
    }
    const std::uint32_t ink = 0x22252b;
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &ink);
    xcb_poly_fill_rectangle(connection_, window_, gc_, glyphs.size(), glyphs.data());
}

void ScenePainter::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace ov::bench
