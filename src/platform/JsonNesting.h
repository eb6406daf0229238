#pragma once

#include <cstddef>
#include <string_view>

namespace ov {

// The deepest nesting of arrays and objects accepted in JSON from the network.
// Deeper documents are refused before parsing: copying, printing or freeing a
// parsed value recurses once per level, and a reply of a few kilobytes could
// otherwise exhaust a thread's stack.
inline constexpr std::size_t kMaxJsonNesting = 512;

// True when no array or object in the text is nested deeper than limit. Only
// scans the text (strings skipped, escapes honoured), so it is safe on any
// input. Shared by the agent and the reference server. Any thread.
bool jsonNestingWithin(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace ov
