#pragma once

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ov::test {

// A tile bundle read back the way a viewer reads it.
struct ParsedBundle {
    std::string headerText;
    nlohmann::json header;
    struct Image {
        int index = 0;
        std::string jpeg;
    };
    std::vector<Image> images;
};

// None (with the reason in *why) when the layout is broken: a short prefix, a
// header that is not JSON, entries that do not add up to the payload exactly.
std::optional<ParsedBundle> parseBundle(const std::string& bundle, std::string* why = nullptr);

// A decoded JPEG as R, G, B, A rows without padding.
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    const std::uint8_t* at(int x, int y) const { return rgba.data() + (y * width + x) * 4; }
    // The pixel at (x, y) as 0xRRGGBB.
    std::uint32_t rgb(int x, int y) const {
        const std::uint8_t* p = at(x, y);
        return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
};
std::optional<DecodedImage> decodeJpeg(const std::string& jpeg);

// Whether each channel of `got` is within `tolerance` of `want` (JPEG is lossy).
inline bool nearColour(std::uint32_t got, std::uint32_t want, int tolerance = 24) {
    for (int shift : {16, 8, 0})
        if (std::abs(int((got >> shift) & 0xff) - int((want >> shift) & 0xff)) > tolerance)
            return false;
    return true;
}

}  // namespace ov::test
