#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Json.h"
#include "capture/ScreenSource.h"
#include "perf/ProcessEnder.h"
#include "platform/SerialQueue.h"
#include "platform/WorkerThread.h"
#include "tiles/PerfReporter.h"
#include "tiles/TileBundler.h"

namespace ov {

// The tile streamer: while a live session lasts, its thread "KT OV tiles"
// turns the newest captured frame into a tile bundle and POSTs it to
// "/ktrmm/ov/frame?s=<live-session id>", at most one exchange per 120 ms from
// the start of its cycle. When a cycle finds nothing to send, the thread waits
// for the screen's next frame (or stop) rather than a fixed pause, so a change
// after a quiet spell goes out as soon as it is captured. A still screen sends
// nothing, except while the engineer holds control (their input only comes in
// replies; the last reply or the session's poll says so) or the last reply
// asked for performance reports: then the first tile goes again once
// kControlKeepAlive or kPerfInterval has passed since the last exchange, so the
// server can hand over what it holds. Each reply may carry the
// engineer's input, a wanted width, a request for a complete frame or a
// performance report, processes to end, or the order to stop. Performance
// reports go out from the serial queue "kt.ov.perf".
//
// The loop ends on stop(), on the server's "stop", two hours after start, or
// at the 21st failed exchange in a row; when it ends on its own it lets go of
// the capture. Nothing is reported to the caller and nothing is logged.
//
// Thread: construct, start(), stop() and destroy on the owner's thread (the
// session's); stop() may also come from the main thread. The callbacks run on
// the tile thread. The destructor stops, abandons any request in flight and
// joins both threads, so no callback runs after it returns.
class OvTiles {
  public:
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::milliseconds;
    // Receives the input events of one reply, in order.
    using InputCallback = std::function<void(const std::vector<JsonObject>& events)>;
    // Whether the person currently allows the session.
    using ControlCheck = std::function<bool()>;

    // What the streamer takes from its surroundings. Tests replace these to
    // feed frames and to drive the waits without sleeping through them.
    struct Environment {
        std::shared_ptr<ScreenSource> screen;  // none: no picture to send
        // The performance report body; none: no reports.
        std::function<JsonObject()> perfReport;
        std::function<Clock::time_point()> now;  // none: the steady clock
        // Waits for the duration or until the token's stop is requested (the
        // streamer's stop, or a new frame where the wait is for one); none: a
        // real wait.
        std::function<void(Milliseconds, std::stop_token)> pause;
        // Sends the SIGKILL of "kill_pid"; none: the system's.
        std::shared_ptr<ProcessSignaller> signaller;
    };

    // Tuning. Where a number comes from: "wire" numbers are the frame
    // exchange's own (the server and the viewer are built on them and must
    // not see them change); "ours" are this agent's choices, with the reason.
    //
    // wire: 128-pixel tiles, each a JPEG of its own.
    static constexpr int kTileEdge = 128;
    // wire: a tile stream ends two hours after it starts; the next live reply starts another.
    static constexpr std::chrono::seconds kLifetime{7200};
    // wire: at most one exchange per 120 ms, from the start of a cycle.
    static constexpr Milliseconds kFramePeriod{120};
    // ours: the longest wait for a new frame while nothing changes, so that
    // kLifetime is checked in between.
    static constexpr Milliseconds kIdleWait{1000};
    // ours: the longest a still screen keeps the engineer's input waiting
    // while they hold control (input only comes in frame replies); a quarter
    // second kept typing usable at 4 exchanges a second on a still screen.
    static constexpr Milliseconds kControlKeepAlive{250};
    // wire: up to 20 waits of 25 ms for a first frame before a cycle gives up.
    static constexpr Milliseconds kFrameWaitPause{25};
    static constexpr int kFrameWaitTries = 20;
    // wire: a bundle above 1.9 MB is not sent; quality starts at 70 and drops
    // by 10 for each such bundle, but never below 40 (dropped only from 46 up).
    static constexpr std::size_t kLargestBundle = 1'900'000;
    static constexpr int kStartQuality = 70;
    static constexpr int kQualityStep = 10;
    static constexpr int kLowestQualityToDrop = 46;
    // wire: a frame POST may take 30 s; the 21st failure in a row ends the
    // stream, after pauses growing by 0.5 s up to 5 s.
    static constexpr double kFrameTimeout = 30;
    static constexpr int kToleratedFailures = 20;
    static constexpr Milliseconds kBackOffStep{500};
    static constexpr Milliseconds kLongestBackOff{5000};
    // ours: while the WebRTC video carries the screen, no tile goes out for a
    // change; the first tile goes once a second so that the server can still
    // hand over performance requests, processes to end and "stop" (input
    // then comes over the video's own data channel).
    static constexpr Milliseconds kVideoKeepAlive{1000};
    // ours: that keep-alive tile, hidden under the video, at the lowest JPEG
    // quality and in grey: it is the bulk of what a still screen sends. When
    // the video stops, a complete frame replaces it.
    static constexpr int kVideoKeepAliveQuality = 5;
    // wire: a performance report at most every 2 s while asked for, each POST given 10 s.
    static constexpr std::chrono::seconds kPerfInterval{2};
    static constexpr double kPerfTimeout = 10;

