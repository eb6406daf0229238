#pragma once

namespace ov {

// What the window's buttons and its closing do to the running session.
// Thread: main thread.
class SessionControls {
  public:
    virtual ~SessionControls() = default;

    virtual void newCode() = 0;           // "Try again", "Get a new code"
    virtual void decide(bool allow) = 0;  // "Allow" (true), "No thanks" (false)
    virtual void endByUser() = 0;         // "End", "End session"
    // The window is closing: tells the server, waiting at most about 7 s.
    virtual void shutdown() = 0;
};

}  // namespace ov
