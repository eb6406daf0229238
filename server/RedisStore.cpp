#include "RedisStore.h"

#include <openssl/sha.h>

#include <algorithm>
#include <thread>

#include "SessionCodec.h"

namespace ov::server {
namespace {

const std::string kPrefix = "orvela:";
const std::string kSessionPrefix = kPrefix + "s:";
const std::string kCodePrefix = kPrefix + "code:";
const std::string kUnclaimed = kPrefix + "unclaimed";
const std::string kForget = kPrefix + "forget";
const std::string kSignInPrefix = kPrefix + "signin:";
const std::string kSignIns = kPrefix + "signins";
const std::string kHitsPrefix = kPrefix + "hits:";
const std::string kClaimsPrefix = kPrefix + "claims:";
constexpr auto kClaimsKept = std::chrono::hours(24);  // longer than any sign-in

// Redis keeps a record this long past the time purge would drop it, so a
// cluster whose nodes all stopped sweeping still frees its memory.
constexpr auto kExpirySlack = std::chrono::hours(1);
constexpr int kPurgeBatch = 1000;

// Scores of sorted sets: microseconds since the epoch, exact in a double.
std::string micros(Time time) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
}

bool unclaimedNow(const SupportSession& s) {
    return s.engineerId.empty() && s.state != SessionState::Ended;
}

// KEYS: session, unclaimed, forget. ARGV: id, data, rev, code, ttl ms, unclaimed?, forgetAt, code
// prefix. Answers 1 when stored, 0 when the id or the code is taken.
constexpr const char* kInsert = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
if ARGV[4] ~= '' and not redis.call('SET', ARGV[8] .. ARGV[4], ARGV[1], 'NX', 'PX', ARGV[5]) then return 0 end
redis.call('HSET', KEYS[1], 'rev', ARGV[3], 'data', ARGV[2], 'code', ARGV[4])
redis.call('PEXPIRE', KEYS[1], ARGV[5])
if ARGV[6] == '1' then redis.call('SADD', KEYS[2], ARGV[1]) end
redis.call('ZADD', KEYS[3], ARGV[7], ARGV[1])
return 1
)";

// The compare-and-set. KEYS: session, unclaimed, forget. ARGV: id, expected
// rev, data, new rev, code, ttl ms, unclaimed?, forgetAt, code prefix.
// Answers {0} when the session is gone, {1, data} when its revision moved on
// (data is the current record), {2} when the new code belongs to another
// session (nothing stored), {3} when stored.
constexpr const char* kUpdate = R"(
local current = redis.call('HMGET', KEYS[1], 'rev', 'data', 'code')
if not current[1] then return {0} end
if current[1] ~= ARGV[2] then return {1, current[2]} end
local old = current[3]
if old ~= ARGV[5] then
  if ARGV[5] ~= '' and not redis.call('SET', ARGV[9] .. ARGV[5], ARGV[1], 'NX', 'PX', ARGV[6]) then return {2} end
  if old ~= '' and redis.call('GET', ARGV[9] .. old) == ARGV[1] then redis.call('DEL', ARGV[9] .. old) end
elseif old ~= '' then
  redis.call('PEXPIRE', ARGV[9] .. old, ARGV[6])
end
redis.call('HSET', KEYS[1], 'rev', ARGV[4], 'data', ARGV[3], 'code', ARGV[5])
redis.call('PEXPIRE', KEYS[1], ARGV[6])
if ARGV[7] == '1' then redis.call('SADD', KEYS[2], ARGV[1]) else redis.call('SREM', KEYS[2], ARGV[1]) end
redis.call('ZADD', KEYS[3], ARGV[8], ARGV[1])
return {3}
)";

// KEYS: the code's key. ARGV: session prefix. The session holding the code, or nil.
constexpr const char* kFindByCode = R"(
local id = redis.call('GET', KEYS[1])
if not id then return false end
return redis.call('HGET', ARGV[1] .. id, 'data')
)";

// KEYS: unclaimed. ARGV: session prefix. The records of the unclaimed sessions.
constexpr const char* kUnclaimedRecords = R"(
local out = {}
for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local data = redis.call('HGET', ARGV[1] .. id, 'data')
  if data then out[#out + 1] = data end
end
return out
)";

