#pragma once

#include <cstdlib>
#include <memory>

namespace ov {

// xcb hands out replies and errors allocated with malloc: they go with free().
struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

// An owned xcb reply (or event, or error); null when none came.
template <class Reply>
using XcbReply = std::unique_ptr<Reply, FreeDeleter>;

}  // namespace ov
