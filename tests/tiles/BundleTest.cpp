#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <set>

#include "BundleReader.h"
#include "FakeScreenSource.h"
#include "tiles/TileBundler.h"

namespace ov {
namespace {

using test::decodeJpeg;
using test::makeFrame;
using test::parseBundle;

// Smooth gradients with a few flat blocks, so a JPEG at quality 70 stays close.
std::uint32_t gradient(int x, int y, int width, int height) {
    const std::uint32_t r = x * 255 / width, g = y * 255 / height;
    const std::uint32_t b = ((x / 200 + y / 150) % 3) * 100;
    return 0x7f000000u | r << 16 | g << 8 | b;  // alpha left as capture padding, not 255
}

FramePtr gradientFrame(int width, int height, std::uint64_t sequence, int stride = 0) {
    return makeFrame(
        width, height, sequence, [=](int x, int y) { return gradient(x, y, width, height); },
        stride);
}

// The frame's picture as the bundle must carry it: R, G, B and an opaque alpha.
std::vector<std::uint8_t> expectedRgba(const Frame& frame) {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            const std::uint8_t* p = frame.row(y) + x * 4;
            rgba.insert(rgba.end(), {p[2], p[1], p[0], 255});
        }
    return rgba;
}

// Mean absolute difference per channel between a decoded image and the frame
// region it shows (colour channels only).
double meanError(const test::DecodedImage& image, const Frame& frame, int x0, int y0) {
    double sum = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* got = image.at(x, y);
            const std::uint8_t* want = frame.row(y0 + y) + (x0 + x) * 4;
            sum += std::abs(got[0] - want[2]) + std::abs(got[1] - want[1]) +
                   std::abs(got[2] - want[0]);
        }
    return sum / (3.0 * image.width * image.height);
}

// A copy of the frame with the given tiles (128 px, row-major over a grid of
// `cols`) painted a flat colour, as a new frame.
FramePtr withTilesPainted(const FramePtr& base, const std::set<int>& tiles, int cols,
                          std::uint64_t sequence, std::uint32_t colour = 0xff20e040u) {
    return makeFrame(base->width, base->height, sequence, [&](int x, int y) {
        if (tiles.count((y / 128) * cols + x / 128)) return colour;
        std::uint32_t value;
        std::memcpy(&value, base->row(y) + x * 4, 4);
        return value;
    });
}

TEST(BundleTest, FirstBundleIsOneWholeFrameThatDecodesToThePicture) {
    // Padded rows: the encoder must follow the stride, not the width.
    const FramePtr frame = gradientFrame(1440, 900, 1, 1440 * 4 + 64);
    TileBundler bundler;
    const auto bundle = bundler.build(frame, 0, 70, 128, false);
    ASSERT_TRUE(bundle);

    std::string why;
    const auto parsed = parseBundle(*bundle, &why);
    ASSERT_TRUE(parsed) << why;
    ASSERT_EQ(parsed->images.size(), 1u);
    EXPECT_EQ(parsed->headerText,
              "{\"w\":1440,\"h\":900,\"t\":128,\"full\":true,\"whole\":true,\"tiles\":[[0," +
                  std::to_string(parsed->images[0].jpeg.size()) + "]]}");
    // The prefix is the header's length, little-endian.
    EXPECT_EQ(static_cast<std::uint8_t>((*bundle)[0]), parsed->headerText.size());
    EXPECT_EQ((*bundle)[1], 0);

    const auto image = decodeJpeg(parsed->images[0].jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1440);
    EXPECT_EQ(image->height, 900);
    EXPECT_LT(meanError(*image, *frame, 0, 0), 3.0);
    EXPECT_EQ(image->at(700, 450)[3], 255);
}