// KEYS: sign-in, sign-ins. ARGV: id, data, ttl ms, expires.
constexpr const char* kPutSignIn = R"(
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
return 1
)";

// KEYS: the counters. ARGV: now, window start (excluded), window ms, member,
// then each counter's limit. Records the hit in all of them, or in none.
constexpr const char* kTryHitAll = R"(
for i, key in ipairs(KEYS) do
  redis.call('ZREMRANGEBYSCORE', key, '-inf', ARGV[2])
  if redis.call('ZCARD', key) >= tonumber(ARGV[4 + i]) then return 0 end
end
for _, key in ipairs(KEYS) do
  redis.call('ZADD', key, ARGV[1], ARGV[4])
  redis.call('PEXPIRE', key, ARGV[3])
end
return 1
)";

// KEYS: forget, unclaimed, sign-ins. ARGV: now, batch, session, code and sign-in prefixes.
// Drops up to a batch of sessions due by now, and the expired sign-ins; answers how many sessions.
constexpr const char* kPurge = R"(
local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, tonumber(ARGV[2]))
for _, id in ipairs(due) do
  local code = redis.call('HGET', ARGV[3] .. id, 'code')
  if code and code ~= '' and redis.call('GET', ARGV[4] .. code) == id then redis.call('DEL', ARGV[4] .. code) end
  redis.call('DEL', ARGV[3] .. id)
  redis.call('SREM', KEYS[2], id)
  redis.call('ZREM', KEYS[1], id)
end
for _, id in ipairs(redis.call('ZRANGEBYSCORE', KEYS[3], '-inf', ARGV[1])) do redis.call('DEL', ARGV[5] .. id) end
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', ARGV[1])
return #due
)";

std::string sha1Hex(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The record this thread read last, so the update that follows a read (the
// agent's poll) can go straight to the compare-and-set. Only a guess: the
// script checks its revision, and a stale one costs one more round trip.
struct LastRead {
    const void* store = nullptr;
    std::optional<SupportSession> session;
};
thread_local LastRead lastRead;

}  // namespace

struct RedisStore::Script {
    std::string body;
    std::string sha;
    explicit Script(const char* text) : body(text), sha(sha1Hex(body)) {}
};

struct RedisStore::Pooled {
    std::mutex lock;
    RedisConnection connection;
    explicit Pooled(const RedisEndpoint& endpoint) : connection(endpoint) {}
};

// A pool connection held for one call.
class RedisStore::Lease {
  public:
    Lease(Pooled& pooled, std::unique_lock<std::mutex> guard)
        : pooled_(pooled), guard_(std::move(guard)) {}
    RedisConnection* operator->() { return &pooled_.connection; }

  private:
    Pooled& pooled_;
    std::unique_lock<std::mutex> guard_;
};

RedisStore::RedisStore(RedisEndpoint endpoint, const Clock& clock, int connections)
    : clock_(clock) {
    for (int i = 0; i < std::max(connections, 1); ++i)
        pool_.push_back(std::make_unique<Pooled>(endpoint));
}

RedisStore::~RedisStore() = default;

RedisStore::Lease RedisStore::lease() const {
    // Each thread starts at its own connection and takes the first free one.
    const std::size_t start =
        std::hash<std::thread::id>{}(std::this_thread::get_id()) % pool_.size();
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        Pooled& pooled = *pool_[(start + i) % pool_.size()];
        std::unique_lock guard(pooled.lock, std::try_to_lock);
        if (guard.owns_lock()) return Lease(pooled, std::move(guard));
    }
    return Lease(*pool_[start], std::unique_lock(pool_[start]->lock));
}

RedisReply RedisStore::call(const RedisConnection::Command& command) const {
    auto connection = lease();
    auto reply = connection->command(command);
    if (!reply) throw StoreUnavailable(connection->lastError());
    if (reply->isError())
        throw StoreUnavailable("Redis refused " + command.front() + ": " + reply->text);
    return std::move(*reply);
}

