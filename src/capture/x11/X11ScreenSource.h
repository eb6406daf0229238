#pragma once

#include <memory>
#include <string>

#include "capture/ScreenSource.h"

namespace ov {

struct X11CaptureOptions {
    // Off to force plain GetImage grabs (tests of the fallback).
    bool sharedMemory = true;
};

// The screen source of an X display ("" = $DISPLAY), or null when that display
// cannot be reached or has a pixel format the capture does not read. Its
// frames are opaque: every alpha byte is 255.
// Thread: any.
std::shared_ptr<ScreenSource> makeX11ScreenSource(const std::string& display,
                                                  X11CaptureOptions options = {});

}  // namespace ov