TEST(BundleTest, UnchangedPicturesGiveNoBundleAndOneChangedTileGivesThatTile) {
    const FramePtr first = gradientFrame(1440, 900, 1);
    TileBundler bundler;
    ASSERT_TRUE(bundler.build(first, 0, 70, 128, false));
    EXPECT_FALSE(bundler.build(first, 0, 70, 128, false)) << "the same frame again";
    EXPECT_FALSE(bundler.build(gradientFrame(1440, 900, 2), 0, 70, 128, false))
        << "a new frame with the same pixels";

    // Tile 24 is row 2, column 0; tile 11 is the right-most column of row 0,
    // 1440 - 11 * 128 = 32 pixels wide.
    const FramePtr changed = withTilesPainted(first, {11, 24}, 12, 3);
    const auto bundle = bundler.build(changed, 0, 60, 128, false);
    ASSERT_TRUE(bundle);
    const auto parsed = parseBundle(*bundle);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header["full"], false);
    EXPECT_EQ(parsed->header["whole"], false);
    ASSERT_EQ(parsed->images.size(), 2u);
    EXPECT_EQ(parsed->images[0].index, 11);
    EXPECT_EQ(parsed->images[1].index, 24);
    const auto narrow = decodeJpeg(parsed->images[0].jpeg);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->width, 32);
    EXPECT_EQ(narrow->height, 128);
    EXPECT_LT(meanError(*narrow, *changed, 1408, 0), 3.0);
    const auto square = decodeJpeg(parsed->images[1].jpeg);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->width, 128);
    EXPECT_LT(meanError(*square, *changed, 0, 256), 3.0);

    // Asking for a complete frame sends everything again, though nothing changed.
    const auto complete = parseBundle(*bundler.build(changed, 0, 70, 128, true));
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->header["full"], true);
    EXPECT_EQ(complete->header["whole"], true);
    // So does the first call after the grid was discarded.
    bundler.discardGrid();
    const auto afterDiscard = bundler.build(changed, 0, 70, 128, false);
    ASSERT_TRUE(afterDiscard);
    EXPECT_EQ(parseBundle(*afterDiscard)->header["full"], true);
}

TEST(BundleTest, AHiddenRepeatIsASmallGreyTileAndLeavesLaterBundlesDecodable) {
    const FramePtr first = gradientFrame(640, 384, 1);
    TileBundler bundler;
    ASSERT_TRUE(bundler.build(first, 0, 70, 128, false));
    const auto shown = parseBundle(*bundler.repeatTile(0, 5, 128));
    const auto hidden = parseBundle(*bundler.repeatTile(0, 5, 128, JpegEncoder::Use::hidden));
    ASSERT_TRUE(shown && hidden);
    ASSERT_EQ(hidden->images.size(), 1u);
    EXPECT_EQ(hidden->images[0].index, 0);
    EXPECT_LT(hidden->images[0].jpeg.size() * 3, shown->images[0].jpeg.size() * 2);
    const auto grey = decodeJpeg(hidden->images[0].jpeg);
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->width, 128);
    const std::uint8_t* pixel = grey->at(100, 20);
    EXPECT_TRUE(pixel[0] == pixel[1] && pixel[1] == pixel[2]) << "grey";

    // The bundles after it decode (a progressive file once broke the
    // encoder's later baseline ones).
    const FramePtr changed = withTilesPainted(first, {3}, 5, 2);
    const auto after = parseBundle(*bundler.build(changed, 0, 70, 128, false));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->images.size(), 1u);
    const auto tile = decodeJpeg(after->images[0].jpeg);
    ASSERT_TRUE(tile);
    EXPECT_LT(meanError(*tile, *changed, 384, 0), 3.0);
}

