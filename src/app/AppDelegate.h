#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brand/OvBrand.h"
#include "platform/MainDispatcher.h"
#include "platform/WorkerThread.h"
#include "session/SessionControls.h"

class QTimer;

namespace ov {

class OvWindow;

// The launch sequence: the window first with "Starting…", the provider
// resolved on a background thread, then the brand applied and either the
// stopped screen or a running session. "--ui-test" steps the window through
// every screen instead, without any network traffic.
// Thread: main thread; only the resolution runs elsewhere.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
  public:
    // A session made for the window, how to start it, and how to wait for it at exit.
    struct Session {
        std::shared_ptr<SessionControls> controls;
        std::function<void()> start;
        std::function<void()> finish;
    };
    // The seams of the launch; create() fills in the real ones for empty members.
    struct Hooks {
        // OvBrand resolution; the token is set when the program quits first.
        std::function<OvBrand::Resolution(std::stop_token)> resolve;
        // Runs the resolution off the main thread; none: on the delegate's own
        // "KT OV launch" thread, joined by applicationWillTerminate().
        std::function<void(std::function<void()>)> inBackground;
        // An OvSession for the window, under the resolved brand.
        std::function<Session(const std::shared_ptr<OvWindow>&, const OvBrand&)> makeSession;
        std::shared_ptr<MainDispatcher> main;  // back to the main thread
    };

    static std::shared_ptr<AppDelegate> create(Hooks hooks = {});
    ~AppDelegate();

    // Runs the launch sequence (or the demonstration) for the command line.
    void applicationDidFinishLaunching(const std::vector<std::string>& arguments);

    // After the event loop: abandons a resolution still running, then lets the
    // session tell the server (at most 4 s after the window closed) and joins
    // every thread the launch started. Main thread.
    void applicationWillTerminate();

    // True when an argument is exactly "--ui-test".
    static bool wantsUiTest(const std::vector<std::string>& arguments);

    // The demonstration: six screens, one per step interval, then it stops.
    void runUiTest(std::chrono::milliseconds stepInterval = std::chrono::milliseconds(2500));

    // True while the demonstration still has steps to show.
    bool demoRunning() const;

    std::shared_ptr<OvWindow> win;
    std::shared_ptr<SessionControls> session;

  private:
    explicit AppDelegate(Hooks hooks);
    void resolved(const OvBrand::Resolution& resolution);

    Hooks hooks_;
    std::unique_ptr<QTimer> demoTimer_;
    std::function<void()> finishSession_;
    std::optional<WorkerThread> launch_;  // last: joined before the members above go
};

}  // namespace ov
