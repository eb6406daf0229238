#include "BundleReader.h"

#include <turbojpeg.h>

namespace ov::test {

std::optional<ParsedBundle> parseBundle(const std::string& bundle, std::string* why) {
    const auto fail = [&](const std::string& reason) -> std::optional<ParsedBundle> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    if (bundle.size() < 4) return fail("shorter than the length prefix");
    const auto byte = [&](int i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bundle[i]));
    };
    const std::uint32_t length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (bundle.size() < 4 + length) return fail("header runs past the end");
    ParsedBundle parsed;
    parsed.headerText = bundle.substr(4, length);
    parsed.header = nlohmann::json::parse(parsed.headerText, nullptr, false);
    if (!parsed.header.is_object() || !parsed.header["tiles"].is_array())
        return fail("header is not an object with a tiles list: " + parsed.headerText);
    std::size_t offset = 4 + length;
    for (const auto& entry : parsed.header["tiles"]) {
        if (!entry.is_array() || entry.size() != 2) return fail("entry is not a pair");
        const std::size_t size = entry[1].get<std::size_t>();
        if (offset + size > bundle.size()) return fail("entry runs past the end");
        parsed.images.push_back({entry[0].get<int>(), bundle.substr(offset, size)});
        offset += size;
    }
    if (offset != bundle.size()) return fail("bytes left after the last entry");
    return parsed;
}

std::optional<DecodedImage> decodeJpeg(const std::string& jpeg) {
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) return std::nullopt;
    DecodedImage image;
    int subsampling = 0, colourspace = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    bool ok = tjDecompressHeader3(handle, bytes, jpeg.size(), &image.width, &image.height,
                                  &subsampling, &colourspace) == 0;
    if (ok) {
        image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
        ok = tjDecompress2(handle, bytes, jpeg.size(), image.rgba.data(), image.width, 0,
                           image.height, TJPF_RGBA, 0) == 0;
    }
    tjDestroy(handle);
    if (!ok) return std::nullopt;
    return image;
}

}  // namespace ov::test
