#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace ov::test {

// A headless Wayland desktop for tests: sway on its headless backend (one
// output, HEADLESS-1, 1280x800 unless asked otherwise, no GPU), PipeWire with WirePlumber, and the
// desktop portal with its wlroots backend set to share that output without
// asking. sway refuses to run as root, so a test binary run as root starts
// itself again as an unprivileged user under its own D-Bus session bus
// (relaunchInSession) and the session is built inside that run.
class WaylandSession {
  public:
    // Call first in main(). Outside a session, runs this same command again as
    // an unprivileged user (when root) inside a new D-Bus session with a
    // private runtime folder, and returns its exit status. Returns none when
    // the tests should run in this process: inside such a session, when only
    // listing tests, or when the machine cannot host the session (then
    // unavailableReason() says why and every session test skips).
    static std::optional<int> relaunchInSession(int argc, char** argv);

    // Why no session can run on this machine, or "" when it can.
    static std::string unavailableReason();

    // The output's size unless the constructor is given another.
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;

    // Starts the desktop in the runtime folder of the relaunched run and points
    // WAYLAND_DISPLAY (and SWAYSOCK) of this process at it. failure() is ""
    // once everything answers.
    explicit WaylandSession(int width = kWidth, int height = kHeight);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    const std::string& failure() const { return failure_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Starts a program as a client of the desktop; its output goes to a log
    // file in the runtime folder named after `name`.
    std::unique_ptr<ChildProcess> startClient(const std::vector<std::string>& argv,
                                              const std::string& name) const;
    // The path of a log file of the session (for failure messages).
    std::string logPath(const std::string& name) const;
    // Every log of the session's own programs, for a failure message.
    std::string logs() const;

  private:
    bool startCompositor();
    bool startMedia();
    bool startPortal();
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env,
                                        const std::string& name) const;
    // Waits for a file to appear in the runtime folder.
    bool waitForFile(const std::string& name, std::chrono::milliseconds limit) const;

    const int width_;
    const int height_;
    std::string runtimeDir_;
    std::string failure_;
    // In start order; stopped in reverse.
    std::vector<std::unique_ptr<ChildProcess>> programs_;
    std::vector<std::string> logNames_;
};

}  // namespace ov::test
