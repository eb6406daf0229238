#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace ov::test {

// A test client on an X display that draws what the capture should see:
// solid windows, pointer moves and screen resizes. Every call waits until the
// server has done it.
class TestDesktop {
  public:
    explicit TestDesktop(const std::string& display);
    ~TestDesktop();
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    bool connected() const;
    // A mapped window of one colour (0xRRGGBB), not managed by any window manager.
    std::uint32_t window(int x, int y, int width, int height, std::uint32_t rgb);
    void fill(std::uint32_t window, std::uint32_t rgb);
    void move(std::uint32_t window, int x, int y);
    void warpPointer(int x, int y);
    // Gives the screen (and its one monitor) a new size no larger than it started with.
    bool resizeScreen(int width, int height);

  private:
    void sync();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
};

}  // namespace ov::test
