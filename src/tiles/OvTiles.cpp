#include "tiles/OvTiles.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "platform/PercentEncoding.h"

namespace ov {

namespace {

constexpr std::size_t kThreadStackBytes = 1 << 20;

}  // namespace

OvTiles::OvTiles(Api api, std::string secret, std::string sessionId, OwnWindows excluded,
                 ControlCheck controlAllowed, InputCallback onInput, Environment environment)
    : api_(std::move(api)),
      secret_(std::move(secret)),
      sessionId_(std::move(sessionId)),
      ownWindows_(std::move(excluded)),
      controlAllowed_(std::move(controlAllowed)),
      onInput_(std::move(onInput)),
      environment_(std::move(environment)),
      processEnder_(environment_.signaller ? environment_.signaller : ProcessSignaller::system()),
      perfReporter_(api_, secret_, sessionQuery(sessionId_), environment_.perfReport, kPerfInterval,
                    kPerfTimeout) {}

OvTiles::~OvTiles() {
    stop();
    thread_.reset();  // joins; the request in flight was abandoned by stop()
}

void OvTiles::start() {
    running_ = true;
    if (environment_.screen) {
        auto subscription = environment_.screen->subscribe(
            [this](FramePtr frame) {
                if (!running_) return;
                std::lock_guard guard(lock_);
                latest_ = std::move(frame);  // the older frame, if unused, is simply dropped
                ++framesArrived_;
                frameArrival_.request_stop();  // wakes the tile thread's wait, if any
            },
            ownWindows_);
        std::lock_guard guard(captureLock_);
        subscription_ = std::move(subscription);
    }
    thread_ = std::make_unique<WorkerThread>("KT OV tiles", kThreadStackBytes,
                                             [this](std::stop_token stop) { loop(stop); });
}

void OvTiles::stop() {
    running_ = false;
    if (thread_) thread_->requestStop();
    releaseCapture();
}

bool OvTiles::holdsControl() const {
    {
        std::lock_guard guard(lock_);
        if (!engineerHoldsControl_) return false;
    }
    return controlAllowed_();  // a consent asked again pauses it
}

void OvTiles::setEngineerHoldsControl(bool holds) {
    std::lock_guard guard(lock_);
    if (holds && !engineerHoldsControl_) {
        controlNews_ = true;
        frameArrival_.request_stop();  // their first input need not wait for a change
    }
    engineerHoldsControl_ = holds;
}

void OvTiles::setVideoCarriesScreen(bool carries) {
    std::lock_guard guard(lock_);
    if (videoCarries_ && !carries) {
        controlNews_ = true;           // the picture must come back without waiting for a change
        frameArrival_.request_stop();  // wakes the tile thread's wait, if any
    }
    videoCarries_ = carries;
}

bool OvTiles::videoCarriesScreen() const {
    std::lock_guard guard(lock_);
    return videoCarries_;
}

void OvTiles::skipFrames() {
    std::lock_guard guard(lock_);
    framesTaken_ = framesArrived_;
}

std::string OvTiles::sessionQuery(const std::string& sessionId) {
    return "s=" + percentEncoded(sessionId);
}

std::optional<std::string> OvTiles::buildBundle(std::int64_t width, int quality, int tile,
                                                bool full, std::stop_token stop) {
    FramePtr frame;
    for (int attempt = 0; attempt < kFrameWaitTries; ++attempt) {
        {
            std::lock_guard guard(lock_);
            frame = latest_;
            framesTaken_ = framesArrived_;
        }
        if (frame) break;
        waitForFrame(kFrameWaitPause, stop);
    }
    if (!frame) return std::nullopt;
    return bundler_.build(frame, width, quality, tile, full);
}

void OvTiles::loop(std::stop_token stop) {
    const Clock::time_point deadline = now() + kLifetime;
    const std::string framePath = "/ktrmm/ov/frame?" + sessionQuery(sessionId_);
    bool full = true;
    int quality = kStartQuality;
    std::int64_t width = 0;
    int failures = 0;
    // While the last reply asks for them: how often a still screen still exchanges.
    std::optional<Milliseconds> keepAlive;
    Clock::time_point lastExchange;
    bool yielded = false;  // the video carried the screen in the last cycle
    // While the video carries the screen: its keep-alive bundle, made once from
    // the last picture sent, so that the bundler need keep no picture meanwhile.
    std::optional<std::string> videoKeepAlive;
    while (running_ && now() < deadline) {
        const Clock::time_point cycleStart = now();
        const bool yielding = videoCarriesScreen();
        if (yielded && !yielding) {
            // The viewer's picture is as old as the video's start: send it whole.
            bundler_.discardGrid();
            full = true;
            videoKeepAlive.reset();
        }
        yielded = yielding;
        if (yielding) {
            skipFrames();
            if (!videoKeepAlive) {
                videoKeepAlive = bundler_.repeatTile(0, kVideoKeepAliveQuality, kTileEdge,
                                                     JpegEncoder::Use::hidden);
                // A complete frame follows the video anyway: until then the
                // frame-sized buffers (some 16 MB at 1080p) are of no use.
                if (videoKeepAlive) bundler_.releasePictures();
            }
        }
        std::optional<std::string> bundle =
            yielding ? std::nullopt : buildBundle(width, quality, kTileEdge, full, stop);
        const std::optional<Milliseconds> interval = bundle     ? std::nullopt
                                                     : yielding ? std::optional(kVideoKeepAlive)
                                                     : holdsControl()
                                                         ? std::optional(kControlKeepAlive)
                                                         : keepAlive;
        if (interval) {
            const Clock::time_point due = lastExchange + *interval;
            if (cycleStart < due) {
                waitForFrame(std::chrono::ceil<Milliseconds>(due - cycleStart), stop);
                continue;
            }
            bundle = yielding ? videoKeepAlive : bundler_.repeatTile(0, quality, kTileEdge);
            // No picture sent yet to repeat from: the exchange starts with a real one.
            if (!bundle && yielding) bundle = buildBundle(width, quality, kTileEdge, full, stop);
        }
        if (!bundle) {
            // Nothing to send: the previous exchange's cycle already waited out
            // its period, so the next frame may go out as soon as it arrives.
            waitForFrame(kIdleWait, stop);
            continue;
        }
        if (bundle->size() > kLargestBundle && quality >= kLowestQualityToDrop) {
            // Too large to send: lower the quality for the rest of the session
            // and start again from a complete frame.
            quality -= kQualityStep;
            bundler_.discardGrid();
            full = true;
            continue;
        }
        lastExchange = cycleStart;
        const Api::Result result =
            api_.postRaw(framePath, std::move(*bundle), "application/octet-stream", secret_,
                         kFrameTimeout, stop);
        if (result.status != 200 || !result.data) {
            if (failures == kToleratedFailures) break;
            ++failures;
            pause(std::min(kBackOffStep * failures, kLongestBackOff), stop);
            // The failed bundle is not sent again; its tiles' hashes are stored.
            full = false;
            continue;
        }
        failures = 0;

        const JsonObject& reply = *result.data;
        if (Json::bool_(reply, "stop")) break;
        full = Json::bool_(reply, "full");
        const bool control = Json::bool_(reply, "control");
        if (control) {
            const std::vector<JsonObject> input = Json::arr(reply, "input");
            if (!input.empty() && controlAllowed_()) onInput_(input);
        }
        const std::int64_t wanted = Json::int_(reply, "want_width");
        if (wanted > 0 && wanted != width) {
            bundler_.discardGrid();
            full = true;
            width = wanted;
            videoKeepAlive.reset();  // a keep-alive of the old width would not fit
        }
        const bool wantPerf = Json::bool_(reply, "want_perf");
        if (wantPerf) perfReporter_.offer(now());
        const bool engineerControls = control && controlAllowed_();
        if (engineerControls) endProcesses(reply);
        keepAlive = engineerControls ? std::optional(kControlKeepAlive)
                    : wantPerf       ? std::optional<Milliseconds>(kPerfInterval)
                                     : std::nullopt;

        const auto elapsed = std::chrono::duration_cast<Milliseconds>(now() - cycleStart);
        if (elapsed < kFramePeriod) pause(kFramePeriod - elapsed, stop);
    }
    // Ended by itself (or stopped): nothing needs the screen any more.
    releaseCapture();
}

void OvTiles::endProcesses(const JsonObject& reply) {
    if (const auto list = reply.find("kill_pid"); list != reply.end()) processEnder_.end(*list);
}

void OvTiles::releaseCapture() {
    std::unique_ptr<ScreenSource::Subscription> subscription;
    {
        std::lock_guard guard(captureLock_);
        subscription = std::move(subscription_);
    }
    subscription.reset();  // waits out a frame callback in progress
    std::lock_guard guard(lock_);
    latest_.reset();
}

void OvTiles::waitForFrame(Milliseconds limit, std::stop_token stop) {
    std::stop_source wake;
    {
        std::lock_guard guard(lock_);
        if (framesArrived_ != framesTaken_) return;  // one came in meanwhile
        if (std::exchange(controlNews_, false)) return;
        frameArrival_ = std::stop_source();
        wake = frameArrival_;
    }
    const std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
    pause(limit, wake.get_token());
}

void OvTiles::pause(Milliseconds duration, std::stop_token stop) const {
    if (environment_.pause) return environment_.pause(duration, std::move(stop));
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock guard(mutex);
    woken.wait_for(guard, stop, duration, [] { return false; });
}

OvTiles::Clock::time_point OvTiles::now() const {
    return environment_.now ? environment_.now() : Clock::now();
}

}  // namespace ov
