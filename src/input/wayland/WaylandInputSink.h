#pragma once

#include <memory>

#include "input/InputSink.h"

namespace ov {

// Input sink for wlroots compositors (sway and friends): the virtual pointer
// and virtual keyboard protocols on its own connection to $WAYLAND_DISPLAY,
// opened on the first batch and reopened on the batch after a loss. The main
// display is the compositor's first output. Keys follow the same rules as on
// X11: a keysym on the Shift level is typed with Shift, and a character the
// layout lacks is bound to a free key for the rest of the batch (the keyboard
// announces the changed keymap, then the original one again at the batch's
// end). A compositor without these protocols (GNOME, KDE) drops every batch
// and says so once on stderr.
std::unique_ptr<InputSink> makeWaylandInputSink();

}  // namespace ov
