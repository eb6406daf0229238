#pragma once

#include <xcb/xcb.h>

namespace ov {

// A monitor's rectangle on the X screen, in pixels.
struct MonitorRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    bool operator==(const MonitorRect&) const = default;
};

// The main monitor: the RandR primary monitor, else the first one RandR lists,
// else (no RandR, or no monitor) the whole screen. Both the screen capture and
// the input injector use it, so a fraction of the picture lands on the same
// pixel the engineer saw. Asks the server anew on every call, so a resize or a
// new primary takes effect at once.
// Thread: any thread that owns `connection`.
MonitorRect mainMonitor(xcb_connection_t* connection, const xcb_screen_t* screen);

}  // namespace ov
