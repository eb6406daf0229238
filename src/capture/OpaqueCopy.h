#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ov {

// The one copy a frame from a screen cast's buffer needs anyway, with the
// fourth byte (padding, often 0) set to 255 on the way, a whole pixel at a
// time (a 1080p frame in 0.6-1.0 ms here, memcpy 0.2 ms; byte by byte it
// took 1.9 ms).
inline void copyOpaque(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
    for (std::size_t at = 0; at + 4 <= bytes; at += 4) {
        std::uint32_t pixel;
        std::memcpy(&pixel, from + at, 4);
        pixel |= 0xff000000u;
        std::memcpy(to + at, &pixel, 4);
    }
}

// The same from pixels with red first in memory (RGBx).
inline void copyOpaqueSwappingRedBlue(std::uint8_t* to, const std::uint8_t* from,
                                      std::size_t bytes) {
    for (std::size_t at = 0; at + 4 <= bytes; at += 4) {
        std::uint32_t pixel;
        std::memcpy(&pixel, from + at, 4);
        pixel = 0xff000000u | (pixel & 0x0000ff00u) | (pixel & 0xffu) << 16 | (pixel >> 16 & 0xffu);
        std::memcpy(to + at, &pixel, 4);
    }
}

}  // namespace ov
