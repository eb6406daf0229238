#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ViewedDesktop.h"

struct xcb_connection_t;

namespace ov::test {

// A client of its own on an X display that draws what the agent should see,
// for the tests and the benchmarks. Every call returns once the X server has
// done it.
//
// Two ways to draw: windows of one colour, placed, moved and refilled one by
// one; or whole-screen pictures, drawn in a screen-sized window of the
// painter's own, mapped at the first such call and raised above everything by
// each new picture.
// Thread: one call at a time.
class XPainter : public ViewedDesktop {
  public:
    explicit XPainter(const std::string& display);
    ~XPainter();
    XPainter(const XPainter&) = delete;
    XPainter& operator=(const XPainter&) = delete;

    bool connected() const;

    // A mapped window of one colour (0xRRGGBB), not managed by any window manager.
    std::uint32_t window(int x, int y, int width, int height, std::uint32_t rgb);
    void fill(std::uint32_t window, std::uint32_t rgb);
    void move(std::uint32_t window, int x, int y);

    // Whole-screen pictures: one colour; vertical stripes shifted by `step`,
    // every pixel's colour changing each step; a document-like page (lines of
    // glyph-sized marks on a light page, a few coloured panels) that differs in
    // every tile from one step to the next.
    void fillScreen(std::uint32_t rgb) override;
    void stripes(int step) override;
    void document(int step);
    // Over the picture on screen: a 200 x 30 area whose marks change with each
    // step; everything below the title bar moved up a line and a new line
    // written at the bottom (cheap to draw, so motion is not bound by it).
    void area(int step);
    void scroll(int step);
    // Over the picture on screen, the benchmarks' marks: a 100 x 100 square of
    // one colour centred on the point they probe, a quarter of the way across
    // and down; and a small box in the title bar (which scrolling leaves
    // alone) whose colour steps through eight far apart with `step`, so its
    // pixel tells one picture from the next.
    void square(std::uint32_t rgb);
    void marker(int step);
    static constexpr int kMarkerX = 8, kMarkerY = 6, kMarkerSize = 24;
    static constexpr std::uint32_t kMarkerColours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00,
                                                       0xff00ff, 0x00ffff, 0xffffff, 0x000000};

    void warpPointer(int x, int y);
    // The pointer's position on the screen; {-1, -1} when the server does not answer.
    std::pair<int, int> pointer() override;
    // Gives the screen (and its one monitor) a new size no larger than it started with.
    bool resizeScreen(int width, int height);

  private:
    // The screen-sized window, mapped on first use; 0 without a connection.
    std::uint32_t cover();
    void raiseCover();
    void rectangle(std::uint32_t rgb, int x, int y, int width, int height);
    // Glyph-sized marks across [x, x + width) on lines of `lineHeight`, their
    // widths drawn from `seed`.
    void marks(int x, int y, int width, int height, int lineHeight, std::uint32_t seed);
    void sync();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t rootVisual_ = 0;
    std::uint32_t gc_ = 0;  // for every window: all share the root's depth
    std::uint32_t cover_ = 0;
    int width_ = 0;  // the screen's, when the painter connected
    int height_ = 0;
};

}  // namespace ov::test
