#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Json.h"
#include "platform/SerialQueue.h"
#include "platform/WorkerThread.h"
#include "session/OvUI.h"
#include "tiles/OvTiles.h"
#include "webrtc/Clipboard.h"
#include "webrtc/OvStreamer.h"

namespace ov {

class OvInput;

// The live half of a session: the tile streamer kept for the live-session id,
// the WebRTC streamer kept for the viewer's current offer, and the one input
// injector both hand the engineer's events to.
//
// Every call names the registration it belongs to (the controller's counter).
// stopAll(next) stops both streamers and from then on only calls for `next`
// act, so a stream is never started for a registration that has already ended,
// whichever thread ended it.
//
// Threads: handleLive() and pollBody() on the session thread; stopAll() on the
// session thread or the main thread, where it never waits: it halts the
// streamers at once and leaves their teardown (thread joins, the pipeline) to
// the queue "kt.ov.teardown". lock_ guards the members below it and is never
// held while a streamer starts or stops. Callbacks handed to streamers may use
// input_ directly: the streamers are stopped (and their threads joined) before
// LiveMedia and its input go away.
class LiveMedia {
  public:
    struct Context {
        const Api* api = nullptr;             // the controller's; outlives LiveMedia
        std::function<std::string()> secret;  // the current session secret ("" when none)
        std::function<bool()> allowed;        // the person allowed the current request
        std::function<std::string()> tech;    // the engineer's name, for the screens
        // Posts a window call for a registration; dropped once that registration is over.
        std::function<void(std::uint64_t registration, std::function<void(OvUI&)>)> onMain;
        // The window's own window numbers, fetched on the main thread (empty when the
        // window is gone or the session is stopping). Blocks the calling thread.
        std::function<OwnWindows()> ownWindows;
        // Requested when the session shuts down: long waits end early.
        std::stop_token stop;
        // The screen both streamers share, the performance sampler, and the
        // tile streamer's clock and waits (see OvSession::Options).
        OvTiles::Environment tiles;
        // The clipboard the WebRTC "files" channel serves (the program passes the
        // Qt one); none: clipboard requests get no reply.
        std::shared_ptr<Clipboard> clipboard;
        // Cuts the session's wait short, so that the next poll goes now (any
        // thread; may be empty).
        std::function<void()> pollNow;
    };

    // input: the injector both streamers use (tests pass one over a recording sink).
    LiveMedia(Context context, std::unique_ptr<OvInput> input);
    ~LiveMedia();
    LiveMedia(const LiveMedia&) = delete;
    LiveMedia& operator=(const LiveMedia&) = delete;

    // A "live" poll reply's description, after the person has allowed the
    // session: keeps the tile streamer for its id and the WebRTC streamer for
    // its offer, and shows the connecting or live screen. Session thread.
    void handleLive(const JsonObject& live, std::uint64_t registration);

    // The body of the next poll request: {} without a WebRTC streamer, else
    // {"rtc": {"session", "answer"?, "ice"?}}. Session thread.
    JsonObject pollBody();
    // Whether the next pollBody() carries an answer to the viewer's offer or
    // our candidates: the viewer waits for them, so the session polls at once
    // (and is woken through pollNow when a candidate comes during its wait).
    bool signalsWaiting();
    // Whether the viewer's video is coming up: the first seconds of a live
    // session before its WebRTC offer (a console offers as soon as it sees
    // the session live), or the connection after the answer (its candidates
    // and ours). Both travel in the polls, so the session polls sooner
    // meanwhile.
    bool viewerComingUp();
    // The second half of it: the connection after the answer, whose
    // candidates the agent's own polls carry.
    bool videoConnecting();

    // Ends WebRTC and tile streaming and releases held input; afterwards only
    // calls for registration `next` (or a later one) act. Nothing is sent or
    // injected once it returns; the streamers' teardown finishes on the
    // teardown queue. Session or main thread.
    void stopAll(std::uint64_t next);
    // Waits until every teardown queued so far is done. For tests and
    // benchmarks that look at what is left behind.
    void finishTeardown();

  private:
    void ensureTiles(const JsonObject& live, std::uint64_t registration);
    void startStreaming(const JsonObject& live, const std::string& offer,
                        std::uint64_t registration);
    // The same offer again: the viewer's new candidates and the control switch.
    void keepStreaming(const JsonObject& live);
    void stopStreaming();  // the WebRTC half only
    std::shared_ptr<OvStreamer> currentStreamer();
    bool current(std::uint64_t registration) const;
    // The WebRTC streamer's word: while its video carries the screen, the
    // tile path only keeps its exchange alive. Any thread.
    void videoCarriesScreen(bool carries);

    const Context context_;
    const std::unique_ptr<OvInput> input_;

    mutable std::mutex lock_;
    std::uint64_t registration_ = 0;  // calls for other registrations do nothing
    std::string currentOffer_;        // the offer the WebRTC streamer answers
    std::string sessionId_;           // the live-session id given to the WebRTC streamer
    std::string tileSessionId_;       // the live-session id the tile streamer runs for
    bool videoCarries_ = false;       // the WebRTC streamer's last word
    std::chrono::steady_clock::time_point liveSince_;  // when tiles_ started
    bool offerSeen_ = false;                           // a WebRTC offer came since tiles_ started
    std::shared_ptr<OvTiles>
        tiles_;  // the tile streamer, for tileSessionId_; shared with its teardown
    // The WebRTC streamer, for currentOffer_; shared so that its calls run outside lock_.
    std::shared_ptr<OvStreamer> streamer_;
    // Makes WebRTC's one-off set-up (GStreamer, the DTLS certificate: seconds on a
    // busy machine) once the session goes live, before the viewer's first offer.
    std::unique_ptr<WorkerThread> warmUp_;
    // Declared last: its tasks use the input; stopped in the destructor.
    SerialQueue teardown_{"kt.ov.teardown"};
};

}  // namespace ov
