#include "TestDesktop.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace ov::test {
namespace {

template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
    return {reply, &std::free};
}

}  // namespace

TestDesktop::TestDesktop(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

TestDesktop::~TestDesktop() { xcb_disconnect(connection_); }

bool TestDesktop::connected() const { return xcb_connection_has_error(connection_) == 0; }

std::uint32_t TestDesktop::window(int x, int y, int width, int height, std::uint32_t rgb) {
    const std::uint32_t id = xcb_generate_id(connection_);
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, root_, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, id);
    sync();
    return id;
}

void TestDesktop::fill(std::uint32_t window, std::uint32_t rgb) {
    const std::uint32_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, window, XCB_GC_FOREGROUND, &rgb);
    // The window's own size: a larger rectangle overflows the server's 16-bit damage boxes.
    auto geometry =
        owned(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    if (!geometry) return;
    const xcb_rectangle_t all{0, 0, geometry->width, geometry->height};
    xcb_poly_fill_rectangle(connection_, window, gc, 1, &all);
    xcb_free_gc(connection_, gc);
    sync();
}

void TestDesktop::move(std::uint32_t window, int x, int y) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
}

void TestDesktop::warpPointer(int x, int y) {
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
    sync();
}

bool TestDesktop::resizeScreen(int width, int height) {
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

void TestDesktop::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace ov::test
