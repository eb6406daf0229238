#pragma once

#include <memory>

#include "capture/ScreenSource.h"

namespace ov {

// The screen source of a Wayland desktop: the ScreenCast portal picks the
// monitor and its PipeWire stream brings the pictures, the pointer drawn in by
// the compositor. Null when the session bus has no ScreenCast portal. The
// agent's own windows cannot be named on Wayland, so they may show.
// Thread: any.
std::shared_ptr<ScreenSource> makeWaylandScreenSource();

}  // namespace ov
