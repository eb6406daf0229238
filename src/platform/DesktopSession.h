#pragma once

namespace ov {

// The kind of desktop session the agent runs in, which picks the screen
// source and the input sink: Wayland when WAYLAND_DISPLAY is set or
// XDG_SESSION_TYPE says "wayland", X11 otherwise.
enum class DesktopSession { x11, wayland };

// Read from the environment on every call.
DesktopSession currentDesktopSession();

}  // namespace ov
