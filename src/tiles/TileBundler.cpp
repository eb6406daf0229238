#include "tiles/TileBundler.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ov {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void appendLittleEndian32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

namespace {

// FNV-1a of four rectangles of the same size at once, each its own chain, in
// registers.
void fnv1aFour(const std::uint8_t* const* firsts, int rowBytes, int rows, std::size_t pitch,
               std::uint64_t* out) {
    std::uint64_t h0 = kFnvOffsetBasis, h1 = kFnvOffsetBasis, h2 = kFnvOffsetBasis,
                  h3 = kFnvOffsetBasis;
    for (int y = 0; y < rows; ++y) {
        const std::size_t offset = y * pitch;
        const std::uint8_t *a = firsts[0] + offset, *b = firsts[1] + offset,
                           *c = firsts[2] + offset, *d = firsts[3] + offset;
        for (int i = 0; i < rowBytes; ++i) {
            h0 = (h0 ^ a[i]) * kFnvPrime;
            h1 = (h1 ^ b[i]) * kFnvPrime;
            h2 = (h2 ^ c[i]) * kFnvPrime;
            h3 = (h3 ^ d[i]) * kFnvPrime;
        }
    }
    out[0] = h0, out[1] = h1, out[2] = h2, out[3] = h3;
}

}  // namespace

std::optional<BundleSize> bundleSize(int frameWidth, int frameHeight, std::int64_t wantedWidth) {
    if (frameWidth <= 0 || frameHeight <= 0) return std::nullopt;
    std::int64_t width = frameWidth;
    std::int64_t height = frameHeight;
    if (wantedWidth > 0 && wantedWidth < frameWidth) {
        // A wish of a pixel or two would leave no picture and no tile to send,
        // and with nothing sent no later wish could arrive: both sides stay at
        // least kSmallestScaledSide.
        const auto widthForSmallestHeight = static_cast<std::int64_t>(
            std::ceil(static_cast<double>(kSmallestScaledSide) * frameWidth / frameHeight));
        width = std::min<std::int64_t>(
            frameWidth, std::max({wantedWidth, kSmallestScaledSide, widthForSmallestHeight}));
        // std::round rounds halves away from zero.
        height = static_cast<std::int64_t>(
            std::round(static_cast<double>(width) * frameHeight / frameWidth));
    }
    const std::int64_t evenWidth = width & ~std::int64_t{1};
    const std::int64_t evenHeight = height & ~std::int64_t{1};
    if (evenWidth <= 0 || height <= 1) return std::nullopt;
    return BundleSize{static_cast<int>(evenWidth), static_cast<int>(evenHeight)};
}

std::uint64_t fnv1a(const std::uint8_t* first, int rowBytes, int rows, std::size_t pitch) {
    std::uint64_t hash = kFnvOffsetBasis;
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* row = first + y * pitch;
        for (int i = 0; i < rowBytes; ++i) {
            hash ^= row[i];
            hash *= kFnvPrime;
        }
    }
    return hash;
}

std::optional<std::string> TileBundler::build(const FramePtr& frame, std::int64_t width,
                                              int quality, int tile, bool full) {
    if (!frame || !frame->pixels || tile <= 0) return std::nullopt;
    const std::optional<BundleSize> size = bundleSize(frame->width, frame->height, width);
    if (!size) return std::nullopt;
    const int W = size->width, H = size->height;
    const int cols = (W + tile - 1) / tile, rows = (H + tile - 1) / tile;
    const bool sameGrid =
        !tileHash_.empty() && cols == tCols_ && rows == tRows_ && W == tW_ && H == tH_;

    // The frame of the last call again, at the same size: nothing can have
    // changed. (The same pixel storage too, in case a source restarts its count.)
    if (sameGrid && !full && havePrevious_ && frame->sequence == previousSequence_ &&
        frame->pixels == previousFrame_->pixels)
        return std::nullopt;

    const Picture picture = scaledPicture(*frame, W, H);
    if (!sameGrid) {
        tileHash_.assign(static_cast<std::size_t>(cols) * rows, 0);
        tCols_ = cols, tRows_ = rows, tW_ = W, tH_ = H;
        rgba_.resize(static_cast<std::size_t>(W) * H * 4);  // every tile is converted below
        havePrevious_ = false;
        full = true;
    }

    std::vector<int> changed;
    std::vector<std::uint64_t> hashes(cols);
    for (int row = 0; row < rows; ++row) {
        const int y0 = row * tile, bandHeight = std::min(tile, H - y0);
        const std::vector<bool> differs = differingTiles(picture, y0, bandHeight, cols, tile);
        for (int col = 0; col < cols; ++col)
            if (differs[col])
                convertToRgba(picture,
                              Rect{col * tile, y0, std::min(tile, W - col * tile), bandHeight});
        hashBand(differs, y0, bandHeight, tile, hashes);
        for (int col = 0; col < cols; ++col) {
            const int index = row * cols + col;
            // A tile with the previous picture's bytes has the stored hash of those bytes.
            const std::uint64_t hash = differs[col] ? hashes[col] : tileHash_[index];
            if (!full && hash == tileHash_[index]) continue;
            changed.push_back(index);
            tileHash_[index] = hash;
        }
    }
    keepAsPrevious(frame, picture);
    if (changed.empty()) return std::nullopt;

    const bool whole = static_cast<std::int64_t>(changed.size()) * 100 >=
                       static_cast<std::int64_t>(kWholeFramePercent) * cols * rows;
    std::string bundle =
        assemble(full, whole, tile, whole ? std::vector<int>{0} : changed, quality);
    if (bundle.empty()) return std::nullopt;
    return bundle;
}

