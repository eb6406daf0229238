#include "capture/wayland/WaylandScreenSource.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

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
    struct Subscriber {
        FrameCallback onFrame;   // fixed once subscribed
        bool wantsFrame = true;  // guarded by stateLock_: send the current picture
    };
    class WaylandSubscription;

    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
    void stopCapture();
    void run(std::stop_token stop);
    void stream(std::stop_token stop, wayland::PortalStream portalStream);
    void deliver(const FramePtr& frame, bool toAll);
    bool anyoneWaiting();

    GMainContext* const context_;

    std::mutex lifecycleLock_;  // starting and stopping the thread
    std::unique_ptr<WorkerThread> thread_;

    std::mutex deliveryLock_;  // held while subscribers are called

    std::mutex stateLock_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;

    // Capture thread only; kept across runs.
    std::uint64_t sequence_ = 0;
    std::string restoreToken_;
};

class WaylandScreenSource::WaylandSubscription final : public Subscription {
  public:
    WaylandSubscription(std::shared_ptr<WaylandScreenSource> source,
                        std::shared_ptr<Subscriber> subscriber)
        : source_(std::move(source)), subscriber_(std::move(subscriber)) {}
    ~WaylandSubscription() override { source_->unsubscribe(subscriber_); }

  private:
    std::shared_ptr<WaylandScreenSource> source_;
    std::shared_ptr<Subscriber> subscriber_;
};

std::unique_ptr<ScreenSource::Subscription> WaylandScreenSource::subscribe(FrameCallback onFrame,
                                                                           OwnWindows) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->onFrame = std::move(onFrame);
    std::lock_guard lifecycle(lifecycleLock_);
    {
        std::lock_guard hold(stateLock_);
        subscribers_.push_back(subscriber);
    }
    if (!thread_) {
        thread_ = std::make_unique<WorkerThread>("KT OV capture", WorkerThread::kDefaultStackBytes,
                                                 [this](std::stop_token stop) { run(stop); });
    }
    g_main_context_wakeup(context_);
    return std::make_unique<WaylandSubscription>(shared_from_this(), std::move(subscriber));
}

void WaylandScreenSource::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lifecycle(lifecycleLock_);
    bool last = false;
    {
        std::lock_guard hold(stateLock_);
        std::erase(subscribers_, subscriber);
        last = subscribers_.empty();
    }
    { std::lock_guard waitOut(deliveryLock_); }
    if (last) stopCapture();
}

void WaylandScreenSource::stopCapture() {
    if (!thread_) return;
    thread_->requestStop();
    g_main_context_wakeup(context_);
    thread_.reset();  // joins
}

void WaylandScreenSource::deliver(const FramePtr& frame, bool toAll) {
    std::lock_guard delivering(deliveryLock_);
    std::vector<std::shared_ptr<Subscriber>> receivers;
    {
        std::lock_guard hold(stateLock_);
        for (const auto& subscriber : subscribers_) {
            if (!toAll && !subscriber->wantsFrame) continue;
            subscriber->wantsFrame = false;
            receivers.push_back(subscriber);
        }
    }
    for (const auto& receiver : receivers) receiver->onFrame(frame);
}

bool WaylandScreenSource::anyoneWaiting() {
    std::lock_guard hold(stateLock_);
    return std::any_of(subscribers_.begin(), subscribers_.end(),
                       [](const auto& subscriber) { return subscriber->wantsFrame; });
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
    Clock::time_point nextFrame = Clock::now();
    wayland::PipeWireCapture capture(
        context_, portalStream.pipeWireFd, portalStream.node,
        [&](std::shared_ptr<Frame> frame) { pending = std::move(frame); });
    GSource* timer = nullptr;  // wakes the context when a held-back picture is due
    while (!stop.stop_requested() && !capture.failed()) {
        g_main_context_iteration(context_, TRUE);
        const Clock::time_point now = Clock::now();
        if (pending && now >= nextFrame) {
            pending->sequence = ++sequence_;
            latest = std::move(pending);
            pending.reset();
            nextFrame = now + kFrameInterval;
            deliver(latest, true);
        } else if (latest && anyoneWaiting()) {
            deliver(latest, false);
        }
        if (pending && timer == nullptr) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextFrame - now);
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
