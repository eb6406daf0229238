#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "RedisConnection.h"
#include "SessionStore.h"

namespace ov::server {

// The shared store: every server node pointed at the same Redis serves the
// same agents and engineers. Records are codec texts (SessionCodec.h).
//
// Keys, all under "orvela:":
//   s:<id>      hash: rev, data (the session), code; expires a while after forgetAt
//   code:<code> the session's id, set only if absent, expiring with its session
//   unclaimed   set of session ids still waiting for an engineer
//   forget      sorted set: session id by forgetAt, for purge
//   signin:<id> the sign-in, expiring with it; signins: sorted set by expiry
//   hits:<key>  sorted set of hit times, expiring after its window
//   claims:<sign-in id>  set of the session ids that sign-in claimed,
//               expiring a day after the last claim; ids of forgotten
//               sessions are dropped as claimedBy meets them
// Writes that touch more than one key run as Lua scripts (EVALSHA), so each
// is atomic; update is a compare-and-set on the record's revision that
// retries with the record the script answers when another node got there first.
//
// Round trips per operation: find, findByCode, findSignIn, unclaimed,
// unclaimedCount, hits, tryHitAll, insert, putSignIn, removeSignIn: one each.
// update: one when this thread just read the same record (find or findByCode,
// as the agent's poll does) and the change is stored, else two; one more per
// lost race. After Redis restarts, a script's first call takes one more (it
// is sent in full again).
//
// When Redis cannot be reached or refuses a command every operation throws
// StoreUnavailable; the connection is opened again on a later call.
// Thread: every method may be called from any thread. Each call borrows one
// connection of a small pool, each owned with its lock.
class RedisStore final : public SessionStore {
  public:
    // clock gives the expiries Redis itself enforces (a safety net: purge
    // drops records at their own times). connections: the pool's size.
    RedisStore(RedisEndpoint endpoint, const Clock& clock, int connections);
    ~RedisStore() override;

    bool insert(const SupportSession& session) override;
    std::optional<SupportSession> find(const std::string& id) const override;
    std::optional<SupportSession> findByCode(const std::string& code) const override;
    std::optional<SupportSession> update(const std::string& id, const Change& change) override;
    std::vector<SupportSession> unclaimed() const override;
    std::size_t unclaimedCount() const override;

    void putSignIn(const EngineerSignIn& signIn) override;
    std::optional<EngineerSignIn> findSignIn(const std::string& id) const override;
    void removeSignIn(const std::string& id) override;

    bool tryHitAll(const std::vector<HitLimit>& limits, Time now, Seconds window) override;
    int hits(const std::string& key, Time now, Seconds window) override;

    void purge(Time now, Seconds window) override;
    std::vector<SupportSession> claimedBy(const std::string& engineerId) const override;

    // Asks Redis whether it answers (PING); "" when it does, else why not.
    std::string check() const;

  private:
    struct Script;
    struct Pooled;
    class Lease;

    Lease lease() const;
    // One command or one script call; throws StoreUnavailable on failure or an error reply.
    RedisReply call(const RedisConnection::Command& command) const;
    RedisReply run(const Script& script, const std::vector<std::string>& keys,
                   const std::vector<std::string>& args) const;
    std::string ttlMs(Time until) const;
    std::optional<SupportSession> remembered(const SupportSession& session) const;
    void noteClaim(const SupportSession& session) const;

    const Clock& clock_;
    std::vector<std::unique_ptr<Pooled>> pool_;
};

}  // namespace ov::server
