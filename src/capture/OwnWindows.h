#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ov {

// The agent's own windows as the display server names them, so that capture can
// paint them over. Only the platform code that made the value reads its handles
// (X11 window ids); where windows cannot be named, as on Wayland, it stays empty
// and the windows may show in the picture.
struct OwnWindows {
    std::vector<std::uint64_t> handles;

    bool empty() const { return handles.empty(); }

    // Adds every window of other not already here.
    void merge(const OwnWindows& other) {
        handles.insert(handles.end(), other.handles.begin(), other.handles.end());
        std::sort(handles.begin(), handles.end());
        handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
    }

    bool operator==(const OwnWindows&) const = default;
};

}  // namespace ov
