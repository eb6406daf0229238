#include "capture/x11/X11Capturer.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/Log.h"

namespace ov::x11 {
namespace {

// The flat colour over excluded windows (BGRA): a dark grey that reads as "hidden".
constexpr std::uint8_t kMaskPixel[4] = {0x40, 0x40, 0x40, 0xff};
// A pointer move this far outside the monitor can still show part of the pointer image.
constexpr int kPointerReach = 64;

struct Area {
    int left, top, right, bottom;
    bool empty() const { return right <= left || bottom <= top; }
};

Area intersect(Area a, Area b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

}  // namespace

struct X11Capturer::WindowQueries {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t position;
};

std::unique_ptr<X11Capturer> X11Capturer::open(const std::string& display, bool trySharedMemory) {
    int screenNumber = 0;
    xcb_connection_t* connection =
        xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    std::unique_ptr<X11Capturer> capturer(new X11Capturer(connection, *screens.data));
    if (!capturer->pixelFormatSupported(screens.data)) return nullptr;
    capturer->subscribeToChanges();
    capturer->grabber_ =
        std::make_unique<ImageGrabber>(connection, capturer->screen_.root, trySharedMemory);
    return capturer;
}

X11Capturer::X11Capturer(xcb_connection_t* connection, const xcb_screen_t& screen)
    : connection_(connection), screen_(screen) {}

X11Capturer::~X11Capturer() {
    grabber_.reset();  // detaches its segments through the connection
    xcb_disconnect(connection_);
}

bool X11Capturer::pixelFormatSupported(const xcb_screen_t* setupScreen) const {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    bool thirtyTwoBits = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == screen_.root_depth)
            thirtyTwoBits = f.data->bits_per_pixel == 32 && f.data->scanline_pad == 32;
    }
    if (!thirtyTwoBits) return false;
    for (auto d = xcb_screen_allowed_depths_iterator(setupScreen); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen_.root_visual) continue;
            return v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 &&
                   v.data->blue_mask == 0xff;
        }
    }
    return false;
}

void X11Capturer::subscribeToChanges() {
    xcb_prefetch_extension_data(connection_, &xcb_damage_id);
    xcb_prefetch_extension_data(connection_, &xcb_xfixes_id);
    xcb_prefetch_extension_data(connection_, &xcb_randr_id);

    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
    if (damage && damage->present &&
        await(connection_, xcb_damage_query_version(connection_, 1, 1),
              &xcb_damage_query_version_reply)) {
        // NonEmpty: one notice when the damaged region stops being empty, none
        // more until it is subtracted, which each capture does.
        damage_ = xcb_generate_id(connection_);
        if (checkRequest(connection_, xcb_damage_create_checked(
                                          connection_, damage_, screen_.root,
                                          XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)) != XStatus::ok) {
            damage_ = 0;
        }
        damageNotify_ = damage->first_event + XCB_DAMAGE_NOTIFY;
    }
    if (damage_ == 0) log::debug("capture", "no DAMAGE: each capture is compared whole");

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        auto version = await(connection_, xcb_xfixes_query_version(connection_, 4, 0),
                             &xcb_xfixes_query_version_reply);
        if (version && version->major_version >= 2) {
            cursorImages_ = true;
            cursorNotify_ = xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
            xcb_xfixes_select_cursor_input(connection_, screen_.root,
                                           XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        }
    }

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (randr && randr->present &&
        await(connection_, xcb_randr_query_version(connection_, 1, 5),
              &xcb_randr_query_version_reply)) {
        randr_ = true;
        randrScreenChange_ = randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
        randrNotify_ = randr->first_event + XCB_RANDR_NOTIFY;
        xcb_randr_select_input(connection_, screen_.root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    xcb_flush(connection_);
}

int X11Capturer::fileDescriptor() const { return xcb_get_file_descriptor(connection_); }

bool X11Capturer::healthy() const { return xcb_connection_has_error(connection_) == 0; }

void X11Capturer::takeEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == 0) {
            // An error of a request whose outcome nobody waits for (a subtract
            // racing a resize): the next capture asks again.
            statusOf(reinterpret_cast<xcb_generic_error_t*>(event));
            continue;
        }
        if (damage_ != 0 && type == damageNotify_) {
            changed_ = true;
        } else if (cursorImages_ && type == cursorNotify_) {
            changed_ = true;
        } else if (randr_ && type == randrScreenChange_) {
            const auto* notice = reinterpret_cast<xcb_randr_screen_change_notify_event_t*>(event);
            screen_.width_in_pixels = notice->width;
            screen_.height_in_pixels = notice->height;
            changed_ = true;
        } else if (randr_ && type == randrNotify_) {
            changed_ = true;
        }
        std::free(event);
    }
}

void X11Capturer::checkPointer() {
    auto pointer =
        await(connection_, xcb_query_pointer(connection_, screen_.root), &xcb_query_pointer_reply);
    if (!pointer) return;
    const std::pair<int, int> now{pointer->root_x, pointer->root_y};
    if (pointer_ == now) return;
    const Area reach{monitor_.left - kPointerReach, monitor_.top - kPointerReach,
                     monitor_.left + monitor_.width + kPointerReach,
                     monitor_.top + monitor_.height + kPointerReach};
    auto within = [&](std::pair<int, int> at) {
        return at.first >= reach.left && at.first < reach.right && at.second >= reach.top &&
               at.second < reach.bottom;
    };
    if (!pointer_ || within(*pointer_) || within(now)) changed_ = true;
    pointer_ = now;
}

