#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/Frame.h"
#include "capture/FramePool.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace ov::wayland {

// Reads the pictures of one PipeWire video node (a portal's screen-cast
// stream) into frames: 32-bit BGRA in shared memory, at most 30 a second as
// asked of the producer, every alpha byte 255. PipeWire's loop runs on
// `context`, so the stream and its callback live on that context's thread.
// Thread: the thread that runs `context`, for the whole life of the object.
class PipeWireCapture {
  public:
    // Called with every new picture (sequence not yet set).
    using PictureCallback = std::function<void(std::shared_ptr<Frame>)>;

    // Takes ownership of `fd`. failed() says at once when nothing can come.
    PipeWireCapture(GMainContext* context, int fd, std::uint32_t node, PictureCallback onPicture);
    ~PipeWireCapture();
    PipeWireCapture(const PipeWireCapture&) = delete;
    PipeWireCapture& operator=(const PipeWireCapture&) = delete;

    // True once the stream broke or ended; nothing more will come.
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    struct Stream;
    void fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
    }

    std::unique_ptr<Stream> stream_;
    GSource* source_ = nullptr;  // wakes PipeWire's loop from `context`
    PictureCallback onPicture_;
    FramePool pool_;
    std::string error_;
};

}  // namespace ov::wayland
