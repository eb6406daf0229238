#include "capture/ScreenSource.h"

#include <mutex>

#include "capture/wayland/WaylandScreenSource.h"
#include "capture/x11/X11ScreenSource.h"
#include "platform/DesktopSession.h"

namespace ov {

std::shared_ptr<ScreenSource> ScreenSource::shared() {
    // Made on first success and kept, so every consumer shares one capture; a
    // desktop without a usable display is asked again on the next call.
    static std::mutex lock;
    static std::shared_ptr<ScreenSource> source;
    std::lock_guard hold(lock);
    if (!source) {
        source = currentDesktopSession() == DesktopSession::wayland ? makeWaylandScreenSource()
                                                                    : makeX11ScreenSource("");
    }
    return source;
}

}  // namespace ov
