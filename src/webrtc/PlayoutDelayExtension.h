#pragma once

#include <gst/rtp/gstrtphdrext.h>

#include "webrtc/GstOwners.h"

namespace ov {

// The playout-delay RTP header extension, sent with no delay at either
// bound. Without it the viewer's browser holds each decoded frame for its
// jitter-buffer target before presenting it: about 50 ms at the median on a
// loopback link and up to 400 ms after a large frame, measured in the
// console. With both bounds at zero it presents each frame as soon as it is
// decoded, which is what a live screen wants (a late frame is worth more
// than a smooth one).
inline constexpr char kPlayoutDelayUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A new extension numbered `id` as the offer maps it, for a payloader's
// "add-extension" (which takes a reference of its own).
gst::Object<GstRTPHeaderExtension> newZeroPlayoutDelay(int id);

}  // namespace ov
