#pragma once

#include <optional>
#include <string>

namespace ov {

// The person's clipboard as plain UTF-8 text (on X11 the CLIPBOARD selection).
// The clipboard belongs to the desktop's main thread; an implementation may
// hop there, but must bound its wait, so a stuck main thread never hangs the
// caller.
// Thread: any thread.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // The clipboard's text ("" when it holds no text), or none when it could
    // not be reached in time.
    virtual std::optional<std::string> text() = 0;
    // Clears the clipboard and puts `text` on it; false when it could not be
    // reached in time.
    virtual bool setText(const std::string& text) = 0;
};

}  // namespace ov