RedisReply RedisStore::run(const Script& script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) const {
    RedisConnection::Command command = {"EVALSHA", script.sha, std::to_string(keys.size())};
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), args.begin(), args.end());
    auto connection = lease();
    auto reply = connection->command(command);
    if (reply && reply->isError() && reply->text.rfind("NOSCRIPT", 0) == 0) {
        // Redis restarted or flushed its script cache: send the script in full, which caches it
        // again.
        command[0] = "EVAL";
        command[1] = script.body;
        reply = connection->command(command);
    }
    if (!reply) throw StoreUnavailable(connection->lastError());
    if (reply->isError()) throw StoreUnavailable("Redis refused a script: " + reply->text);
    return std::move(*reply);
}

std::string RedisStore::ttlMs(Time until) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_.now() + kExpirySlack);
    return std::to_string(std::max<std::int64_t>(left.count(), 1000));
}

std::optional<SupportSession> RedisStore::remembered(const SupportSession& session) const {
    lastRead.store = this;
    lastRead.session = session;
    return session;
}

bool RedisStore::insert(const SupportSession& session) {
    static const Script script(kInsert);
    if (session.id.empty()) return false;
    const RedisReply reply =
        run(script, {kSessionPrefix + session.id, kUnclaimed, kForget},
            {session.id, encodeSession(session), std::to_string(session.revision), session.code,
             ttlMs(session.forgetAt), unclaimedNow(session) ? "1" : "0", micros(session.forgetAt),
             kCodePrefix});
    return reply.integer == 1;
}

std::optional<SupportSession> RedisStore::find(const std::string& id) const {
    const RedisReply reply = call({"HGET", kSessionPrefix + id, "data"});
    if (reply.type != RedisReply::Type::String) return std::nullopt;
    auto session = decodeSession(reply.text);
    if (!session) return std::nullopt;
    return remembered(*session);
}

std::optional<SupportSession> RedisStore::findByCode(const std::string& code) const {
    static const Script script(kFindByCode);
    if (code.empty()) return std::nullopt;
    const RedisReply reply = run(script, {kCodePrefix + code}, {kSessionPrefix});
    if (reply.type != RedisReply::Type::String) return std::nullopt;
    auto session = decodeSession(reply.text);
    if (!session) return std::nullopt;
    return remembered(*session);
}

std::optional<SupportSession> RedisStore::update(const std::string& id, const Change& change) {
    static const Script script(kUpdate);
    std::optional<SupportSession> base;
    if (lastRead.store == this && lastRead.session && lastRead.session->id == id)
        base = lastRead.session;
    lastRead.session.reset();
    bool fromLastRead = base.has_value();
    for (;;) {
        if (!base) {
            const RedisReply reply = call({"HGET", kSessionPrefix + id, "data"});
            if (reply.type != RedisReply::Type::String) return std::nullopt;
            base = decodeSession(reply.text);
            if (!base) return std::nullopt;
        }
        SupportSession changed = *base;
        if (!change(changed)) {
            if (!fromLastRead) return base;
            // No compare-and-set checks a change that keeps nothing: a remembered
            // read may predate another node's write, so decide on the stored record.
            base.reset();
            fromLastRead = false;
            continue;
        }
        changed.id = base->id;  // the key never moves
        changed.revision = base->revision + 1;
        const RedisReply reply =
            run(script, {kSessionPrefix + id, kUnclaimed, kForget},
                {id, std::to_string(base->revision), encodeSession(changed),
                 std::to_string(changed.revision), changed.code, ttlMs(changed.forgetAt),
                 unclaimedNow(changed) ? "1" : "0", micros(changed.forgetAt), kCodePrefix});
        const long long outcome = reply.elements.empty() ? 0 : reply.elements.front().integer;
        if (outcome == 0) return std::nullopt;
        if (outcome == 2)
            return remembered(*base);  // the code is another session's: nothing stored
        if (outcome == 3) {
            // The claim's index; claimedBy checks each record, so a missed write only hides the
            // session from the list.
            if (base->engineerId.empty() && !changed.engineerId.empty()) noteClaim(changed);
            return remembered(changed);
        }
        // Another node changed it first: run the change again on what it stored.
        fromLastRead = false;
        base = reply.elements.size() > 1 ? decodeSession(reply.elements[1].text) : std::nullopt;
        if (!base) return std::nullopt;
    }
}

