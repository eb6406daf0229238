#pragma once

#include <chrono>
#include <memory>

#include "platform/MainDispatcher.h"
#include "webrtc/Clipboard.h"

namespace ov {

// The X clipboard (CLIPBOARD selection) through Qt. Each call hops to the Qt
// main thread, which owns the clipboard, and waits for it at most `limit`: a
// busy or stuck main thread makes the call fail rather than hang the caller.
// Thread: any thread but the Qt main thread.
class QtClipboard : public Clipboard {
  public:
    // main: the Qt main thread's dispatcher.
    explicit QtClipboard(std::shared_ptr<MainDispatcher> main,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(1500));
    std::optional<std::string> text() override;
    bool setText(const std::string& text) override;

  private:
    const std::shared_ptr<MainDispatcher> main_;
    const std::chrono::milliseconds limit_;
};

}  // namespace ov
