#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ov::x11 {

// MIT-SHM segments attached to one X connection and lent out as the pixel
// storage of frames: the server writes a grab straight into a segment, which
// then is the frame's picture, with no copy on our side. A segment comes back
// for reuse when the last frame holding it is dropped, on any thread; one that
// comes back after the segments are gone is unmapped there.
// Thread: the connection's thread, except the returns.
class SharedSegments {
  public:
    explicit SharedSegments(xcb_connection_t* connection);
    // Detaches every segment from the server; those still lent stay mapped
    // until their frames are dropped.
    ~SharedSegments();
    SharedSegments(const SharedSegments&) = delete;
    SharedSegments& operator=(const SharedSegments&) = delete;

    struct Lent {
        xcb_shm_seg_t segment = 0;
        std::shared_ptr<std::uint8_t[]> pixels;  // the segment's bytes, contents undefined
    };
    // An idle segment of exactly `bytes` bytes, or a new one; none when none
    // can be made or the server will not attach it.
    std::optional<Lent> take(std::size_t bytes);

    // Segments attached to the server, lent or idle (for tests).
    std::size_t attachedCount() const { return attached_.size(); }

  private:
    struct Segment {
        xcb_shm_seg_t id = 0;
        std::uint8_t* address = nullptr;
        std::size_t bytes = 0;
    };
    struct Shelf {
        std::mutex lock;
        bool open = true;  // false once the segments are gone: returns are unmapped
        std::vector<Segment> idle;
    };
    // Idle segments kept beyond the ones lent: a steady capture lends the same
    // few over and over, and each kept one is 8 MB at 1080p.
    static constexpr std::size_t kMaxIdle = 1;

    std::optional<Segment> attach(std::size_t bytes);
    void detach(const Segment& segment);  // from the server and from this process
    Lent lend(const Segment& segment) const;

    xcb_connection_t* connection_;
    std::shared_ptr<Shelf> shelf_;
    std::vector<xcb_shm_seg_t> attached_;
};

}  // namespace ov::x11
