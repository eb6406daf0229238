#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Clock.h"
#include "Crypto.h"
#include "EngineerAccounts.h"
#include "RtcSignalling.h"
#include "SessionStore.h"

namespace ov::server {

// The network an address belongs to for rate limits, as text ("10.1.2.0/24"):
// one host cannot slip past a limit by walking its neighbours.
std::string networkOf(const std::string& address, int v4Bits = 24, int v6Bits = 64);

// An answer for the HTTP layer: a status and the JSON object to send.
struct Reply {
    int status = 200;
    nlohmann::json body;

    static Reply ok(nlohmann::json fields = nlohmann::json::object());
    static Reply error(int status, const std::string& message);
};

// The rules of support sessions, apart from HTTP: registration and codes,
// the agent's poll, consent and ending, and the engineer's side of each.
// Every operation either succeeds or changes nothing.
// Thread: every method may be called from any thread; the state lives in the store.
class SupportService {
  public:
    struct Options {
        Seconds codeLifetime{20 * 60};
        int pollMs = 2000;
        int registerLimit = 20;        // registrations per client address within registerWindow
        int registerNetLimit = 200;    // ... per IPv4 /24 or IPv6 /64
        int registerWideLimit = 1000;  // ... per IPv4 /16 or IPv6 /48
        // ... per address family: a flood over IPv4 leaves room in maxWaiting
        // for IPv6, and the other way round.
        int registerFamilyLimit = 5000;
        Seconds registerWindow{10 * 60};
        int maxWaiting = 10'000;  // unclaimed sessions at once, all addresses together
        // An unclaimed session whose agent has not polled for this long is
        // dropped: it no longer counts as waiting, nor shows in the list.
        Seconds silentAfter{60};
        Seconds hotWindow{
            30};  // an engineer's console counts as attached this long after it last looked
        // A live session's media stops when the claiming engineer's console
        // has not looked for this long, and resumes when it looks again.
        Seconds viewerGone{60};
        Seconds forgetAfter{
            15 * 60};  // a silent or ended session is dropped this long after its last sign of life
        Seconds signInLifetime{12 * 3600};
        int codeFailLimit = 30;         // unknown codes per sign-in within failWindow
        int codeFailAddressLimit = 60;  // ... per client address
        int codeFailTotalLimit = 600;   // ... all engineers together
        Seconds failWindow{10 * 60};
        // Wrong sign-ins slow down the next wrong ones on that account and
        // from that address: the first signInFreeFailures cost nothing, each
        // later one doubles the wait before the answer from signInDelayStep
        // up to signInDelayMax. The right password is answered at once.
        int signInFreeFailures = 3;
        std::chrono::milliseconds signInDelayStep{1000};
        std::chrono::milliseconds signInDelayMax{15'000};
        IceSettings ice;  // STUN and TURN for the viewer and the agent
    };

    // accounts must outlive the service.
    SupportService(SessionStore& store, const Clock& clock, EngineerAccounts& accounts,
                   Options options);

    // The agent's side. bearer is the token of the Authorization header ("" when absent).
    Reply registerAgent(const std::string& clientAddress, const nlohmann::json& body);
    Reply poll(const std::string& bearer, const nlohmann::json& body);
    // The session behind the agent's secret when its poll may be held for
    // news: live, watched, and with no offer the agent has yet to receive.
    std::optional<std::string> holdablePoll(const std::string& bearer) const;
    Reply decide(const std::string& bearer, const nlohmann::json& body);
    Reply end(const std::string& bearer);

    // The engineer's side. signInDelay says how long to hold back the
    // answer to a sign-in if its password turns out wrong; signIn checks it
    // (a deliberately slow hash: call it off the serving threads) and
    // answers the cookie value to set on success.
    std::chrono::milliseconds signInDelay(const std::string& clientAddress,
                                          const nlohmann::json& body);
    Reply signIn(const std::string& clientAddress, const nlohmann::json& body,
                 std::string& cookieValue);
    std::optional<EngineerSignIn> engineer(const std::string& cookieValue) const;
    void signOut(const std::string& cookieValue);
    // The people waiting, newest first: at most limit (1 to 100) from
    // offset, of those whose host or user holds search (any case).
    struct WaitingQuery {
        std::size_t offset = 0;
        std::size_t limit = 50;
        std::string search;
    };
    static constexpr std::size_t kWaitingPageMax = 100;
    Reply waiting(const EngineerSignIn& engineer, const WaitingQuery& query);
    Reply attach(const EngineerSignIn& engineer, const std::string& clientAddress,
                 const nlohmann::json& body);
    Reply view(const EngineerSignIn& engineer, const std::string& sessionId);
    Reply ask(const EngineerSignIn& engineer, const std::string& sessionId);
    Reply cancel(const EngineerSignIn& engineer, const std::string& sessionId);
    Reply endByEngineer(const EngineerSignIn& engineer, const std::string& sessionId);
    // The sessions this sign-in claimed that have not ended, oldest first:
    // a console that lost its tab returns to them without the code.
    Reply claimed(const EngineerSignIn& engineer);

