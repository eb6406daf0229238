#include "platform/DesktopSession.h"

#include <cstdlib>
#include <cstring>

namespace ov {

DesktopSession currentDesktopSession() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if ((display != nullptr && *display != '\0') ||
        (type != nullptr && std::strcmp(type, "wayland") == 0))
        return DesktopSession::wayland;
    return DesktopSession::x11;
}

}  // namespace ov
