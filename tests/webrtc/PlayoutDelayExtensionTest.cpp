#include <gtest/gtest.h>

#include <array>

#include "webrtc/PlayoutDelayExtension.h"

namespace ov {
namespace {

TEST(PlayoutDelayExtensionTest, WritesZeroForBothBoundsUnderTheOffersIdAndUri) {
    gst_init(nullptr, nullptr);
    const gst::Object<GstRTPHeaderExtension> extension = newZeroPlayoutDelay(9);
    EXPECT_EQ(gst_rtp_header_extension_get_id(extension.get()), 9u);
    EXPECT_STREQ(gst_rtp_header_extension_get_uri(extension.get()), kPlayoutDelayUri);
    EXPECT_TRUE(gst_rtp_header_extension_get_supported_flags(extension.get()) &
                GST_RTP_HEADER_EXTENSION_ONE_BYTE);

    GstBuffer* input = gst_buffer_new();
    GstBuffer* output = gst_buffer_new();
    ASSERT_EQ(gst_rtp_header_extension_get_max_size(extension.get(), input), 3u);
    std::array<guint8, 4> data{0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(
        gst_rtp_header_extension_write(extension.get(), input, GST_RTP_HEADER_EXTENSION_ONE_BYTE,
                                       output, data.data(), data.size()),
        3);
    EXPECT_EQ(data, (std::array<guint8, 4>{0, 0, 0, 0xff})) << "min and max 0, nothing past them";
    EXPECT_EQ(
        gst_rtp_header_extension_write(extension.get(), input, GST_RTP_HEADER_EXTENSION_ONE_BYTE,
                                       output, data.data(), 2),
        -1)
        << "no room: nothing written";
    gst_buffer_unref(input);
    gst_buffer_unref(output);
}

}  // namespace
}  // namespace ov