    // WebRTC signalling for the engineer's viewer. The offer rides to the
    // agent in the "live" object of its poll replies, with the viewer's
    // candidates; the agent's answer and candidates come back in its polls'
    // "rtc" member and wait here for the viewer. Each offer has a
    // generation: candidates and the answer belong to one, and a new offer
    // starts the next with nothing carried over.
    Reply rtcIceServers(const EngineerSignIn& engineer, const std::string& sessionId);
    Reply rtcOffer(const EngineerSignIn& engineer, const nlohmann::json& body);
    Reply rtcIce(const EngineerSignIn& engineer, const nlohmann::json& body);
    Reply rtcAnswer(const EngineerSignIn& engineer, const std::string& sessionId,
                    const std::string& generation);
    // Control as the live media last confirmed it, for the agent's polls.
    void rtcControl(const EngineerSignIn& engineer, const std::string& sessionId, bool on);

    // For the live media: the agent's session behind a bearer secret, and
    // a session this engineer claimed (marked as looked at), or none.
    std::optional<SupportSession> agentSession(const std::string& bearer) const {
        return authorised(bearer);
    }
    std::optional<SupportSession> engineerSession(const EngineerSignIn& engineer,
                                                  const std::string& sessionId);
    // Live, but no console of the claiming engineer looked within viewerGone:
    // the agent is told to send nothing until one does.
    bool mediaPaused(const SupportSession& session, Time now) const;

    // Drops what has gone stale. Called now and then by the server.
    void sweep();

    // How many sessions this node moved into state since start (a new
    // registration counts as waiting), for the operators' metrics.
    std::uint64_t sessionsEntered(SessionState state) const {
        return entered_[static_cast<std::size_t>(state)];
    }
    // The people waiting now, every node's (one store call; throws
    // StoreUnavailable like every store call).
    std::size_t waitingCount() const { return store_.unclaimedCount(); }

    const Options& options() const { return options_; }
    const Clock& clock() const { return clock_; }

  private:
    std::optional<SupportSession> authorised(const std::string& bearer) const;
    bool codeExpired(const SupportSession& session, Time now) const;
    // Ends s (by "person", "engineer" or "expiry"): its code is freed and the
    // record kept for the agent to hear of the end.
    void endSession(SupportSession& s, const char* by, Time now) const;
    // How long from now the store keeps a session that shows a sign of life.
    Time keepUntil(const SupportSession& session, Time now) const;
    nlohmann::json engineerView(const SupportSession& session, Time now) const;
    // The claiming engineer's console looked at s now; resumes paused media.
    void lookedAt(SupportSession& s, Time now) const;
    // Takes the agent's answer and candidates from a poll body into s.
    static void takeAgentRtc(SupportSession& s, const nlohmann::json& body);
    // The WebRTC members of the agent's "live" object, when there is an offer.
    void addRtcToLive(const SupportSession& s, Time now, nlohmann::json& live) const;
    // Applies change to a session the engineer has claimed; 404 when it is not theirs.
    Reply changeAsEngineer(const EngineerSignIn& engineer, const std::string& sessionId,
                           const std::function<std::optional<Reply>(SupportSession&)>& change);

    // store_.update, counting the state the stored session moved into.
    std::optional<SupportSession> update(const std::string& id, const SessionStore::Change& change);

    SessionStore& store_;
    const Clock& clock_;
    EngineerAccounts& accounts_;
    Options options_;
    std::array<std::atomic<std::uint64_t>, 6> entered_{};  // by SessionState
};

}  // namespace ov::server
