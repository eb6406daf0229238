#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Clock.h"

namespace ov::server {

// Caps on what live media may hold and how long viewers wait.
struct MediaLimits {
    std::size_t maxBundleBytes = 4 * 1024 * 1024;
    std::size_t maxHeaderBytes = 256 * 1024;
    std::size_t maxKeptBytes = 12 * 1024 * 1024;  // whole frame and later tile bundles, per session
    std::size_t maxKeptBundles = 400;
    std::size_t maxQueuedInput = 512;  // events waiting for the agent's next frame
    std::size_t maxEventsPerPost = 64;
    std::size_t maxQueuedKills = 16;
    // Queued input and kills older than this when the agent next asks (it
    // was away) are dropped rather than applied late.
    std::chrono::milliseconds inputMaxAge{3000};
    std::chrono::milliseconds killMaxAge{10'000};
    int maxWaitersPerEngineer = 4;  // held viewer long polls, per server node
    std::chrono::milliseconds longPoll{20'000};
    Seconds perfOpenFor{10};  // want_perf stays on this long after the panel last asked
    std::size_t perfHistory = 90;
    Seconds forgetIdle{15 * 60};         // media of a session nobody touched this long is dropped
    std::size_t auditKept = 500;         // audit entries kept per engineer for their own view
    Seconds auditForgetIdle{24 * 3600};  // ... dropped this long after the engineer's last one
};

// A queued input event or kill and when it was queued.
template <class Item>
struct Queued {
    Time at{};
    Item item;
};

// The items of queue queued within maxAge before now, oldest first.
template <class Item>
std::vector<Item> freshItems(const std::vector<Queued<Item>>& queue, Time now,
                             std::chrono::milliseconds maxAge) {
    std::vector<Item> out;
    for (const auto& queued : queue)
        if (now - queued.at <= maxAge) out.push_back(queued.item);
    return out;
}

// One kept bundle of a live screen and its sequence number within the session.
struct MediaBundle {
    std::uint64_t seq = 0;
    std::shared_ptr<const std::string> bytes;
};

// A bundle the agent posted, with what LiveMedia read from its header.
struct PostedBundle {
    std::string bytes;
    int w = 0, h = 0;
    bool whole = false;
};

// What the frame reply tells the agent.
struct AgentAsks {
    bool full = false;
    int wantWidth = 0;
    bool wantPerf = false;
    bool control = false;
    std::vector<nlohmann::json> input;  // only while control is on; each event handed out once
    std::vector<int> kills;
};

// A viewer's look at the screen: the bundle after the one it has, if any.
struct ViewerLook {
    bool reachable = true;
    std::optional<MediaBundle> bundle;
};

enum class QueueOutcome { Queued, NoControl, Full, Unreachable };

struct PerfView {
    bool reachable = true;
    nlohmann::json latest;                             // null until a report came
    nlohmann::json history = nlohmann::json::array();  // oldest first
};

struct MediaState {
    bool reachable = true;
    bool control = false;
    bool picture = false;
};

// Where the shared per-session media state lives: the kept screen bundles,
// control, queued input and kills, the viewer's wishes and performance
// reports. The in-memory form serves one server process; the Redis form lets
// every node behind a load balancer see the same state. Results that say
// "unreachable" (or none) mean the shared state could not be read or written.
// Sequence numbers only grow within a session while its media is kept.
// Thread: every method may be called from any thread. The wake callback is
// called from any thread (for the Redis form, the subscriber's thread) with
// no lock of the relay held.
class MediaRelay {
  public:
    // sessionId got a new bundle (ended false) or its media ended (true),
    // on this node or another. An empty sessionId means "anything may have
    // changed": the notifications were interrupted and are back.
    using Wake = std::function<void(const std::string& sessionId, bool ended)>;

    virtual ~MediaRelay() = default;

    // Set once, before any other call.
    virtual void setWake(Wake wake) = 0;

    // Keeps the bundle (a whole frame starts over; tiles only on top of a kept
    // picture of the same size and within the caps, and not when they equal
    // the last bundle kept: drawn again, they change nothing) and takes what
    // the agent is to hear. None when the shared state is unreachable.
    virtual std::optional<AgentAsks> agentFrame(const std::string& sessionId,
                                                const PostedBundle& bundle, Time now) = 0;
    // Drops the session's media and wakes its viewers everywhere.
    virtual bool endMedia(const std::string& sessionId) = 0;
    // Records a performance report entry (already stamped).
    virtual bool agentPerf(const std::string& sessionId, const nlohmann::json& entry, Time now) = 0;

    // The bundle after "after" (the whole frame when after is 0 or no longer
    // kept). width > 0 records the width the viewer wants; askFull asks the
    // agent for a whole frame.
    virtual ViewerLook look(const std::string& sessionId, std::uint64_t after, int width,
                            bool askFull, Time now) = 0;
    virtual bool setControl(const std::string& sessionId, bool on, Time now) = 0;
    virtual QueueOutcome queueInput(const std::string& sessionId,
                                    const std::vector<nlohmann::json>& events, Time now) = 0;
    virtual QueueOutcome queueKill(const std::string& sessionId, int pid, Time now) = 0;
    // The reports kept, and want_perf switched on until wantedUntil.
    virtual PerfView perf(const std::string& sessionId, Time wantedUntil, Time now) = 0;
    virtual MediaState state(const std::string& sessionId) = 0;

    // An engineer's own audit entries (by account name), newest first: the
    // server's log keeps every line, this only what the console shows them.
    virtual bool addAudit(const std::string& engineer, const nlohmann::json& entry, Time now) = 0;
    // None when the shared state is unreachable.
    virtual std::optional<nlohmann::json> audit(const std::string& engineer, Time now) = 0;
};

// Media state of one server process, in its memory. Sessions whose media
// nobody touched within forgetIdle are dropped.
class MemoryMediaRelay final : public MediaRelay {
  public:
    explicit MemoryMediaRelay(MediaLimits limits);

    void setWake(Wake wake) override;
    std::optional<AgentAsks> agentFrame(const std::string& sessionId, const PostedBundle& bundle,
                                        Time now) override;
    bool endMedia(const std::string& sessionId) override;
    bool agentPerf(const std::string& sessionId, const nlohmann::json& entry, Time now) override;
    ViewerLook look(const std::string& sessionId, std::uint64_t after, int width, bool askFull,
                    Time now) override;
    bool setControl(const std::string& sessionId, bool on, Time now) override;
    QueueOutcome queueInput(const std::string& sessionId, const std::vector<nlohmann::json>& events,
                            Time now) override;
    QueueOutcome queueKill(const std::string& sessionId, int pid, Time now) override;
    PerfView perf(const std::string& sessionId, Time wantedUntil, Time now) override;
    MediaState state(const std::string& sessionId) override;
    bool addAudit(const std::string& engineer, const nlohmann::json& entry, Time now) override;
    std::optional<nlohmann::json> audit(const std::string& engineer, Time now) override;

  private:
    struct Trail {
        std::deque<nlohmann::json> entries;  // newest first
        Time last{};
    };
    struct Stream {
        std::deque<MediaBundle> kept;  // front: the whole frame; then tile bundles
        int w = 0, h = 0;
        std::size_t keptBytes = 0;
        bool control = false;
        bool wantFull = true;
        int wantWidth = 0;
        std::vector<Queued<nlohmann::json>> input;
        std::vector<Queued<int>> kills;
        Time perfWantedUntil{};
        std::deque<nlohmann::json> perfHistory;
        Time lastUse{};
    };

    Stream& touch(const std::string& sessionId, Time now);  // under lock_

    const MediaLimits limits_;
    Wake wake_;  // set before use, read-only after
    std::mutex lock_;
    std::map<std::string, Stream> streams_;  // by session id; guarded by lock_
    std::map<std::string, Trail> audits_;    // by engineer; guarded by lock_
    std::uint64_t nextSeq_ = 1;              // guarded by lock_
};

}  // namespace ov::server