std::optional<std::string> TileBundler::repeatTile(int index, int quality, int tile,
                                                   JpegEncoder::Use use) {
    // rgba_ holds every tile of the picture the grid's hashes belong to.
    if (index < 0 || static_cast<std::size_t>(index) >= tileHash_.size()) return std::nullopt;
    std::string bundle = assemble(false, false, tile, {index}, quality, use);
    if (bundle.empty()) return std::nullopt;
    return bundle;
}

void TileBundler::discardGrid() {
    tileHash_.clear();
    havePrevious_ = false;
}

void TileBundler::releasePictures() {
    discardGrid();
    previousFrame_.reset();
    previous_ = {};
    // clear() keeps the capacity: swapping with empty ones frees it.
    std::vector<std::uint8_t>().swap(rgba_);
    std::vector<std::uint8_t>().swap(scaled_);
    std::vector<std::uint8_t>().swap(previousScaled_);
}

TileBundler::Picture TileBundler::scaledPicture(const Frame& frame, int width, int height) {
    if (width == frame.width && height == frame.height)
        return Picture{frame.pixels.get(), static_cast<std::size_t>(frame.stride)};
    // The scale is channel-blind, so the BGRA bytes scale as they are. The box
    // filter averages every source pixel when shrinking: no aliasing on text.
    scaled_.resize(static_cast<std::size_t>(width) * height * 4);
    libyuv::ARGBScale(frame.pixels.get(), frame.stride, frame.width, frame.height, scaled_.data(),
                      width * 4, width, height, libyuv::kFilterBox);
    return Picture{scaled_.data(), static_cast<std::size_t>(width) * 4};
}

std::vector<bool> TileBundler::differingTiles(const Picture& picture, int y0, int bandHeight,
                                              int cols, int tile) const {
    std::vector<bool> differs(cols, !havePrevious_);
    if (!havePrevious_) return differs;
    const std::size_t rowBytes = static_cast<std::size_t>(tW_) * 4;
    int found = 0;
    // Whole rows first: on a mostly still screen nearly every row is equal.
    for (int y = y0; y < y0 + bandHeight && found < cols; ++y) {
        const std::uint8_t* now = picture.pixels + y * picture.stride;
        const std::uint8_t* before = previous_.pixels + y * previous_.stride;
        if (std::memcmp(now, before, rowBytes) == 0) continue;
        for (int col = 0; col < cols; ++col) {
            if (differs[col]) continue;
            const std::size_t offset = static_cast<std::size_t>(col) * tile * 4;
            const std::size_t bytes = std::min<std::size_t>(tile * 4, rowBytes - offset);
            if (std::memcmp(now + offset, before + offset, bytes) != 0) {
                differs[col] = true;
                ++found;
            }
        }
    }
    return differs;
}

