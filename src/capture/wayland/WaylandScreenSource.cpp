#include "capture/wayland/WaylandScreenSource.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "capture/FrameCadence.h"
#include "capture/Subscribers.h"
#include "capture/wayland/PipeWireCapture.h"
#include "capture/wayland/PortalScreenCast.h"
#include "platform/Log.h"
#include "platform/WorkerThread.h"

namespace ov {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 30);

// One portal screen cast shared by its subscribers. The capture thread runs
// from the first subscription to the end of the last one; it runs a GLib main
// context of its own that serves both the portal's D-Bus replies and the
// PipeWire stream. The restore token of one run lets the next run of this
// process skip the portal's question.
class WaylandScreenSource final : public ScreenSource,
                                  public std::enable_shared_from_this<WaylandScreenSource> {
  public:
    WaylandScreenSource() : context_(g_main_context_new()) {}

    ~WaylandScreenSource() override {
        stopCapture();
        g_main_context_unref(context_);
    }

    std::unique_ptr<Subscription> subscribe(FrameCallback onFrame, OwnWindows) override;

  private:
    void unsubscribe(const Subscribers::Handle& subscriber);
    void stopCapture();
    void run(std::stop_token stop);
    void stream(std::stop_token stop, wayland::PortalStream portalStream);

    GMainContext* const context_;

    std::mutex lifecycleLock_;  // starting and stopping the thread
    std::unique_ptr<WorkerThread> thread_;

    Subscribers subscribers_;

    // Capture thread only; kept across runs.
    std::uint64_t sequence_ = 0;
    std::string restoreToken_;
};

std::unique_ptr<ScreenSource::Subscription> WaylandScreenSource::subscribe(FrameCallback onFrame,
                                                                           OwnWindows) {
    std::lock_guard lifecycle(lifecycleLock_);
    // Wayland names no client's windows: the agent's own show in the picture.
    Subscribers::Handle subscriber = subscribers_.add(std::move(onFrame), {});
    if (!thread_) {
        thread_ = std::make_unique<WorkerThread>("KT OV capture", WorkerThread::kDefaultStackBytes,
                                                 [this](std::stop_token stop) { run(stop); });
    }
    g_main_context_wakeup(context_);
    return Subscribers::subscription(
        [self = shared_from_this(), subscriber] { self->unsubscribe(subscriber); });
}

void WaylandScreenSource::unsubscribe(const Subscribers::Handle& subscriber) {
    std::lock_guard lifecycle(lifecycleLock_);
    if (subscribers_.remove(subscriber)) stopCapture();
}

void WaylandScreenSource::stopCapture() {
    if (!thread_) return;
    thread_->requestStop();
    g_main_context_wakeup(context_);
    thread_.reset();  // joins
}

void WaylandScreenSource::run(std::stop_token stop) {
    g_main_context_push_thread_default(context_);
    {
        wayland::PortalScreenCast cast(context_);
        const auto granted = cast.start(restoreToken_, [&] { return stop.stop_requested(); });
        if (granted) {
            restoreToken_ = cast.restoreToken();
            // The portal's session stays open while the stream runs.
            stream(stop, *granted);
        } else if (!stop.stop_requested()) {
            log::debug("capture", "no screen cast: %s", cast.error().c_str());
        }
    }
    g_main_context_pop_thread_default(context_);
}

void WaylandScreenSource::stream(std::stop_token stop, wayland::PortalStream portalStream) {
    FramePtr latest;
    std::shared_ptr<Frame> pending;  // newer than latest, held back by the frame cap
    FrameCadence frames(kFrameInterval);
    wayland::PipeWireCapture capture(
        context_, portalStream.pipeWireFd, portalStream.node,
        [&](std::shared_ptr<Frame> frame) { pending = std::move(frame); });
    GSource* timer = nullptr;  // wakes the context when a held-back picture is due
    while (!stop.stop_requested() && !capture.failed()) {
        g_main_context_iteration(context_, TRUE);
        const Clock::time_point now = Clock::now();
        if (pending && now >= frames.due()) {
            pending->sequence = ++sequence_;
            latest = std::move(pending);
            pending.reset();
            frames.taken(now);
            subscribers_.deliver(latest, true);
        } else if (latest && subscribers_.anyoneWaiting()) {
            subscribers_.deliver(latest, false);
        }
        if (pending && timer == nullptr) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(frames.due() - now);
            timer =
                g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)));
            g_source_set_callback(
                timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, context_);
        }
        if (timer != nullptr && g_source_is_destroyed(timer)) {
            g_source_unref(timer);
            timer = nullptr;
        }
    }
    if (timer != nullptr) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    if (capture.failed() && !stop.stop_requested())
        log::debug("capture", "screen cast ended: %s", capture.error().c_str());
}

// Whether the session bus offers the ScreenCast portal (asked once per call,
// within 5 s; the bus starts the portal when it is not running yet).
bool hasScreenCastPortal() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "version"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace

std::shared_ptr<ScreenSource> makeWaylandScreenSource() {
    if (!hasScreenCastPortal()) return nullptr;
    return std::make_shared<WaylandScreenSource>();
}

}  // namespace ov