TEST(BundleTest, FromFortyFivePercentOfTilesChangedTheWholeFrameIsSent) {
    // 1920 x 1080 at native size: 15 x 9 = 135 tiles; 45 % of them is 60.75.
    struct Case {
        int changedTiles;
        bool whole;
    };
    for (const Case c : {Case{1, false}, Case{60, false}, Case{61, true}, Case{135, true}}) {
        SCOPED_TRACE(c.changedTiles);
        const FramePtr base = gradientFrame(1920, 1080, 1);
        TileBundler bundler;
        ASSERT_TRUE(bundler.build(base, 0, 70, 128, false));
        std::set<int> tiles;
        for (int i = 0; i < c.changedTiles; ++i) tiles.insert(i * 2 % 135);
        const auto bundle = bundler.build(withTilesPainted(base, tiles, 15, 2), 0, 70, 128, false);
        ASSERT_TRUE(bundle);
        const auto parsed = parseBundle(*bundle);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->header["whole"], c.whole);
        EXPECT_EQ(parsed->header["full"], false);
        EXPECT_EQ(parsed->images.size(), c.whole ? 1u : tiles.size());
        if (c.whole) {
            EXPECT_EQ(parsed->images[0].index, 0);
            EXPECT_EQ(decodeJpeg(parsed->images[0].jpeg)->width, 1920);
        }
    }
}

TEST(BundleTest, OutputSizes) {
    struct Case {
        int frameWidth, frameHeight;
        std::int64_t wanted;
        std::optional<BundleSize> size;
    };
    const Case cases[] = {
        {2880, 1800, 1280, BundleSize{1280, 800}},
        {2880, 1800, 1281, BundleSize{1280, 800}},  // 1281 * 1800 / 2880 = 800.6 -> 801 -> 800
        {2880, 1800, 2880, BundleSize{2880, 1800}},
        {2880, 1800, 4000, BundleSize{2880, 1800}},  // never scaled up
        {1441, 901, 0, BundleSize{1440, 900}},
        {1920, 1080, -5, BundleSize{1920, 1080}},  // no wish
        {1920, 1080, 1, BundleSize{28, 16}},       // 16 rows at least: 29 wide, rounded to even
        {1080, 1920, 2, BundleSize{16, 28}},       // 16 columns at least
        {20, 10, 12, BundleSize{20, 10}},          // never above the frame
        {1000, 999, 999, BundleSize{998, 998}},    // 998.001 rounds to 998
        {3, 3, 0, BundleSize{2, 2}},
        {2, 2, 0, BundleSize{2, 2}},
        {1, 100, 0, std::nullopt},  // even width 0
        {100, 1, 0, std::nullopt},  // height not above 1
        {0, 1080, 0, std::nullopt},
        {1920, -1, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frameWidth) + "x" + std::to_string(c.frameHeight) + " want " +
                     std::to_string(c.wanted));
        EXPECT_EQ(bundleSize(c.frameWidth, c.frameHeight, c.wanted), c.size);
    }
}

TEST(BundleTest, WantedWidthScalesTheWholePictureDown) {
    const FramePtr frame = gradientFrame(2880, 1800, 1);
    TileBundler bundler;
    const auto parsed = parseBundle(*bundler.build(frame, 1281, 70, 128, false));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header["w"], 1280);
    EXPECT_EQ(parsed->header["h"], 800);
    const auto image = decodeJpeg(parsed->images.at(0).jpeg);
    ASSERT_TRUE(image);
    // The scaled picture shows the frame's far corner, not a crop of its top left.
    const std::uint8_t* corner = image->at(1270, 790);
    EXPECT_GT(corner[0], 240);
    EXPECT_GT(corner[1], 240);
}

TEST(BundleTest, OddWidthIsScaledIntoTheEvenWidthNotCropped) {
    // Only the 1441st column is red; cropping to 1440 columns would lose it.
    const FramePtr frame =
        makeFrame(1441, 256, 1, [](int x, int) { return x == 1440 ? 0xffff0000u : 0xff000000u; });
    TileBundler bundler;
    ASSERT_TRUE(bundler.build(frame, 0, 90, 128, false));
    // Change the right-most column of tiles only, to get it as a 32-pixel tile.
    const FramePtr changed = makeFrame(1441, 256, 2, [](int x, int y) {
        return x == 1440 ? 0xffff0000u : (x >= 1420 && y < 10 ? 0xff0000ffu : 0xff000000u);
    });
    const auto parsed = parseBundle(*bundler.build(changed, 0, 90, 128, false));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->images.size(), 1u);
    EXPECT_EQ(parsed->images[0].index, 11);
    const auto tile = decodeJpeg(parsed->images[0].jpeg);
    ASSERT_TRUE(tile);
    ASSERT_EQ(tile->width, 32);
    const std::uint8_t* edge = tile->at(31, 100);
    EXPECT_GT(edge[0] - edge[2], 60) << "red " << int(edge[0]) << " blue " << int(edge[2]);
}

