#pragma once

#include <optional>
#include <string>

#include "ChildProcess.h"

namespace ov::test {

// A real window manager (openbox) on a test's display, so that focus,
// stacking and activation behave as on a person's desktop. Stopped on
// destruction. running() is false when it did not come up within 10 s.
class Openbox {
  public:
    Openbox(const std::string& display, const std::string& log);
    bool running() const { return running_; }

  private:
    ChildProcess process_;
    bool running_ = false;
};

}  // namespace ov::test