FramePtr X11Capturer::capture(const OwnWindows& excluded, FramePool& pool, std::uint64_t sequence) {
    // Asked on every capture: a monitor declared or moved with RandR's
    // SetMonitor sends no notice, and one round trip is small beside a grab.
    monitor_ = mainMonitor(connection_, &screen_);
    if (monitor_.width <= 0 || monitor_.height <= 0) return nullptr;
    // Cleared before the grab, so drawing during the grab gives a new notice.
    if (damage_ != 0) xcb_damage_subtract(connection_, damage_, XCB_NONE, XCB_NONE);
    const std::uint32_t cursorSequence =
        cursorImages_ ? xcb_xfixes_get_cursor_image(connection_).sequence : 0;
    std::vector<WindowQueries> windows = askWindowGeometry(excluded);

    auto frame = std::make_shared<Frame>();
    frame->width = monitor_.width;
    frame->height = monitor_.height;
    frame->stride = monitor_.width * 4;
    frame->sequence = sequence;
    frame->captured = std::chrono::steady_clock::now();
    ImageGrabber::Grabbed grabbed = grabber_->grab(monitor_, pool);
    // Collected also after a failed grab, so no reply is left behind.
    paintExcluded(windows, grabbed.pixels.get(), frame->stride);
    if (cursorImages_) drawPointer(cursorSequence, grabbed.pixels.get(), frame->stride);
    if (grabbed.status != XStatus::ok) {
        // Most likely the screen shrank under the monitor we knew: the next call asks again.
        return nullptr;
    }
    if (pointer_ == std::nullopt) checkPointer();
    frame->pixels = std::move(grabbed.pixels);
    if (damage_ == 0) {
        const bool same =
            previous_ && previous_->width == frame->width && previous_->height == frame->height &&
            std::memcmp(previous_->pixels.get(), frame->pixels.get(), frame->byteSize()) == 0;
        if (same) return nullptr;
        previous_ = frame;
    }
    changed_ = false;
    return frame;
}

std::vector<X11Capturer::WindowQueries> X11Capturer::askWindowGeometry(
    const OwnWindows& excluded) const {
    std::vector<WindowQueries> windows;
    windows.reserve(excluded.handles.size());
    for (std::uint64_t handle : excluded.handles) {
        const auto window = static_cast<xcb_window_t>(handle);
        windows.push_back({xcb_get_window_attributes(connection_, window),
                           xcb_get_geometry(connection_, window),
                           xcb_translate_coordinates(connection_, window, screen_.root, 0, 0)});
    }
    return windows;
}

void X11Capturer::paintExcluded(std::vector<WindowQueries>& windows, std::uint8_t* pixels,
                                int stride) const {
    const Area frameArea{0, 0, monitor_.width, monitor_.height};
    for (const WindowQueries& queries : windows) {
        auto attributes = await(connection_, queries.attributes, &xcb_get_window_attributes_reply);
        auto geometry = await(connection_, queries.geometry, &xcb_get_geometry_reply);
        auto position = await(connection_, queries.position, &xcb_translate_coordinates_reply);
        // A window that is gone or not shown hides nothing.
        if (!attributes || !geometry || !position || pixels == nullptr) continue;
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        const int border = geometry->border_width;
        const int left = position->dst_x - border - monitor_.left;
        const int top = position->dst_y - border - monitor_.top;
        const Area area = intersect(frameArea, {left, top, left + geometry->width + 2 * border,
                                                top + geometry->height + 2 * border});
        if (area.empty()) continue;
        for (int y = area.top; y < area.bottom; ++y) {
            std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
            for (int x = area.left; x < area.right; ++x) std::memcpy(row + x * 4, kMaskPixel, 4);
        }
    }
}

void X11Capturer::drawPointer(std::uint32_t cursorSequence, std::uint8_t* pixels,
                              int stride) const {
    xcb_xfixes_get_cursor_image_cookie_t cookie{cursorSequence};
    auto cursor = await(connection_, cookie, &xcb_xfixes_get_cursor_image_reply);
    if (!cursor || pixels == nullptr) return;
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.reply.get());
    const int left = cursor->x - cursor->xhot - monitor_.left;
    const int top = cursor->y - cursor->yhot - monitor_.top;
    const Area area = intersect({0, 0, monitor_.width, monitor_.height},
                                {left, top, left + cursor->width, top + cursor->height});
    for (int y = area.top; y < area.bottom; ++y) {
        std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
        const std::uint32_t* source = image + static_cast<std::size_t>(y - top) * cursor->width;
        for (int x = area.left; x < area.right; ++x) {
            // Premultiplied ARGB over the screen: out = cursor + screen × (1 − alpha).
            const std::uint32_t argb = source[x - left];
            const unsigned alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* pixel = row + x * 4;
            for (int channel = 0; channel < 3; ++channel) {
                const unsigned over = (argb >> (8 * channel)) & 0xff;
                pixel[channel] = static_cast<std::uint8_t>(
                    std::min(255u, over + pixel[channel] * (255 - alpha) / 255));
            }
        }
    }
}

}  // namespace ov::x11
