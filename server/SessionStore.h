#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "Crypto.h"

namespace ov::server {

// Where a support session stands, as the server keeps it. The agent sees
// fewer states: declined and withdrawn both read as "waiting" on its side.
enum class SessionState { Waiting, Asking, Live, Declined, Withdrawn, Ended };
std::string_view stateName(SessionState state);

// What the person's machine said about itself at registration. Untrusted
// text: the console shows it only as text.
struct AgentInfo {
    std::string host;
    std::string user;
    std::string os;
    std::string version;
};

// One registration of an agent and everything that happens to it, from the
// code to the end. Only plain data, so a shared store can serialise it.
struct SupportSession {
    std::string id;       // public handle; the bearer secret starts with it
    Digest secretHash{};  // SHA-256 of the whole bearer secret; the secret itself is never kept
    std::string code;     // nine digits; empty once the session has ended
    Time created{};
    Time codeExpires{};  // after this the code can no longer be claimed
    Time forgetAt{};     // the store may drop the session from then on
    std::string clientAddress;
    AgentInfo agent;

    SessionState state = SessionState::Waiting;
    std::string engineerId;  // the sign-in that claimed the code; empty while unclaimed
    std::string engineerName;
    Time engineerSeen{};  // last time that engineer's console looked at the session

    std::string consentId;         // the current or last request to view the screen
    std::string consentDelivered;  // the request id the agent has been sent in a poll reply
    std::string liveId;            // set when the person allows; media will hang off it

    Time lastPoll{};
    std::int64_t polls = 0;
    std::string endedBy;         // "engineer", "person" or "expiry"
    bool endDelivered = false;   // a poll reply has told the agent that it ended
    std::uint64_t revision = 0;  // bumped by the store on every change

    // WebRTC signalling between the engineer's viewer and the agent, carried
    // by the agent's polls. Candidates are kept as compact JSON texts.
    std::string rtcOffer;  // the viewer's offer, JSON text of the description; empty when none
    std::uint64_t rtcGeneration = 0;  // bumped by every new offer
    std::uint64_t rtcDelivered = 0;   // the generation the agent was last handed in a poll reply
    std::vector<std::string> rtcViewerIce;  // the viewer's candidates for the current offer
    std::string rtcAnswer;                  // the agent's answer, JSON text of the description
    std::vector<std::string> rtcAgentIce;   // the agent's candidates for the current offer
    bool rtcControl = false;  // control as the engineer last switched it in the console
};

// An engineer's signed-in console (one per browser sign-in).
struct EngineerSignIn {
    std::string id;       // public part of the cookie value
    Digest secretHash{};  // SHA-256 of the whole cookie value
    std::string name;     // shown to the person as the engineer's name
    Time expires{};
    std::string accountStamp;  // the account's key as it was at sign-in (EngineerAccounts::stamp)
};

// Thrown by a shared store that cannot reach its database; the server answers
// 503 ("service unavailable"). The in-memory store never throws it.
struct StoreUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server's state. The in-memory store is the default; a provider that
// runs several server processes puts a shared store (a database) behind this
// same interface. Every operation is atomic on its own; `update` is the one
// read-modify-write, so a shared store implements it as a transaction or a
// compare-and-set on `revision`.
// Thread: every method may be called from any thread.
class SessionStore {
  public:
    virtual ~SessionStore() = default;

    // Adds the session unless its id or its code belongs to a stored session.
    virtual bool insert(const SupportSession& session) = 0;
    virtual std::optional<SupportSession> find(const std::string& id) const = 0;
    virtual std::optional<SupportSession> findByCode(const std::string& code) const = 0;

    // Runs change on the stored session; when it returns true the result is
    // stored (a changed code included). Answers the session as stored after
    // the call, or none when there is no such session.
    using Change = std::function<bool(SupportSession&)>;
    virtual std::optional<SupportSession> update(const std::string& id, const Change& change) = 0;

    // Sessions still waiting for an engineer: unclaimed, not ended.
    virtual std::vector<SupportSession> unclaimed() const = 0;
    // How many there are, without copying them (checked at each registration).
    virtual std::size_t unclaimedCount() const = 0;

    virtual void putSignIn(const EngineerSignIn& signIn) = 0;
    virtual std::optional<EngineerSignIn> findSignIn(const std::string& id) const = 0;
    virtual void removeSignIn(const std::string& id) = 0;

    // Sliding-window counters for rate limits. tryHitAll records a hit for
    // every key in one atomic step, only when each has fewer than its limit
    // hits within window before now, and says whether it did: requests at the
    // same time, on any node, cannot pass a limit together. hits counts them.
    struct HitLimit {
        std::string key;
        int limit = 0;
    };
    virtual bool tryHitAll(const std::vector<HitLimit>& limits, Time now, Seconds window) = 0;
    bool tryHit(const std::string& key, Time now, Seconds window, int limit) {
        return tryHitAll({{key, limit}}, now, window);
    }
    virtual int hits(const std::string& key, Time now, Seconds window) = 0;

    // Drops sessions whose forgetAt has passed, expired sign-ins and
    // counters with no hit within window.
    virtual void purge(Time now, Seconds window) = 0;

    // The sessions a sign-in claimed that are still kept, ended ones included.
    virtual std::vector<SupportSession> claimedBy(const std::string& engineerId) const = 0;
};

}  // namespace ov::server
