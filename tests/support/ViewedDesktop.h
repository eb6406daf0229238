#pragma once

#include <cstdint>
#include <utility>

namespace ov::test {

// The desktop a test's viewer watches, as the test paints it and reads its
// pointer back, on X11 or on Wayland.
class ViewedDesktop {
  public:
    virtual ~ViewedDesktop() = default;
    // The screen in one colour (0xRRGGBB), done when the call returns.
    virtual void fillScreen(std::uint32_t rgb) = 0;
    // A moving picture: every pixel's colour changes from one step to the next.
    virtual void stripes(int step) = 0;
    // The pointer's position on the screen; {-1, -1} when it is not known.
    virtual std::pair<int, int> pointer() = 0;
};

}  // namespace ov::test
