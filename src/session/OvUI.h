#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "capture/OwnWindows.h"

namespace ov {

// The session controller's view of the window. Every operation is called on
// the main thread only; the controller posts each call there.
class OvUI {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~OvUI() = default;

    // Sets the support code and restarts the expiry countdown; shows nothing by itself.
    virtual void setCode(const std::string& code, std::optional<TimePoint> expires) = 0;
    // The waiting screen's status line.
    virtual void setStatus(const std::string& text) = 0;
    virtual void showBusy(const std::string& message) = 0;
    virtual void showStopped(const std::string& message) = 0;
    virtual void showError(const std::string& message) = 0;
    virtual void showEnded(const std::string& message) = 0;
    virtual void showWaiting(const std::optional<std::string>& note) = 0;
    virtual void showAsking(const std::string& tech) = 0;
    virtual void showConnecting(const std::string& tech) = 0;
    virtual void showLive(const std::string& tech) = 0;
    // Native ids of the agent's own windows, to keep them out of shared pictures.
    virtual OwnWindows ownWindows() = 0;
};

}  // namespace ov
