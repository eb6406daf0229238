#include "XPainter.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace ov::test {
namespace {

template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
    return {reply, &std::free};
}

// A small, fixed pseudo-random sequence: the same picture for the same step.
std::uint32_t nextRandom(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

constexpr int kAreaX = 240, kAreaY = 700, kAreaWidth = 200, kAreaHeight = 30;
constexpr int kTitleBarHeight = 36, kScrollLine = 19;

}  // namespace

XPainter::XPainter(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    rootVisual_ = screen->root_visual;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    gc_ = xcb_generate_id(connection_);
    const std::uint32_t noExposures = 0;  // scrolling asks for no events nobody reads
    xcb_create_gc(connection_, gc_, root_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
}

XPainter::~XPainter() { xcb_disconnect(connection_); }

bool XPainter::connected() const { return xcb_connection_has_error(connection_) == 0; }

std::uint32_t XPainter::window(int x, int y, int width, int height, std::uint32_t rgb) {
    const std::uint32_t id = xcb_generate_id(connection_);
    const std::uint32_t values[] = {rgb, 1};  // background, override-redirect
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, root_, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, id);
    sync();
    return id;
}

void XPainter::fill(std::uint32_t window, std::uint32_t rgb) {
    // The window's own size: a larger rectangle overflows the server's 16-bit damage boxes.
    auto geometry =
        owned(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    if (!geometry) return;
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all{0, 0, geometry->width, geometry->height};
    xcb_poly_fill_rectangle(connection_, window, gc_, 1, &all);
    sync();
}

void XPainter::move(std::uint32_t window, int x, int y) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
}

void XPainter::fillScreen(std::uint32_t rgb) {
    if (!cover()) return;
    raiseCover();
    rectangle(rgb, 0, 0, width_, height_);
    sync();
}

void XPainter::stripes(int step) {
    if (!cover()) return;
    raiseCover();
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
        xcb_poly_fill_rectangle(connection_, cover_, gc_, bands.size(), bands.data());
    }
    sync();
}

void XPainter::document(int step) {
    if (!cover()) return;
    raiseCover();
    // The page shifts a little each step, so every tile changes.
    const int shift = (step * 5) % 17;
    rectangle(0xf4f3ef, 0, 0, width_, height_);
    rectangle(0x2b3a55, 0, 0, width_, kTitleBarHeight);
    rectangle(0xdde3ec, 0, kTitleBarHeight, 260, height_ - kTitleBarHeight);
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

void XPainter::area(int step) {
    if (!cover()) return;
    rectangle(0xffffff, kAreaX, kAreaY, kAreaWidth, kAreaHeight);
    marks(kAreaX + 4, kAreaY + 6, kAreaWidth - 8, kAreaHeight - 8, 24, 3000u + step);
    sync();
}

void XPainter::scroll(int step) {
    if (!cover()) return;
    xcb_copy_area(connection_, cover_, cover_, gc_, 0, kTitleBarHeight + kScrollLine, 0,
                  kTitleBarHeight, width_, height_ - kTitleBarHeight - kScrollLine);
    rectangle(0xf4f3ef, 0, height_ - kScrollLine, width_, kScrollLine);
    marks(300, height_ - kScrollLine, width_ - 760, kScrollLine, kScrollLine, 4000u + step);
    sync();
}

void XPainter::square(std::uint32_t rgb) {
    if (!cover()) return;
    constexpr int kSide = 100;
    rectangle(rgb, width_ / 4 - kSide / 2, height_ / 4 - kSide / 2, kSide, kSide);
    sync();
}

void XPainter::marker(int step) {
    if (!cover()) return;
    rectangle(kMarkerColours[step % 8], kMarkerX, kMarkerY, kMarkerSize, kMarkerSize);
    sync();
}

void XPainter::warpPointer(int x, int y) {
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
    sync();
}

std::pair<int, int> XPainter::pointer() {
    auto reply =
        owned(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    if (!reply) return {-1, -1};
    return {reply->root_x, reply->root_y};
}

bool XPainter::resizeScreen(int width, int height) {
    // A mode of the new size on the one output, then the screen to match.
    auto version = owned(xcb_randr_query_version_reply(
        connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
    auto resources = owned(xcb_randr_get_screen_resources_reply(
        connection_, xcb_randr_get_screen_resources(connection_, root_), nullptr));
    if (!version || !resources || resources->num_crtcs < 1 || resources->num_outputs < 1)
        return false;
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(resources.get())[0];
    xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(resources.get())[0];
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-test";
    xcb_randr_mode_info_t info{};
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    info.htotal = info.width;
    info.vtotal = info.height;
    info.dot_clock = 60u * width * height;
    info.name_len = static_cast<std::uint16_t>(name.size());
    auto mode = owned(xcb_randr_create_mode_reply(
        connection_, xcb_randr_create_mode(connection_, root_, info, info.name_len, name.c_str()),
        nullptr));
    if (!mode) return false;
    xcb_randr_add_output_mode(connection_, output, mode->mode);
    auto set = owned(xcb_randr_set_crtc_config_reply(
        connection_,
        xcb_randr_set_crtc_config(connection_, crtc, XCB_CURRENT_TIME, XCB_CURRENT_TIME, 0, 0,
                                  mode->mode, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr));
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) return false;
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_randr_set_screen_size_checked(connection_, root_, width, height, width / 4,
                                                       height / 4));
    const bool resized = error == nullptr;
    std::free(error);
    return resized;
}

std::uint32_t XPainter::cover() {
    if (cover_ || !connected()) return cover_;
    const std::uint32_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {0x000000, 1};  // background, override-redirect
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, rootVisual_,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window);
    cover_ = window;
    return cover_;
}

void XPainter::raiseCover() {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, cover_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
}

void XPainter::rectangle(std::uint32_t rgb, int x, int y, int width, int height) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t box = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                 static_cast<std::uint16_t>(width),
                                 static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, cover_, gc_, 1, &box);
}

void XPainter::marks(int x, int y, int width, int height, int lineHeight, std::uint32_t seed) {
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
    xcb_poly_fill_rectangle(connection_, cover_, gc_, glyphs.size(), glyphs.data());
}

void XPainter::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace ov::test
