#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <vector>

#include "api/Api.h"
#include "platform/MainDispatcher.h"
#include "platform/SerialQueue.h"
#include "platform/WorkerThread.h"
#include "session/LiveMedia.h"
#include "session/OvUI.h"
#include "session/SessionControls.h"

namespace ov {

class OvInput;

// The session controller: registers with the provider's support server, shows
// the support code, polls for the session's state, relays consent and ends
// sessions. Its own thread "KT Orvela" does the registration and polling; the
// consent and end requests go out in order on its queue "kt.ov.requests". The
// window's buttons call in on the main thread. Holds the window weakly and
// posts every window call to the main thread.
//
// Each registration has a number. A poll reply, and every window call made
// for it, acts only while its registration is still the current one, so a
// reply that arrives after the person pressed End or asked for a new code
// changes nothing.
//
// The controller owns its thread and queue: finish() (or the destructor)
// stops and joins them, so nothing outlives it.
class OvSession : public SessionControls, public std::enable_shared_from_this<OvSession> {
  public:
    using Milliseconds = std::chrono::milliseconds;
    // Waits on the wake semaphore for at most a given time (none: no limit).
    // Tests replace it to see the pacing without sleeping through it.
    using Waiter =
        std::function<void(std::counting_semaphore<>& wake, std::optional<Milliseconds> limit)>;

    // What the person sees, and what the controller does next: the loop
    // decides on it, and whether the person allows the engineer in follows
    // from it (connecting or live).
    enum class State {
        notStarted,
        registering,         // asking for a code
        registrationFailed,  // the error screen; waits for "Try again"
        waiting,             // the code is shown, polling
        asking,              // the consent question is on screen
        declined,            // the person said no
        withdrawn,           // the engineer stopped asking
        connecting,          // allowed, or live without a WebRTC offer
        live,                // live with a WebRTC offer
        endedByServer,       // waits for "Get a new code"
        endedByPerson,       // registers again at once
        newCodeWanted,       // the person asked for a new code: the old one ends, a new one follows
        shutDown,            // the window closed; the thread ends
    };

    struct Options {
        // The provider's company name for messages; empty: "your IT provider".
        std::string company;
        Waiter waiter;  // default: a plain timed wait on the semaphore
        // The injector of the engineer's input; default: the X display's.
        std::function<std::unique_ptr<OvInput>()> makeInput;
        // The screen both streamers share and the performance sampler (the
        // program gives the process's own; none: no picture, no reports), and
        // the tile streamer's clock and waits (empty: the system's).
        OvTiles::Environment tiles;
        // The clipboard the WebRTC "files" channel serves; none: no clipboard replies.
        std::shared_ptr<Clipboard> clipboard;
    };

    static std::shared_ptr<OvSession> create(std::weak_ptr<OvUI> ui, std::string server,
                                             std::shared_ptr<MainDispatcher> main,
                                             Options options = {});
    // Abandons whatever is in flight and joins the thread and the queue.
    ~OvSession() override;

    // Starts the session thread. Main thread, once.
    void start();

    // SessionControls, main thread (newCode from any thread).
    void newCode() override;
    void decide(bool allow) override;
    void endByUser() override;
    // Returns at once: queues the end request (4 s time-out) and stops polling.
    void shutdown() override;

    // After shutdown(): waits for the end request (a registration that completes
    // meanwhile is ended too) until 4 s after shutdown(), then abandons what is
    // still in flight and joins the thread and the queue. Main thread, once the
    // window is gone.
    void finish();

    // The idle poll interval granted at registration.
    int pollMs() const { return pollMs_.load(); }
    State state() const;

  private:
    OvSession(std::weak_ptr<OvUI> ui, std::string server, std::shared_ptr<MainDispatcher> main,
              Options options);

    // Session thread.
    void loop();
    void iterate();
    bool registerSession(std::uint64_t registration);
    void poll();
    void considerConsent(const JsonObject& reply, std::uint64_t registration);
    void checkWithdrawal(std::uint64_t registration);
    void handleLive(const JsonObject& reply, std::uint64_t registration);
    void endedByServer(const std::string& message, std::uint64_t registration);
    void wait(std::optional<Milliseconds> limit);
    OwnWindows ownWindows();

    // Any thread.
    // Whether the person allows the engineer in: true from "Allow" until the
    // next request, an ending or a new code. Under lock_.
    bool allowedLocked() const { return state_ == State::connecting || state_ == State::live; }
    // Ends the current registration (under lock_): a new number, no secret, streams stopped.
    // Returns the old secret.
    std::string endRegistration(State next);
    void onMain(std::uint64_t registration, std::function<void(OvSession&, OvUI&)> call);
    void sendEnd(std::string secret, double timeout);
    std::string provider() const;
    std::string currentTech() const;
    std::uint64_t currentRegistration() const;
    bool running() const;
    LiveMedia::Context mediaContext();

    const std::weak_ptr<OvUI> ui_;
    const Api api_;
    const std::shared_ptr<MainDispatcher> main_;
    const Options options_;
    std::atomic<int> pollMs_{2000};
    std::counting_semaphore<> wake_{0};
    std::stop_source stopping_;  // requested by shutdown(): polls and waits for the window end
    std::stop_source abandon_;   // requested when the end request's time is up: every request ends

    mutable std::mutex lock_;
    State state_ = State::notStarted;
    std::uint64_t registration_ = 0;  // the current registration's number
    std::string secret_;              // empty: no current registration
    // Cuts the poll in flight, which the server may hold for a while: a new
    // registration must not wait for it.
    std::stop_source pollCut_;
    bool lastPollLive_ = false;    // session thread only
    std::string consentId_;        // the request last put to the person
    std::string answeredConsent_;  // the request the person last answered
    std::string tech_;             // the engineer's name as last given

    // Main thread only.
    std::chrono::steady_clock::time_point shutdownAt_;
    bool finished_ = false;

    // Declared last: destroyed first, and their tasks use everything above.
    std::unique_ptr<LiveMedia> media_;
    std::binary_semaphore threadDone_{0};
    SerialQueue requests_{"kt.ov.requests"};
    std::optional<WorkerThread> thread_;
};

}  // namespace ov
