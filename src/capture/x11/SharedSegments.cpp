#include "capture/x11/SharedSegments.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

#include "capture/x11/XcbError.h"

namespace ov::x11 {

SharedSegments::SharedSegments(xcb_connection_t* connection)
    : connection_(connection), shelf_(std::make_shared<Shelf>()) {}

SharedSegments::~SharedSegments() {
    std::vector<Segment> idle;
    {
        std::lock_guard hold(shelf_->lock);
        shelf_->open = false;
        idle.swap(shelf_->idle);
    }
    for (const xcb_shm_seg_t id : attached_) xcb_shm_detach(connection_, id);
    xcb_flush(connection_);
    for (const Segment& segment : idle) shmdt(segment.address);
}

std::optional<SharedSegments::Lent> SharedSegments::take(std::size_t bytes) {
    std::optional<Segment> found;
    std::vector<Segment> kept, surplus;
    {
        std::lock_guard hold(shelf_->lock);
        for (const Segment& segment : shelf_->idle) {
            if (segment.bytes != bytes)
                surplus.push_back(segment);  // from before a resize: of no more use
            else if (!found)
                found = segment;
            else if (kept.size() < kMaxIdle)
                kept.push_back(segment);
            else
                surplus.push_back(segment);
        }
        shelf_->idle = std::move(kept);
    }
    for (const Segment& segment : surplus) detach(segment);
    if (!found) found = attach(bytes);
    if (!found) return std::nullopt;
    return lend(*found);
}

std::optional<SharedSegments::Segment> SharedSegments::attach(std::size_t bytes) {
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return std::nullopt;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return std::nullopt;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(connection_);
    const XStatus attached =
        checkRequest(connection_, xcb_shm_attach_checked(connection_, segment, id, 0));
    // Marked for removal at once: it goes away when both sides detach, also if we crash.
    shmctl(id, IPC_RMID, nullptr);
    if (attached != XStatus::ok) {
        shmdt(address);
        return std::nullopt;
    }
    attached_.push_back(segment);
    return Segment{segment, static_cast<std::uint8_t*>(address), bytes};
}

void SharedSegments::detach(const Segment& segment) {
    xcb_shm_detach(connection_, segment.id);
    xcb_flush(connection_);
    shmdt(segment.address);
    attached_.erase(std::remove(attached_.begin(), attached_.end(), segment.id), attached_.end());
}

SharedSegments::Lent SharedSegments::lend(const Segment& segment) const {
    std::weak_ptr<Shelf> home = shelf_;
    auto giveBack = [home, segment](std::uint8_t*) {
        if (auto shelf = home.lock()) {
            std::lock_guard hold(shelf->lock);
            if (shelf->open) {
                shelf->idle.push_back(segment);
                return;
            }
        }
        shmdt(segment.address);
    };
    return Lent{segment.id, std::shared_ptr<std::uint8_t[]>(segment.address, giveBack)};
}

}  // namespace ov::x11