void TileBundler::hashBand(const std::vector<bool>& differs, int y0, int bandHeight, int tile,
                           std::vector<std::uint64_t>& hashes) const {
    // FNV-1a is one long dependency chain per tile; hashing several tiles of
    // the band in step lets the processor overlap their multiplications.
    constexpr int kLanes = 4;
    const std::size_t pitch = static_cast<std::size_t>(tW_) * 4;
    const std::uint8_t* band = rgba_.data() + y0 * pitch;
    std::vector<int> group;
    const auto flush = [&] {
        if (group.empty()) return;
        // A short group repeats its first tile in the spare lanes: as fast as
        // hashing them one after the other would be slow.
        const std::uint8_t* firsts[kLanes];
        for (int i = 0; i < kLanes; ++i)
            firsts[i] =
                band + static_cast<std::size_t>(group[i < static_cast<int>(group.size()) ? i : 0]) *
                           tile * 4;
        std::uint64_t out[kLanes];
        fnv1aFour(firsts, tile * 4, bandHeight, pitch, out);
        for (std::size_t i = 0; i < group.size(); ++i) hashes[group[i]] = out[i];
        group.clear();
    };
    for (int col = 0; col < static_cast<int>(differs.size()); ++col) {
        if (!differs[col]) continue;
        const int width = std::min(tile, tW_ - col * tile);
        if (width < tile) {  // the narrower last column, alone
            hashes[col] = fnv1a(band + static_cast<std::size_t>(col) * tile * 4, width * 4,
                                bandHeight, pitch);
            continue;
        }
        group.push_back(col);
        if (group.size() == kLanes) flush();
    }
    flush();
}

void TileBundler::convertToRgba(const Picture& picture, const Rect& rect) {
    // B, G, R, x to R, G, B, A with A opaque: the screen has no transparency,
    // and the capture's fourth byte is padding.
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
        const std::uint8_t* in = picture.pixels + y * picture.stride + rect.x * 4;
        std::uint8_t* out = rgba_.data() + (static_cast<std::size_t>(y) * tW_ + rect.x) * 4;
        for (int x = 0; x < rect.width; ++x, in += 4, out += 4) {
            std::uint32_t bgra;
            std::memcpy(&bgra, in, 4);
            const std::uint32_t rgba =
                ((bgra >> 16) & 0xffu) | (bgra & 0xff00u) | ((bgra & 0xffu) << 16) | 0xff000000u;
            std::memcpy(out, &rgba, 4);
        }
    }
}

void TileBundler::keepAsPrevious(const FramePtr& frame, const Picture& picture) {
    // A scaled picture's buffer becomes the previous one; swapping moves the
    // storage, so picture.pixels stays valid.
    if (picture.pixels == scaled_.data()) scaled_.swap(previousScaled_);
    previousFrame_ = frame;
    previous_ = picture;
    previousSequence_ = frame->sequence;
    havePrevious_ = true;
}

std::string TileBundler::assemble(bool full, bool whole, int tile, const std::vector<int>& indices,
                                  int quality, JpegEncoder::Use use) {
    const std::size_t pitch = static_cast<std::size_t>(tW_) * 4;
    std::string images;
    std::string entries;
    for (const int index : indices) {
        const Rect rect = whole ? Rect{0, 0, tW_, tH_}
                                : Rect{(index % tCols_) * tile, (index / tCols_) * tile,
                                       std::min(tile, tW_ - (index % tCols_) * tile),
                                       std::min(tile, tH_ - (index / tCols_) * tile)};
        const std::size_t before = images.size();
        if (!jpeg_.encode(rgba_.data() + rect.y * pitch + static_cast<std::size_t>(rect.x) * 4,
                          rect.width, rect.height, static_cast<int>(pitch), quality, images, use))
            continue;
        if (!entries.empty()) entries += ',';
        entries += '[' + std::to_string(index) + ',' + std::to_string(images.size() - before) + ']';
    }
    if (images.empty()) return {};

    const auto flag = [](bool value) { return value ? "true" : "false"; };
    const std::string header = "{\"w\":" + std::to_string(tW_) + ",\"h\":" + std::to_string(tH_) +
                               ",\"t\":" + std::to_string(tile) + ",\"full\":" + flag(full) +
                               ",\"whole\":" + flag(whole) + ",\"tiles\":[" + entries + "]}";
    std::string bundle;
    bundle.reserve(4 + header.size() + images.size());
    appendLittleEndian32(bundle, static_cast<std::uint32_t>(header.size()));
    bundle += header;
    bundle += images;
    return bundle;
}

}  // namespace ov
