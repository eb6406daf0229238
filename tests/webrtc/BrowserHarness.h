#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/Json.h"
#include "webrtc/OvStreamer.h"

namespace httplib {
class Server;
}

namespace ov::test {

class LossyLink;
class ViewedDesktop;

// The viewer's side of a WebRTC session for browser tests and benchmarks: an
// HTTP server on loopback that serves the test page and carries the offer,
// the answer and the candidates between the page and one OvStreamer, which it
// drives as the session thread would (one call at a time). It also paints
// the desktop and reports the pointer and the input the streamer handed over.
// Routes: GET / (page), POST /offer (a live object's "offer" and "b_ice"),
// POST /ice (the whole "b_ice" so far), GET /poll (the "rtc" member of a poll
// request), POST /control?allowed=0|1, POST /halt (the streamer's halt(), as
// when the person's consent ends), POST /draw?rgb=RRGGBB (answers the
// wall-clock time in ms taken just before painting), POST /stripes?step=N
// (moving stripes), GET /pointer, GET /inputs.
class BrowserHarness {
  public:
    using MakeStreamer = std::function<std::unique_ptr<OvStreamer>(OvStreamer::InputCallback)>;

    BrowserHarness(MakeStreamer make, ViewedDesktop& desktop);
    ~BrowserHarness();
    BrowserHarness(const BrowserHarness&) = delete;
    BrowserHarness& operator=(const BrowserHarness&) = delete;

    // "http://127.0.0.1:port", or "" when the server did not start.
    std::string baseUrl() const;
    // Input batches handed to onInput, in order.
    std::vector<JsonObject> inputs() const;
    // Steady-clock time of the offer's arrival, none before it.
    std::optional<std::chrono::steady_clock::time_point> offerArrived() const;
    // Called after each /stripes paint with its step, on a server thread.
    void onStripes(std::function<void(int step)> hook);
    // Runs `work` with the streamer (null before an offer), as the session thread.
    void withStreamer(const std::function<void(OvStreamer*)>& work);
    // From the next offer on, the media flow through `link`: the page learns
    // only the link's port of the agent's candidates, and the agent none of
    // the page's (it meets the page as the link's socket). `link` outlives
    // the harness's streamer.
    void routeThrough(LossyLink& link);

  private:
    void route();
    // The agent's candidates as the page is to see them through link_.
    JsonObject throughLink(const JsonObject& candidates);

    const MakeStreamer make_;
    ViewedDesktop& desktop_;

    std::mutex sessionLock_;                // plays the session thread: one streamer call at a time
    std::unique_ptr<OvStreamer> streamer_;  // guarded by sessionLock_
    bool controlAllowed_ = false;           // guarded by sessionLock_
    LossyLink* link_ = nullptr;             // guarded by sessionLock_

    mutable std::mutex recordLock_;
    std::vector<JsonObject> inputs_;                                     // guarded by recordLock_
    std::optional<std::chrono::steady_clock::time_point> offerArrived_;  // guarded by recordLock_

    std::mutex paintLock_;
    std::function<void(int)> stripesHook_;  // guarded by paintLock_
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    std::thread listener_;
};

// Runs tests/webrtc/browser/drive.js in Debian's Chromium against `baseUrl`
// with `script` (the name of a scenario in that file); answers its JSON
// result, or an object with "error".
JsonObject runBrowserScenario(const std::string& baseUrl, const std::string& scenario,
                              const std::string& logPath);

}  // namespace ov::test