    OvTiles(Api api, std::string secret, std::string sessionId, OwnWindows excluded,
            ControlCheck controlAllowed, InputCallback onInput, Environment environment = {});
    ~OvTiles();
    OvTiles(const OvTiles&) = delete;
    OvTiles& operator=(const OvTiles&) = delete;

    // Subscribes to the screen and starts the tile thread. Once.
    void start();
    // Ends the loop at its next check: a frame POST or wait in progress is cut
    // short. Lets go of the capture. Does not wait for the thread.
    void stop();
    // What the session's poll says of the engineer's control switch. Only keeps
    // a still screen exchanging: input is applied as the frame replies say.
    // Any thread.
    void setEngineerHoldsControl(bool holds);
    // Whether the WebRTC video carries the screen to the viewer: while it
    // does, the tile path only keeps the exchange alive (kVideoKeepAlive); when
    // it stops, a complete frame goes first. Any thread.
    void setVideoCarriesScreen(bool carries);

    // The bundle for the newest frame (waiting up to 20 x 25 ms for a first
    // one, less once it arrives or stop is requested), or none when there is
    // nothing to send. Tile thread.
    std::optional<std::string> buildBundle(std::int64_t width, int quality, int tile, bool full,
                                           std::stop_token stop = {});

    // "s=" and the live-session id, percent-encoded as a query value.
    static std::string sessionQuery(const std::string& sessionId);

  private:
    // Tile thread.
    void loop(std::stop_token stop);
    void endProcesses(const JsonObject& reply);
    void releaseCapture();
    // The poll says the engineer holds control, and the person allows.
    bool holdsControl() const;
    bool videoCarriesScreen() const;
    // Counts the frames arrived so far as seen, without building a bundle.
    void skipFrames();
    // Waits up to `limit` for a frame other than the ones counted in
    // framesTaken_, for the engineer's control switch to go on, or for stop.
    void waitForFrame(Milliseconds limit, std::stop_token stop);
    void pause(Milliseconds duration, std::stop_token stop) const;
    Clock::time_point now() const;

    const Api api_;
    const std::string secret_;
    const std::string sessionId_;
    const OwnWindows ownWindows_;
    const ControlCheck controlAllowed_;
    const InputCallback onInput_;
    const Environment environment_;
    const ProcessEnder processEnder_;

    std::mutex captureLock_;
    std::unique_ptr<ScreenSource::Subscription> subscription_;  // guarded by captureLock_

    mutable std::mutex lock_;
    FramePtr latest_;                  // guarded by lock_
    std::uint64_t framesArrived_ = 0;  // guarded by lock_
    // Requested when a frame arrives; replaced for each wait. Guarded by lock_.
    std::stop_source frameArrival_;
    bool engineerHoldsControl_ = false;  // guarded by lock_
    // Guarded by lock_: the control switch went on, or the video stopped
    // carrying the screen, since the last wait.
    bool controlNews_ = false;
    bool videoCarries_ = false;  // guarded by lock_

    std::atomic<bool> running_{false};
    // Tile thread only.
    TileBundler bundler_;
    std::uint64_t framesTaken_ = 0;  // framesArrived_ when latest_ was last read
    PerfReporter perfReporter_;      // after the members it is made from
    std::unique_ptr<WorkerThread> thread_;
};

}  // namespace ov
