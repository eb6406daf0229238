#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "webrtc/GstOwners.h"
#include "webrtc/I420Buffers.h"

namespace ov {
namespace {

// A BGRx picture: the left `split` columns one colour, the rest another,
// with `pad` spare bytes at the end of each row (as a grabber's stride has).
Frame twoColours(int width, int height, int split, std::uint32_t left, std::uint32_t right,
                 int pad) {
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = width * 4 + pad;
    std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[frame.byteSize()]());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t rgb = x < split ? left : right;
            std::uint8_t* p = pixels.get() + y * frame.stride + x * 4;
            p[0] = rgb & 0xff;          // blue
            p[1] = (rgb >> 8) & 0xff;   // green
            p[2] = (rgb >> 16) & 0xff;  // red
            p[3] = 0xff;
        }
    frame.pixels = pixels;
    return frame;
}

struct Yuv {
    int y, u, v;
};

// The Y, U and V of the pixel at x, y of a converted buffer.
Yuv sample(GstBuffer* buffer, const gst::Caps& caps, int x, int y) {
    GstVideoInfo info;
    EXPECT_TRUE(gst_video_info_from_caps(&info, caps.get()));
    GstVideoFrame frame;
    EXPECT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
    auto at = [&](int plane, int px, int py) {
        return static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(
            &frame, plane))[py * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane) + px];
    };
    const Yuv out{at(0, x, y), at(1, x / 2, y / 2), at(2, x / 2, y / 2)};
    gst_video_frame_unmap(&frame);
    return out;
}

TEST(I420Buffers, ConvertsTheScreensColoursToBt601LimitedRange) {
    gst_init(nullptr, nullptr);
    // BT.601, limited range (16–235 luma, 16–240 chroma).
    const struct {
        const char* name;
        std::uint32_t rgb;
        Yuv expected;
    } colours[] = {
        {"white", 0xffffff, {235, 128, 128}}, {"black", 0x000000, {16, 128, 128}},
        {"red", 0xff0000, {82, 90, 240}},     {"green", 0x00ff00, {145, 54, 34}},
        {"blue", 0x0000ff, {41, 240, 110}},   {"grey", 0x808080, {126, 128, 128}},
    };
    I420Buffers buffers;
    for (const auto& colour : colours) {
        SCOPED_TRACE(colour.name);
        // Odd sizes and a padded stride: the last column and row are converted too.
        const Frame frame = twoColours(7, 5, 4, 0x000000, colour.rgb, 12);
        GstBuffer* buffer = buffers.convert(frame);
        ASSERT_NE(buffer, nullptr);
        const gst::Caps caps = buffers.caps(30, 1);
        const Yuv got = sample(buffer, caps, 6, 4);
        EXPECT_NEAR(got.y, colour.expected.y, 2);
        EXPECT_NEAR(got.u, colour.expected.u, 2);
        EXPECT_NEAR(got.v, colour.expected.v, 2);
        EXPECT_NEAR(sample(buffer, caps, 0, 0).y, 16, 2) << "the left part stays black";
        gst_buffer_unref(buffer);
    }
}

TEST(I420Buffers, CapsNameTheSizeRateAndColours) {
    gst_init(nullptr, nullptr);
    I420Buffers buffers;
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{1366, 767}}) {
        GstBuffer* buffer = buffers.convert(twoColours(width, height, 1, 0, 0xffffff, 0));
        ASSERT_NE(buffer, nullptr);
        const gst::Caps caps = buffers.caps(1'000'000, 33'333);
        const gst::String text(gst_caps_to_string(caps.get()));
        const std::string described = text.get();
        for (const std::string& part : std::initializer_list<std::string>{
                 "format=(string)I420", "width=(int)" + std::to_string(width),
                 "height=(int)" + std::to_string(height), "framerate=(fraction)1000000/33333",
                 "colorimetry=(string)bt601"})
            EXPECT_NE(described.find(part), std::string::npos) << described << " lacks " << part;
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, caps.get()));
        EXPECT_EQ(gst_buffer_get_size(buffer), GST_VIDEO_INFO_SIZE(&info))
            << "the new size's buffer";
        gst_buffer_unref(buffer);
    }
}

TEST(I420Buffers, APictureWithoutPixelsGivesNoBuffer) {
    gst_init(nullptr, nullptr);
    I420Buffers buffers;
    Frame frame;
    frame.width = 4;
    frame.height = 4;
    frame.stride = 16;
    EXPECT_EQ(buffers.convert(frame), nullptr);
}

}  // namespace
}  // namespace ov
