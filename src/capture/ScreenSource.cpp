#include "capture/ScreenSource.h"

#include <mutex>

#include "capture/x11/X11ScreenSource.h"

namespace ov {

std::shared_ptr<ScreenSource> ScreenSource::shared() {
    // Made on first success and kept, so every consumer shares one capture; a
    // desktop without a usable display is asked again on the next call.
    static std::mutex lock;
    static std::shared_ptr<ScreenSource> source;
    std::lock_guard hold(lock);
    if (!source) source = makeX11ScreenSource("");
    return source;
}

}  // namespace ov