std::vector<SupportSession> RedisStore::unclaimed() const {
    static const Script script(kUnclaimedRecords);
    const RedisReply reply = run(script, {kUnclaimed}, {kSessionPrefix});
    std::vector<SupportSession> out;
    for (const RedisReply& element : reply.elements)
        if (auto session = decodeSession(element.text); session && unclaimedNow(*session))
            out.push_back(std::move(*session));
    return out;
}

std::size_t RedisStore::unclaimedCount() const {
    return static_cast<std::size_t>(std::max<long long>(call({"SCARD", kUnclaimed}).integer, 0));
}

void RedisStore::putSignIn(const EngineerSignIn& signIn) {
    static const Script script(kPutSignIn);
    run(script, {kSignInPrefix + signIn.id, kSignIns},
        {signIn.id, encodeSignIn(signIn), ttlMs(signIn.expires), micros(signIn.expires)});
}

std::optional<EngineerSignIn> RedisStore::findSignIn(const std::string& id) const {
    const RedisReply reply = call({"GET", kSignInPrefix + id});
    if (reply.type != RedisReply::Type::String) return std::nullopt;
    return decodeSignIn(reply.text);
}

void RedisStore::removeSignIn(const std::string& id) {
    auto connection = lease();
    auto replies = connection->pipeline({{"DEL", kSignInPrefix + id}, {"ZREM", kSignIns, id}});
    if (!replies) throw StoreUnavailable(connection->lastError());
}

bool RedisStore::tryHitAll(const std::vector<HitLimit>& limits, Time now, Seconds window) {
    static const Script script(kTryHitAll);
    const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
    // Hits at the same instant from several nodes stay apart: the member carries a random tail.
    const std::string member = micros(now) + ":" + crypto::randomHex(6);
    std::vector<std::string> keys;
    std::vector<std::string> args = {micros(now), micros(now - window),
                                     std::to_string(std::max<long long>(windowMs, 1)), member};
    for (const auto& [key, limit] : limits) {
        keys.push_back(kHitsPrefix + key);
        args.push_back(std::to_string(limit));
    }
    return run(script, keys, args).integer == 1;
}

int RedisStore::hits(const std::string& key, Time now, Seconds window) {
    const RedisReply reply =
        call({"ZCOUNT", kHitsPrefix + key, "(" + micros(now - window), "+inf"});
    return static_cast<int>(std::clamp<long long>(reply.integer, 0, INT32_MAX));
}

void RedisStore::purge(Time now, Seconds) {
    static const Script script(kPurge);
    // Counters expire in Redis after their window; sessions and sign-ins go here, a batch at a
    // time.
    while (
        run(script, {kForget, kUnclaimed, kSignIns},
            {micros(now), std::to_string(kPurgeBatch), kSessionPrefix, kCodePrefix, kSignInPrefix})
            .integer >= kPurgeBatch) {
    }
}

std::string RedisStore::check() const {
    try {
        call({"PING"});
        return "";
    } catch (const StoreUnavailable& problem) {
        return problem.what();
    }
}

void RedisStore::noteClaim(const SupportSession& session) const {
    const std::string key = kClaimsPrefix + session.engineerId;
    auto connection = lease();
    auto replies = connection->pipeline(
        {{"SADD", key, session.id},
         {"EXPIRE", key,
          std::to_string(std::chrono::duration_cast<Seconds>(kClaimsKept).count())}});
    if (!replies) throw StoreUnavailable(connection->lastError());
}

std::vector<SupportSession> RedisStore::claimedBy(const std::string& engineerId) const {
    std::vector<SupportSession> out;
    if (engineerId.empty()) return out;
    const std::string key = kClaimsPrefix + engineerId;
    for (const RedisReply& id : call({"SMEMBERS", key}).elements) {
        auto session = find(id.text);
        if (!session)
            call({"SREM", key, id.text});
        else if (session->engineerId == engineerId)
            out.push_back(std::move(*session));
    }
    lastRead.session.reset();  // several reads: none is the one an update should start from
    return out;
}

}  // namespace ov::server
