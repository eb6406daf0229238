#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace ov::test {

// Paints the whole X screen from a window of its own on top of everything:
// one colour, or moving stripes (a picture that changes everywhere, for the
// benchmarks). Every call returns once the X server has drawn it.
// Thread: one at a time.
class ScreenPainter {
  public:
    explicit ScreenPainter(const std::string& display);
    ~ScreenPainter();
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    bool connected() const { return window_ != 0; }
    void fill(std::uint32_t rgb);
    // Vertical stripes shifted by `step`, every pixel's colour changing each step.
    void stripes(int step);
    // The pointer's position on the screen.
    std::pair<int, int> pointer();

  private:
    void sync();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0;
    std::uint32_t gc_ = 0;
    std::uint32_t root_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace ov::test
