#pragma once

#include <sys/types.h>

#include <string>

namespace ov::test {

// A private X server (Xvfb) on a display number it picks itself, stopped on
// destruction. display() is empty when it did not start within 15 s.
class XvfbServer {
  public:
    explicit XvfbServer(const std::string& screen = "1280x800x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace ov::test
