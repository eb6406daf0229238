#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

typedef struct _GMainContext GMainContext;
typedef struct _XdpPortal XdpPortal;
typedef struct _XdpSession XdpSession;
typedef struct _GCancellable GCancellable;

namespace ov::wayland {

// The monitor stream the portal granted: a PipeWire connection of its own and
// the node that carries the pictures.
struct PortalStream {
    int pipeWireFd = -1;  // owned by the receiver
    std::uint32_t node = 0;
    int width = 0;  // as the portal announced it; 0 when it did not say
    int height = 0;
};

// One ScreenCast session of the desktop portal (through libportal): one
// monitor, the pointer embedded in the pictures. The portal may ask the person
// which monitor to share (its own dialog, on top of our consent); a restore
// token from an earlier session of this run lets it skip the question.
// Thread: the thread whose default main context is `context`, for the whole
// life of the object.
class PortalScreenCast {
  public:
    explicit PortalScreenCast(GMainContext* context);
    ~PortalScreenCast();  // closes the session
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // Opens and starts the session, running `context` until the portal answers
    // or `stopped` returns true (checked whenever the context wakes). None on
    // refusal, failure or stop; error() then says why.
    std::optional<PortalStream> start(const std::string& restoreToken,
                                      const std::function<bool()>& stopped);
    // For the next session in this run; "" when the portal gave none.
    std::string restoreToken() const;
    // True once the portal or the compositor ended the session.
    bool closed() const { return closed_; }
    const std::string& error() const { return error_; }

  private:
    // Runs `context_` until `done` or stop; cancels the call on stop.
    bool await(const bool& done, const std::function<bool()>& stopped);

    GMainContext* context_;
    XdpPortal* portal_ = nullptr;
    XdpSession* session_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    bool closed_ = false;
    std::string error_;
};

}  // namespace ov::wayland
