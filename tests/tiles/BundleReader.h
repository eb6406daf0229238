#pragma once

#include <cstdint>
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
};
std::optional<DecodedImage> decodeJpeg(const std::string& jpeg);

}  // namespace ov::test
