#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "capture/ScreenSource.h"

namespace ov {

struct X11CaptureOptions {
    // Off to force plain GetImage grabs (tests of the fallback).
    bool sharedMemory = true;
    // How long a grab waits after the first damage notice of a change. Damage
    // announces only the first drawing, and applications draw the rest within
    // a millisecond or two (a scroll, then what it uncovered): a grab at the
    // notice would send part of the change and the rest a whole interval later.
    std::chrono::milliseconds damageSettle{3};
};

// The screen source of an X display ("" = $DISPLAY), or null when that display
// cannot be reached or has a pixel format the capture does not read. Its
// frames' fourth bytes are the server's padding: with shared memory the
// server writes the frame itself, and setting them would cost a pass over it.
// Thread: any.
std::shared_ptr<ScreenSource> makeX11ScreenSource(const std::string& display,
                                                  X11CaptureOptions options = {});

}  // namespace ov
