#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "api/Api.h"
#include "platform/MainDispatcher.h"
#include "session/SessionControls.h"
#include "ui/OvUI.h"

namespace ov {

// The session controller: registers with the provider's support server, shows
// the support code, polls for the session's state, relays consent and ends
// sessions. Its own thread "KT Orvela" does the network work; the window's
// buttons call in on the main thread. Holds the window weakly and posts every
// window call to the main thread.
class OvSession : public SessionControls, public std::enable_shared_from_this<OvSession> {
public:
    using Milliseconds = std::chrono::milliseconds;
    // Waits on the wake semaphore for at most a given time (none: no limit).
    // Tests replace it to see the pacing without sleeping through it.
    using Waiter =
        std::function<void(std::counting_semaphore<>& wake, std::optional<Milliseconds> limit)>;

    struct Options {
        // The provider's company name for messages, read when a message is built.
        std::function<std::string()> company;
        Waiter waiter;  // default: a plain timed wait on the semaphore
    };

    static std::shared_ptr<OvSession> create(std::weak_ptr<OvUI> ui, std::string server,
                                             std::shared_ptr<MainDispatcher> main,
                                             Options options = {});

    // Starts the session thread. Main thread, once.
    void start();

    // SessionControls, main thread (newCode from any thread).
    void newCode() override;
    void decide(bool allow) override;
    void endByUser() override;
    void shutdown() override;

    // The idle poll interval granted at registration.
    int pollMs() const { return pollMs_.load(); }

private:
    OvSession(std::weak_ptr<OvUI> ui, std::string server, std::shared_ptr<MainDispatcher> main,
              Options options);

    // Session thread.
    void loop();
    void iterate();
    bool registerSession();
    void poll();
    void considerConsent(const JsonObject& reply);
    void checkWithdrawal();
    void endedByServer(const std::string& message);
    void wait(std::optional<Milliseconds> limit);

    // Any thread.
    void onMain(std::function<void(OvSession&, OvUI&)> call);
    void inBackground(std::function<void(OvSession&)> task);
    std::string provider() const;
    std::string currentTech() const;

    const std::weak_ptr<OvUI> ui_;
    const Api api_;
    const std::shared_ptr<MainDispatcher> main_;
    const Options options_;
    std::atomic<bool> running_{true};
    std::atomic<int> pollMs_{2000};
    std::counting_semaphore<> wake_{0};

    mutable std::recursive_mutex lock_;
    std::string secret_;           // empty: no current registration
    bool allowed_ = false;         // the person allowed the current consent request
    std::string consentId_;        // the request last put to the person
    std::string answeredConsent_;  // the request the person last answered
    std::string tech_;             // the engineer's name as last given
    bool wantNewCode_ = false;
    // Live-session signalling state, reset with every registration.
    std::string currentOffer_;
    std::string sessionId_;
};

}  // namespace ov
