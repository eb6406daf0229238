#pragma once

#include <functional>
#include <string>
#include <vector>

#include "session/SessionControls.h"

namespace ov::test {

// Records what the window's buttons and its closing ask of the session, in order.
class RecordingSession : public SessionControls {
  public:
    void newCode() override { record("newCode"); }
    void decide(bool allow) override { record(allow ? "decide(true)" : "decide(false)"); }
    void endByUser() override { record("endByUser"); }
    void shutdown() override { record("shutdown"); }

    std::vector<std::string> calls;
    std::function<void(const std::string&)> onCall;  // sees each call as it happens

  private:
    void record(const std::string& call) {
        calls.push_back(call);
        if (onCall) onCall(call);
    }
};

}  // namespace ov::test
