// The server's check of an agent's tile bundle: a length-prefixed JSON header
// and the images it lists. What it accepts must hold what it promises.
#include "FuzzSupport.h"
#include "LiveMedia.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ov;
    const std::string_view body = fuzz::text(data, size);
    std::string why;
    const std::optional<server::BundleHeader> header = server::checkBundle(body, why);
    if (!header) {
        fuzz::require(!why.empty(), "a refusal without a reason");
        return 0;
    }
    fuzz::require(header->w >= 1 && header->w <= 16384 && header->h >= 1 && header->h <= 16384 &&
                      header->t >= 1 && header->t <= 16384,
                  "a size out of bounds");
    const long long cols = (header->w + header->t - 1) / header->t;
    const long long rows = (header->h + header->t - 1) / header->t;
    fuzz::require(!header->tiles.empty(), "a bundle without tiles");
    std::size_t images = 0;
    for (const auto& [index, length] : header->tiles) {
        fuzz::require(index >= 0 && index < cols * rows, "a tile index off the grid");
        fuzz::require(length >= 1, "an empty tile");
        images += length;
    }
    fuzz::require(images < body.size(), "the images overrun the body");
    if (header->whole)
        fuzz::require(header->tiles.size() == 1 && header->tiles[0].first == 0,
                      "a whole frame of several tiles");
    return 0;
}
