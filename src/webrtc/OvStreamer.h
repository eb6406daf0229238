#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "api/Json.h"
#include "capture/ScreenSource.h"
#include "webrtc/Clipboard.h"
#include "webrtc/RtcSignals.h"
#include "webrtc/VideoFeed.h"

namespace ov {

// The agent's side of one WebRTC screen-sharing session: answers the viewer's
// offer, streams the main monitor as video and serves the viewer's "input"
// and "files" data channels. Built on GStreamer's webrtcbin with libnice.
//
// Threads: construction, start(), applyRemoteIce(), pollRtc() and the setters
// run on the session thread; close() and the destructor on the session thread
// or the session's media teardown queue (never the window's thread: they join
// threads and stop the pipeline); halt() on any thread. GStreamer's threads
// deliver the answer, local candidates, connection states and channel
// messages; `onInput` runs on them. The feed thread "kt.ov.capture" pushes
// frames. Everything shared between them is behind small locks or atomic.
class OvStreamer {
  public:
    using InputCallback = std::function<void(const std::vector<JsonObject>&)>;

    struct Options {
        // Frame pacing of the video; the defaults are the product's.
        VideoFeed::Timing feedTiming;
        // How long the viewer may send nothing at all (RTCP reports come about
        // once a second while video flows) before the connection counts as lost.
        std::chrono::milliseconds peerSilence{5000};
        // Told true when the viewer's connection is up, so the video carries
        // the screen, and false when it stops (failed, closed, silent,
        // halted) or falls behind the screen (a picture not encoded within
        // a second; true again once the encoder has kept up for two). Runs
        // on GStreamer's threads, the watch thread or the closing thread,
        // never under the streamer's locks.
        std::function<void(bool carries)> onVideoCarries;
        // Told when a local candidate waits for pollRtc(): the viewer's ICE
        // checks wait for it. Runs on GStreamer's threads.
        std::function<void()> onSignalsWaiting;
    };

    // `screen` may be null (no video frames, the rest works); `clipboard`
    // serves the "files" channel.
    OvStreamer(InputCallback onInput, std::shared_ptr<ScreenSource> screen,
               std::shared_ptr<Clipboard> clipboard, Options options);
    OvStreamer(InputCallback onInput, std::shared_ptr<ScreenSource> screen,
               std::shared_ptr<Clipboard> clipboard);
    ~OvStreamer();
    OvStreamer(const OvStreamer&) = delete;
    OvStreamer& operator=(const OvStreamer&) = delete;

    // Loads GStreamer and the plugins a stream uses, and makes the process's
    // DTLS certificate, which every streamer of the process shares: the first
    // answer otherwise waits for them (0.7 s on a quiet machine, seconds
    // under load). Blocks while it works; later calls return at once. Any
    // thread.
    static void prepare();

    // Answers the "live" object's offer. True when the answer is ready within
    // 10 s. The capture starts while the offer is answered, but no picture
    // enters the pipeline before the answer. Blocks the caller while waiting.
    // Called once.
    bool start(const JsonObject& live);
    // Adds the entries of the viewer's candidate list ("b_ice", null when
    // absent) that were not taken before.
    void applyRemoteIce(const JsonObject& candidates);
    // {"answer": sdp, "ice": [...]}: what is ready since the last call.
    JsonObject pollRtc();
    // Whether pollRtc() would hand over an answer or candidates.
    bool signalsWaiting();
    // Answered, and the connection not up yet (for at most 10 s after the
    // answer): candidates are still going both ways.
    bool connecting() const;
    // Stops at once, without waiting for anything: no frame is pushed and no
    // "input" or "files" message is acted on from now on. close() still
    // releases everything. Any thread.
    void halt();
    // Stops the feed, the channels and the connection. Idempotent; the
    // streamer also closes itself when the connection fails, closes or the
    // viewer falls silent.
    void close();

    bool closed() const;
    bool controlAllowed() const;
    void setControlAllowed(bool allowed);
    // The agent's own windows (X window ids), painted over in the video. Set
    // before start().
    void setOwnWindows(OwnWindows windows);

    // How many of the viewer's candidates have been taken so far.
    std::size_t appliedRemoteIce() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ov
