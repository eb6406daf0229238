#include "webrtc/I420Buffers.h"

#include <libyuv/convert.h>

namespace ov {

I420Buffers::~I420Buffers() {
    if (pool_) gst_buffer_pool_set_active(pool_.get(), FALSE);
}

bool I420Buffers::resize(int width, int height) {
    if (pool_ && GST_VIDEO_INFO_WIDTH(&info_) == width && GST_VIDEO_INFO_HEIGHT(&info_) == height)
        return true;
    if (pool_) gst_buffer_pool_set_active(pool_.get(), FALSE);
    pool_.reset();
    if (!gst_video_info_set_format(&info_, GST_VIDEO_FORMAT_I420, width, height)) return false;
    gst_video_colorimetry_from_string(&info_.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
    gst::Object<GstBufferPool> pool(gst_buffer_pool_new());
    GstStructure* config = gst_buffer_pool_get_config(pool.get());
    const gst::Caps caps(gst_video_info_to_caps(&info_));
    // No upper bound: the leaky queues and the encoder hold a few at most,
    // and a bound would make the feed wait on them.
    gst_buffer_pool_config_set_params(config, caps.get(), GST_VIDEO_INFO_SIZE(&info_), 2, 0);
    if (!gst_buffer_pool_set_config(pool.get(), config) ||
        !gst_buffer_pool_set_active(pool.get(), TRUE))
        return false;
    pool_ = std::move(pool);
    return true;
}

GstBuffer* I420Buffers::convert(const Frame& frame) {
    if (!frame.pixels || frame.width < 1 || frame.height < 1 || !resize(frame.width, frame.height))
        return nullptr;
    GstBuffer* buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_.get(), &buffer, nullptr) != GST_FLOW_OK)
        return nullptr;
    GstVideoFrame out;
    if (!gst_video_frame_map(&out, &info_, buffer, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return nullptr;
    }
    // libyuv's "ARGB" is the little-endian word: B, G, R, A in memory, the
    // screen's own order.
    libyuv::ARGBToI420(frame.pixels.get(), frame.stride,
                       static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0)),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0),
                       static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 1)),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&out, 1),
                       static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 2)),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&out, 2), frame.width, frame.height);
    gst_video_frame_unmap(&out);
    return buffer;
}

gst::Caps I420Buffers::caps(int numerator, int denominator) const {
    GstVideoInfo info = info_;
    GST_VIDEO_INFO_FPS_N(&info) = numerator;
    GST_VIDEO_INFO_FPS_D(&info) = denominator;
    return gst::Caps(gst_video_info_to_caps(&info));
}

}  // namespace ov
