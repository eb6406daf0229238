#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ov {

// Starts a detached pthread with a name (as shown by ps and debuggers) and an
// explicit stack size, neither of which std::thread can set.
// Returns false when the thread could not be created.
bool startNamedThread(const std::string& name, std::size_t stackBytes, std::function<void()> body);

}  // namespace ov
