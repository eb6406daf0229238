#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include "capture/Frame.h"
#include "webrtc/GstOwners.h"

namespace ov {

// Turns the screen's BGRx pictures into the I420 buffers the encoders take,
// with libyuv's vector code: GStreamer's videoconvert cost about 7 ms of
// processor time per 1080p picture here, a fifth of a core at 30 a second.
// The colours follow BT.601 with limited range, and caps() says so, so the
// viewer's decoder reads them back the same way. Buffers come from a pool
// of the current size and return to it when the encoder lets go. One
// thread at a time (the video feed's).
class I420Buffers {
  public:
    I420Buffers() = default;
    ~I420Buffers();
    I420Buffers(const I420Buffers&) = delete;
    I420Buffers& operator=(const I420Buffers&) = delete;

    // The converted picture, or null when no buffer could be had.
    GstBuffer* convert(const Frame& frame);
    // The caps of the buffers convert() made last, at `numerator/denominator`
    // pictures a second.
    gst::Caps caps(int numerator, int denominator) const;

  private:
    bool resize(int width, int height);

    GstVideoInfo info_{};
    gst::Object<GstBufferPool> pool_;
};

}  // namespace ov
