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
// buttons call in on the main thread. Holds the window weakly.
class OvSession : public SessionControls, public std::enable_shared_from_this<OvSession> {
public:
    // Waits on the wake semaphore for at most a given time (none: no limit).
    // Tests replace it to see the pacing without sleeping through it.
    using Waiter = std::function<void(std::counting_semaphore<>& wake,
                                      std::optional<std::chrono::milliseconds> limit)>;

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

    int pollMs() const { return pollMs_.load(); }

private:
    OvSession(std::weak_ptr<OvUI> ui, std::string server, std::shared_ptr<MainDispatcher> main,
              Options options);
};

}  // namespace ov
