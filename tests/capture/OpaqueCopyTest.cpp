#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "capture/OpaqueCopy.h"

namespace ov {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct CopyCase {
    const char* name;
    void (*copy)(std::uint8_t*, const std::uint8_t*, std::size_t);
    Bytes from;
    Bytes want;
};

// Two pixels and a stray byte past them (a row is whole pixels; the stray
// byte must not be written).
TEST(OpaqueCopy, MakesBgraWithOpaqueAlpha) {
    const CopyCase cases[] = {
        {"BGRx",
         copyOpaque,
         {0x10, 0x20, 0x30, 0x00, 0x40, 0x50, 0x60, 0x7f, 0x99},
         {0x10, 0x20, 0x30, 0xff, 0x40, 0x50, 0x60, 0xff, 0xee}},
        {"RGBx",
         copyOpaqueSwappingRedBlue,
         {0x10, 0x20, 0x30, 0x00, 0x40, 0x50, 0x60, 0x7f, 0x99},
         {0x30, 0x20, 0x10, 0xff, 0x60, 0x50, 0x40, 0xff, 0xee}},
    };
    for (const CopyCase& c : cases) {
        Bytes to(c.from.size(), 0xee);
        c.copy(to.data(), c.from.data(), c.from.size());
        EXPECT_EQ(to, c.want) << c.name;
    }
}

}  // namespace
}  // namespace ov
