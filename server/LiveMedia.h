#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AuditLog.h"
#include "Clock.h"
#include "HttpEngine.h"
#include "MediaRelay.h"
#include "SupportService.h"

namespace ov::server {

// The widest or tallest screen a bundle may describe: larger than any real
// display, and small enough that no viewer is asked for a huge canvas.
constexpr int kMaxScreenSide = 8192;

// The largest performance report kept, as compact JSON: a real one is a few KB.
constexpr std::size_t kMaxPerfReportBytes = 8 * 1024;

// The header of a tile bundle, once its layout has been checked.
struct BundleHeader {
    int w = 0, h = 0, t = 0;
    bool full = false, whole = false;
    std::vector<std::pair<int, std::size_t>> tiles;  // index, byte length
};

// Checks a bundle's layout (length prefix, header keys and types, entry
// lengths summing to the rest, sizes within bounds). Answers the header, or
// none with why set to a sentence for the sender.
std::optional<BundleHeader> checkBundle(std::string_view body, std::string& why);

// The screen, controls and performance reports of live sessions, between
// the agent's frame exchange and the engineer's viewer.
//
// Screen: per session, the newest whole-frame bundle and the tile bundles
// that arrived after it, each with a sequence number. Drawing them in order
// gives the current screen, so a viewer that joins gets the whole frame
// first and then every later bundle; the agent is asked for a new whole
// frame when a viewer joins and when the kept bundles grow past a cap.
//
// That state lives in a MediaRelay (this process's memory, or Redis shared
// by every server node); the viewers' held long polls are this node's own,
// woken by the relay when a bundle arrives on any node, and timed out by the
// HTTP engine's timers, so no serving thread waits.
//
// Thread: every method may be called from any thread; one lock guards the
// held viewers and is never held while answering, logging or asking the relay.
class LiveMedia {
  public:
    using Limits = MediaLimits;

    // audit receives one line per engineer action, without newline. relay
    // may be null: this process's memory then.
    LiveMedia(SupportService& service, const Clock& clock, HttpEngine& engine, Limits limits,
              AuditLog::Writer audit, std::unique_ptr<MediaRelay> relay = nullptr);
    ~LiveMedia();

    // The agent's frame POST: bearer secret, "s" the live-session id, body a bundle.
    Reply agentFrame(const HttpRequest& request, const std::string& bearer);
    // The agent's performance POST.
    Reply agentPerf(const HttpRequest& request, const std::string& bearer,
                    const nlohmann::json& report);

    // The viewer's long poll for the bundle after "after" (0 when it has
    // none). Answers a bundle, 204 when none came in time, or an error.
    void viewerFrame(const EngineerSignIn& engineer, const HttpRequest& request,
                     HttpResponder respond);
    Reply input(const EngineerSignIn& engineer, const nlohmann::json& body);
    Reply control(const EngineerSignIn& engineer, const nlohmann::json& body);
    Reply kill(const EngineerSignIn& engineer, const nlohmann::json& body);
    Reply perf(const EngineerSignIn& engineer, const std::string& sessionId);
    // What the viewer shows beside the screen: control, whether a picture came.
    Reply status(const EngineerSignIn& engineer, const std::string& sessionId);
    // What the console reports for the audit: WebRTC input counts, clipboard
    // lengths and the end of its view, all of which bypass the server.
    Reply report(const EngineerSignIn& engineer, const nlohmann::json& body);
    // The engineer's own audit entries.
    Reply auditOf(const EngineerSignIn& engineer);

    AuditLog& audit() { return *audit_; }

    // The node is going away: every held viewer gets the normal empty answer
    // (204) now, and from now on a viewer with nothing new is answered at
    // once instead of held.
    void releaseViewers();
    // Viewers' long polls held right now.
    std::size_t heldViewers();

    const Limits& limits() const { return limits_; }

  private:
    struct Waiter {
        std::uint64_t after = 0;
        std::string engineerId;
        HttpResponder respond;
    };

    // The engineer's claimed, live session; the error reply otherwise.
    std::optional<Reply> liveForEngineer(const EngineerSignIn& engineer,
                                         const std::string& sessionId, bool& live);
    // From the relay: answers this node's viewers of sessionId that can move on.
    void wake(const std::string& sessionId, bool ended);
    // Takes a held viewer out; none when it was answered already.
    std::optional<Waiter> takeWaiter(const std::string& sessionId, std::uint64_t waiterId);
    static void sendBundle(HttpResponder& respond, const MediaBundle& bundle);

    SupportService& service_;
    const Clock& clock_;
    HttpEngine& engine_;
    Limits limits_;

    std::mutex lock_;
    std::map<std::string, std::map<std::uint64_t, Waiter>>
        waiters_;                                   // by session, then waiter id; guarded by lock_
    std::map<std::string, int> waitersByEngineer_;  // guarded by lock_
    std::uint64_t nextWaiter_ = 1;                  // guarded by lock_
    bool releasing_ = false;                        // guarded by lock_

    // Last: destroyed first, so its notifications stop before the waiters go.
    std::unique_ptr<MediaRelay> relay_;
    std::unique_ptr<AuditLog> audit_;  // uses relay_: the destructor drops it first
};

}  // namespace ov::server
