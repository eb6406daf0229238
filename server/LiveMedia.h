#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Clock.h"
#include "HttpEngine.h"
#include "SupportService.h"

namespace ov::server {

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
// Thread: every method may be called from any thread; one lock guards all
// media state and is never held while answering or logging.
class LiveMedia {
public:
    struct Limits {
        std::size_t maxBundleBytes = 4 * 1024 * 1024;
        std::size_t maxHeaderBytes = 256 * 1024;
        int maxSide = 16384;                          // w and h
        std::size_t maxKeptBytes = 12 * 1024 * 1024;  // whole frame and later tile bundles, per session
        std::size_t maxKeptBundles = 400;
        std::size_t maxQueuedInput = 512;  // events waiting for the agent's next frame
        std::size_t maxEventsPerPost = 64;
        std::size_t maxQueuedKills = 16;
        int maxWaitersPerEngineer = 4;  // held viewer long polls
        std::chrono::milliseconds longPoll{20'000};
        Seconds perfOpenFor{10};  // want_perf stays on this long after the panel last asked
        std::size_t perfHistory = 90;
        Seconds forgetIdle{15 * 60};
    };

    // audit receives one line per engineer action, without newline.
    LiveMedia(SupportService& service, const Clock& clock, HttpEngine& engine, Limits limits,
              std::function<void(const std::string&)> audit);
    ~LiveMedia();

    // The agent's frame POST: bearer secret, "s" the live-session id, body a bundle.
    Reply agentFrame(const HttpRequest& request, const std::string& bearer);
    // The agent's performance POST.
    Reply agentPerf(const HttpRequest& request, const std::string& bearer, const nlohmann::json& report);

    // The viewer's long poll for the bundle after "after" (0 when it has
    // none). Answers a bundle, 204 when none came in time, or an error.
    void viewerFrame(const EngineerSignIn& engineer, const HttpRequest& request, HttpResponder respond);
    Reply input(const EngineerSignIn& engineer, const nlohmann::json& body);
    Reply control(const EngineerSignIn& engineer, const nlohmann::json& body);
    Reply kill(const EngineerSignIn& engineer, const nlohmann::json& body);
    Reply perf(const EngineerSignIn& engineer, const std::string& sessionId);
    // What the viewer shows beside the screen: control, whether a picture came.
    Reply status(const EngineerSignIn& engineer, const std::string& sessionId);

    const Limits& limits() const { return limits_; }

private:
    struct Bundle {
        std::uint64_t seq = 0;
        std::shared_ptr<const std::string> bytes;
    };
    struct Waiter {
        std::uint64_t after = 0;
        std::string engineerId;
        HttpResponder respond;
    };
    struct Stream {
        std::deque<Bundle> kept;  // front: the whole frame; then tile bundles
        int w = 0, h = 0;
        std::size_t keptBytes = 0;
        std::map<std::uint64_t, Waiter> waiters;  // by waiter id
        bool control = false;
        bool wantFull = true;
        int wantWidth = 0;
        std::vector<nlohmann::json> input;
        std::vector<int> kills;
        Time perfWantedUntil{};
        nlohmann::json perfLatest;
        std::deque<nlohmann::json> perfHistory;
        Time lastUse{};
    };

    // The engineer's claimed, live session; the error reply otherwise.
    std::optional<Reply> liveForEngineer(const EngineerSignIn& engineer, const std::string& sessionId, bool& live);
    // The next bundle for a viewer that has "after", or none.
    static std::optional<Bundle> nextFor(const Stream& stream, std::uint64_t after);
    void logAction(const EngineerSignIn& engineer, const std::string& sessionId, const std::string& action);
    void forgetIdle(Time now);  // under lock_

    SupportService& service_;
    const Clock& clock_;
    HttpEngine& engine_;
    Limits limits_;
    std::function<void(const std::string&)> audit_;

    std::mutex lock_;
    std::map<std::string, Stream> streams_;          // by session id; guarded by lock_
    std::map<std::string, int> waitersByEngineer_;   // guarded by lock_
    std::uint64_t nextSeq_ = 1;                      // guarded by lock_
    std::uint64_t nextWaiter_ = 1;                   // guarded by lock_
};

}  // namespace ov::server