// Hashing is FNV-1a as published, walked row by row within the pitch.
TEST(BundleTest, FnvOverTileRows) {
    const std::uint8_t empty = 0;
    EXPECT_EQ(fnv1a(&empty, 0, 1, 0), 0xcbf29ce484222325ULL);
    const std::string a = "a";
    EXPECT_EQ(fnv1a(reinterpret_cast<const std::uint8_t*>(a.data()), 1, 1, 1),
              0xaf63dc4c8601ec8cULL);
    // "foobar" laid out as two rows of three bytes with two bytes of padding.
    const std::string rows = "foo..bar..";
    EXPECT_EQ(fnv1a(reinterpret_cast<const std::uint8_t*>(rows.data()), 3, 2, 5),
              0x85944171f73967e8ULL);
}

// Seeded random rounds: whatever the shortcuts skip, the stored hashes are the
// FNV-1a of the picture's RGBA tiles, and a bundle names exactly the tiles
// whose hash changed.
TEST(BundleTest, ChangedTilesMatchHashesOfThePictureOverRandomRounds) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int width = 700, height = 300, cols = 6, rows = 3;
    std::vector<std::uint32_t> screen(width * height, 0xff336699u);
    TileBundler bundler;
    std::vector<std::uint64_t> hashes(cols * rows, 0);
    for (std::uint64_t round = 1; round <= 40; ++round) {
        const int rectangles = random() % 3;
        for (int i = 0; i < rectangles; ++i) {
            const int x = random() % width, y = random() % height;
            const int w = 1 + random() % 60, h = 1 + random() % 60;
            const std::uint32_t colour = 0xff000000u | (random() & 0xffffffu);
            for (int yy = y; yy < std::min(height, y + h); ++yy)
                for (int xx = x; xx < std::min(width, x + w); ++xx)
                    screen[yy * width + xx] = colour;
        }
        const FramePtr frame =
            makeFrame(width, height, round, [&](int x, int y) { return screen[y * width + x]; });
        const std::vector<std::uint8_t> rgba = expectedRgba(*frame);
        std::set<int> expected;
        for (int i = 0; i < cols * rows; ++i) {
            const int x0 = i % cols * 128, y0 = i / cols * 128;
            const std::uint64_t hash =
                fnv1a(rgba.data() + (y0 * width + x0) * 4, std::min(128, width - x0) * 4,
                      std::min(128, height - y0), width * 4);
            if (hash != hashes[i] || round == 1) expected.insert(i);
            hashes[i] = hash;
        }
        const auto bundle = bundler.build(frame, 0, 70, 128, false);
        ASSERT_EQ(bundler.tileHashes(), hashes) << "round " << round;
        if (expected.empty()) {
            EXPECT_FALSE(bundle) << "round " << round;
            continue;
        }
        ASSERT_TRUE(bundle) << "round " << round;
        const auto parsed = parseBundle(*bundle);
        ASSERT_TRUE(parsed);
        std::set<int> sent;
        for (const auto& image : parsed->images) sent.insert(image.index);
        if (expected.size() * 100 >= 45u * cols * rows)
            EXPECT_EQ(sent, std::set<int>{0}) << "round " << round;
        else
            EXPECT_EQ(sent, expected) << "round " << round;
    }
}

TEST(BundleTest, DegenerateFramesGiveNothing) {
    TileBundler bundler;
    EXPECT_FALSE(bundler.build(nullptr, 0, 70, 128, true));
    EXPECT_FALSE(bundler.build(gradientFrame(1, 500, 1), 0, 70, 128, true));
    EXPECT_FALSE(bundler.build(gradientFrame(500, 1, 2), 0, 70, 128, true));
}

}  // namespace
}  // namespace ov
