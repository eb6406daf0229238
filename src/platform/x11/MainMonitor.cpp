#include "platform/x11/MainMonitor.h"

#include <xcb/randr.h>

#include <optional>

#include "platform/x11/XcbReply.h"

namespace ov {
namespace {

// RandR 1.5's monitor list; none where the server lacks it.
std::optional<MonitorRect> randrMainMonitor(xcb_connection_t* connection, xcb_window_t root) {
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (randr == nullptr || !randr->present) return std::nullopt;
    XcbReply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
        connection, xcb_randr_get_monitors(connection, root, 1), nullptr));
    if (!monitors) return std::nullopt;
    std::optional<MonitorRect> first;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        if (info.width == 0 || info.height == 0) continue;
        const MonitorRect rect{info.x, info.y, info.width, info.height};
        if (info.primary) return rect;
        if (!first) first = rect;
    }
    return first;
}

}  // namespace

MonitorRect mainMonitor(xcb_connection_t* connection, const xcb_screen_t* screen) {
    if (auto rect = randrMainMonitor(connection, screen->root)) return *rect;
    return MonitorRect{0, 0, screen->width_in_pixels, screen->height_in_pixels};
}

}  // namespace ov
