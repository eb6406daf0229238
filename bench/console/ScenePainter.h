#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace ov::bench {

// Draws the scenes of the console benchmark on an X screen, from a window of
// its own raised above everything: one colour over the whole screen, a
// document-like picture (lines of glyph-sized marks on a light page, a few
// coloured panels) that differs in every tile from one step to the next, and
// a 200 x 30 area over that picture whose marks change with each step, and
// the picture scrolling (cheap to draw, so motion is not bound by it). Every
// call returns once the X server has drawn it.
// Thread: one call at a time.
class ScenePainter {
  public:
    static constexpr int areaX = 240, areaY = 700, areaWidth = 200, areaHeight = 30;

    explicit ScenePainter(const std::string& display);
    ~ScenePainter();
    ScenePainter(const ScenePainter&) = delete;
    ScenePainter& operator=(const ScenePainter&) = delete;

    bool connected() const { return window_ != 0; }
    void fill(std::uint32_t rgb);
    void document(int step);
    void area(int step);
    // Moves everything below the title bar up a line and writes a new line at the bottom.
    void scroll(int step);

  private:
    void raise();
    void rectangle(std::uint32_t rgb, int x, int y, int width, int height);
    // Glyph-sized marks across [x, x + width) on lines of `lineHeight`, their
    // widths drawn from `seed`.
    void marks(int x, int y, int width, int height, int lineHeight, std::uint32_t seed);
    void sync();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0;
    std::uint32_t gc_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace ov::bench
