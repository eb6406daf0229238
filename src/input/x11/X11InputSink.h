#pragma once

#include <memory>
#include <string>

#include "input/InputSink.h"

namespace ov {

// Input sink that posts through the XTest extension on its own connection to
// `display` (empty: $DISPLAY), opened on the first batch and reopened on the
// batch after a loss. Keys are found in the keyboard mapping current at the
// time of each key; a keysym the mapping lacks is bound to a spare keycode for
// the rest of the batch and unbound before endBatch() returns. A display
// without XTest drops every batch and says so once on stderr.
std::unique_ptr<InputSink> makeX11InputSink(std::string display = {});

}  // namespace ov
