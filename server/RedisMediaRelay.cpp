#include "RedisMediaRelay.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "Crypto.h"

namespace ov::server {

using nlohmann::json;

namespace {

constexpr char kEvents[] = "orvela:media:events";

// Every script gets the session's five keys (hash, kept, input, kill, perf),
// the event stream, and the idle lifetime as ARGV[1]; touch() renews the
// lifetime of the session's keys that exist.
constexpr char kPrelude[] = R"lua(
local H, K, I, X, P, E = KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6]
local function touch() for i = 1, 5 do redis.call('EXPIRE', KEYS[i], ARGV[1]) end end
local function event(text) redis.call('XADD', E, 'MAXLEN', '~', ARGV[2], '*', 'm', text) end
)lua";

// ARGV: ttl, events kept, bytes, whole, w, h, max kept bytes, max kept bundles, session id.
// 'lastlen' spares reading back the last kept bundle unless the sizes match.
constexpr char kFrame[] = R"lua(
local bytes, whole, w, h = ARGV[3], ARGV[4] == '1', ARGV[5], ARGV[6]
local size = string.len(bytes)
if whole then
  redis.call('DEL', K)
  redis.call('HSET', H, 'w', w, 'h', h, 'bytes', 0)
end
local n = redis.call('LLEN', K)
local repeated = false
if n > 0 and not whole then
  local st = redis.call('HMGET', H, 'w', 'h', 'bytes', 'lastlen')
  repeated = st[4] == tostring(size) and redis.call('LINDEX', K, -1) == bytes
  local fits = (tonumber(st[3]) or 0) + size <= tonumber(ARGV[7]) and n < tonumber(ARGV[8])
  if not repeated and (not fits or st[1] ~= w or st[2] ~= h) then
    redis.call('DEL', K)
    redis.call('HSET', H, 'bytes', 0)
    n = 0
  end
end
local kept = not repeated and (whole or n > 0)
if kept then
  local seq = redis.call('HINCRBY', H, 'seq', 1)
  if n == 0 then redis.call('HSET', H, 'first', seq) end
  redis.call('RPUSH', K, bytes)
  redis.call('HINCRBY', H, 'bytes', size)
  redis.call('HSET', H, 'lastlen', size)
elseif not repeated then
  redis.call('HSET', H, 'full', 1)
end
local f = redis.call('HMGET', H, 'full', 'width', 'perf', 'control')
redis.call('HSET', H, 'full', 0)
local input, kills = {}, {}
if f[4] == '1' then
  input = redis.call('LRANGE', I, 0, -1)
  kills = redis.call('LRANGE', X, 0, -1)
  redis.call('DEL', I, X)
end
touch()
if kept then event('f' .. ARGV[9]) end
return {f[1] or '1', f[2] or '0', f[3] or '0', f[4] or '0', input, kills}
)lua";

// ARGV: ttl, events kept, after, width, ask for a whole frame.
constexpr char kLook[] = R"lua(
if tonumber(ARGV[4]) > 0 then redis.call('HSET', H, 'width', ARGV[4]) end
if ARGV[5] == '1' then redis.call('HSET', H, 'full', 1) end
touch()
local n = redis.call('LLEN', K)
if n == 0 then return {} end
local first = tonumber(redis.call('HGET', H, 'first'))
local after = tonumber(ARGV[3])
local i = 0
if after >= first and after <= first + n - 1 then
  if after == first + n - 1 then return {} end
  i = after - first + 1
end
return {tostring(first + i), redis.call('LINDEX', K, i)}
)lua";

// ARGV: ttl, events kept, on.
constexpr char kControl[] = R"lua(
redis.call('HSET', H, 'control', ARGV[3])
if ARGV[3] ~= '1' then redis.call('DEL', I, X) end
touch()
return 1
)lua";

// ARGV: ttl, events kept, "input" or "kill", cap, items... Answers 1, -1 without control, -2 when
// full.
constexpr char kQueue[] = R"lua(
local L = ARGV[3] == 'kill' and X or I
if redis.call('HGET', H, 'control') ~= '1' then return -1 end
if redis.call('LLEN', L) + #ARGV - 4 > tonumber(ARGV[4]) then return -2 end
redis.call('RPUSH', L, unpack(ARGV, 5))
touch()
return 1
)lua";

// ARGV: ttl, events kept, entry, history cap.
constexpr char kPerfPut[] = R"lua(
redis.call('RPUSH', P, ARGV[3])
redis.call('LTRIM', P, -tonumber(ARGV[4]), -1)
touch()
return 1
)lua";

// ARGV: ttl, events kept, wanted until (ms).
constexpr char kPerfRead[] = R"lua(
redis.call('HSET', H, 'perf', ARGV[3])
touch()
return redis.call('LRANGE', P, 0, -1)
)lua";

constexpr char kState[] = R"lua(
return {redis.call('HGET', H, 'control') or '0', redis.call('LLEN', K)}
)lua";

// ARGV: ttl, events kept, session id.
constexpr char kEnd[] = R"lua(
redis.call('DEL', H, K, I, X, P)
event('e' .. ARGV[3])
return 1
)lua";

std::string sha1Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

long long millis(Time at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A queued item as Redis keeps it: the time it was queued (Unix ms), a space, the item.
std::string queuedText(Time at, const std::string& item) {
    return std::to_string(millis(at)) + " " + item;
}
Time queuedAt(const std::string& text) {
    return Time(std::chrono::milliseconds(std::atoll(text.c_str())));
}
std::string queuedItem(const std::string& text) {
    const auto space = text.find(' ');
    return space == std::string::npos ? std::string() : text.substr(space + 1);
}

bool isArray(const std::optional<RedisReply>& reply, std::size_t size) {
    return reply && reply->type == RedisReply::Type::Array && reply->elements.size() == size;
}

QueueOutcome queueOutcome(const std::optional<RedisReply>& reply) {
    if (!reply || reply->type != RedisReply::Type::Integer) return QueueOutcome::Unreachable;
    return reply->integer == 1    ? QueueOutcome::Queued
           : reply->integer == -1 ? QueueOutcome::NoControl
                                  : QueueOutcome::Full;
}

}  // namespace

struct RedisMediaRelay::Script {
    explicit Script(const char* body)
        : source(std::string(kPrelude) + body), sha(sha1Hex(source)) {}
    std::string source;
    std::string sha;
};

RedisMediaRelay::RedisMediaRelay(RedisEndpoint endpoint, MediaLimits limits,
                                 std::chrono::milliseconds readBlock)
    : endpoint_(std::move(endpoint)), limits_(limits), readBlock_(readBlock) {}

RedisMediaRelay::~RedisMediaRelay() {
    {
        std::lock_guard guard(stopLock_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (reader_.joinable()) reader_.join();
}

std::optional<RedisReply> RedisMediaRelay::pooled(
    const std::function<std::optional<RedisReply>(RedisConnection&)>& use) {
    std::unique_ptr<RedisConnection> connection;
    {
        std::lock_guard guard(poolLock_);
        if (!idle_.empty()) {
            connection = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    // A connection that failed stays pooled: it holds back its own reconnects.
    if (!connection) connection = std::make_unique<RedisConnection>(endpoint_);
    auto reply = use(*connection);
    {
        std::lock_guard guard(poolLock_);
        idle_.push_back(std::move(connection));
    }
    if (!reply || reply->isError()) return std::nullopt;
    return reply;
}

std::optional<RedisReply> RedisMediaRelay::eval(const Script& script, const std::string& sessionId,
                                                std::vector<std::string> args) {
    const std::string hash = "orvela:media:{" + sessionId + "}";
    RedisConnection::Command words = {"EVALSHA",
                                      script.sha,
                                      "6",
                                      hash,
                                      hash + ":kept",
                                      hash + ":input",
                                      hash + ":kill",
                                      hash + ":perf",
                                      kEvents,
                                      std::to_string(limits_.forgetIdle.count()),
                                      std::to_string(kEventsKept)};
    words.insert(words.end(), std::make_move_iterator(args.begin()),
                 std::make_move_iterator(args.end()));
    return pooled([&](RedisConnection& connection) {
        auto reply = connection.command(words);
        if (reply && reply->isError() && reply->text.rfind("NOSCRIPT", 0) == 0) {
            words[0] =
                "EVAL";  // first use on this Redis: send the source once, it is cached from then on
            words[1] = script.source;
            reply = connection.command(words);
        }
        return reply;
    });
}

void RedisMediaRelay::setWake(Wake wake) {
    wake_ = std::move(wake);
    reader_ = std::thread([this] { follow(); });
}

void RedisMediaRelay::follow() {
    RedisConnection connection(endpoint_);
    std::string lastId;  // empty until the stream's end is known
    std::chrono::milliseconds backoff{100};
    auto stopping = [&](std::chrono::milliseconds wait) {
        std::unique_lock guard(stopLock_);
        return stopped_.wait_for(guard, wait, [&] { return stopping_; });
    };
    while (!stopping(std::chrono::milliseconds(0))) {
        if (lastId.empty()) {
            auto newest = connection.command({"XREVRANGE", kEvents, "+", "-", "COUNT", "1"});
            if (newest && newest->type == RedisReply::Type::Array) {
                lastId = "0-0";
                if (!newest->elements.empty() && !newest->elements[0].elements.empty())
                    lastId = newest->elements[0].elements[0].text;
            }
        }
        auto read = lastId.empty() ? std::nullopt
                                   : connection.command({"XREAD", "COUNT", "1000", "BLOCK",
                                                         std::to_string(readBlock_.count()),
                                                         "STREAMS", kEvents, lastId});
        if (!read || read->isError()) {
            listening_ = false;
            if (stopping(backoff)) return;
            backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
            continue;
        }
        backoff = std::chrono::milliseconds(100);
        if (!listening_.exchange(true))
            wake_("", false);  // whatever happened while nobody followed
        if (read->type != RedisReply::Type::Array) continue;  // nil: nothing new within the block
        for (const RedisReply& stream : read->elements) {
            if (stream.elements.size() != 2) continue;
            for (const RedisReply& entry : stream.elements[1].elements) {
                if (entry.elements.size() != 2) continue;
                lastId = entry.elements[0].text;
                const auto& fields = entry.elements[1].elements;
                if (fields.size() != 2 || fields[1].text.size() < 2) continue;
                wake_(fields[1].text.substr(1), fields[1].text[0] == 'e');
            }
        }
    }
}

std::optional<AgentAsks> RedisMediaRelay::agentFrame(const std::string& sessionId,
                                                     const PostedBundle& bundle, Time now) {
    static const Script script(kFrame);
    auto reply = eval(
        script, sessionId,
        {bundle.bytes, bundle.whole ? "1" : "0", std::to_string(bundle.w), std::to_string(bundle.h),
         std::to_string(limits_.maxKeptBytes), std::to_string(limits_.maxKeptBundles), sessionId});
    if (!isArray(reply, 6)) return std::nullopt;
    const auto& parts = reply->elements;
    AgentAsks asks;
    asks.full = parts[0].text == "1";
    asks.wantWidth = std::atoi(parts[1].text.c_str());
    asks.wantPerf = millis(now) < std::atoll(parts[2].text.c_str());
    asks.control = parts[3].text == "1";
    std::vector<Queued<json>> input;
    for (const RedisReply& event : parts[4].elements)
        input.push_back(
            {queuedAt(event.text), json::parse(queuedItem(event.text), nullptr, false)});
    std::vector<Queued<int>> kills;
    for (const RedisReply& pid : parts[5].elements)
        kills.push_back({queuedAt(pid.text), std::atoi(queuedItem(pid.text).c_str())});
    asks.input = freshItems(input, now, limits_.inputMaxAge);
    asks.kills = freshItems(kills, now, limits_.killMaxAge);
    return asks;
}

bool RedisMediaRelay::endMedia(const std::string& sessionId) {
    static const Script script(kEnd);
    return eval(script, sessionId, {sessionId}).has_value();
}

bool RedisMediaRelay::agentPerf(const std::string& sessionId, const json& entry, Time) {
    static const Script script(kPerfPut);
    return eval(script, sessionId, {entry.dump(), std::to_string(limits_.perfHistory)}).has_value();
}

ViewerLook RedisMediaRelay::look(const std::string& sessionId, std::uint64_t after, int width,
                                 bool askFull, Time) {
    static const Script script(kLook);
    auto reply = eval(script, sessionId,
                      {std::to_string(after), std::to_string(width), askFull ? "1" : "0"});
    ViewerLook out;
    if (!reply || reply->type != RedisReply::Type::Array) {
        out.reachable = false;
        return out;
    }
    if (reply->elements.size() == 2)
        out.bundle =
            MediaBundle{std::strtoull(reply->elements[0].text.c_str(), nullptr, 10),
                        std::make_shared<const std::string>(std::move(reply->elements[1].text))};
    return out;
}

bool RedisMediaRelay::setControl(const std::string& sessionId, bool on, Time) {
    static const Script script(kControl);
    return eval(script, sessionId, {on ? "1" : "0"}).has_value();
}

QueueOutcome RedisMediaRelay::queueInput(const std::string& sessionId,
                                         const std::vector<json>& events, Time now) {
    static const Script script(kQueue);
    std::vector<std::string> args = {"input", std::to_string(limits_.maxQueuedInput)};
    for (const auto& event : events) args.push_back(queuedText(now, event.dump()));
    return queueOutcome(eval(script, sessionId, std::move(args)));
}

QueueOutcome RedisMediaRelay::queueKill(const std::string& sessionId, int pid, Time now) {
    static const Script script(kQueue);
    return queueOutcome(eval(
        script, sessionId,
        {"kill", std::to_string(limits_.maxQueuedKills), queuedText(now, std::to_string(pid))}));
}

PerfView RedisMediaRelay::perf(const std::string& sessionId, Time wantedUntil, Time) {
    static const Script script(kPerfRead);
    auto reply = eval(script, sessionId, {std::to_string(millis(wantedUntil))});
    PerfView view;
    if (!reply || reply->type != RedisReply::Type::Array) {
        view.reachable = false;
        return view;
    }
    for (const RedisReply& entry : reply->elements)
        view.history.push_back(json::parse(entry.text, nullptr, false));
    if (!view.history.empty()) view.latest = view.history.back();
    return view;
}

MediaState RedisMediaRelay::state(const std::string& sessionId) {
    static const Script script(kState);
    auto reply = eval(script, sessionId, {});
    MediaState out;
    if (!isArray(reply, 2)) {
        out.reachable = false;
        return out;
    }
    out.control = reply->elements[0].text == "1";
    out.picture = reply->elements[1].integer > 0;
    return out;
}

namespace {

std::string auditKey(const std::string& engineer) { return "orvela:audit:" + engineer; }

}  // namespace

bool RedisMediaRelay::addAudit(const std::string& engineer, const json& entry, Time) {
    const std::string key = auditKey(engineer);
    return pooled([&](RedisConnection& connection) -> std::optional<RedisReply> {
               auto replies = connection.pipeline(
                   {{"LPUSH", key, entry.dump(-1, ' ', false, json::error_handler_t::replace)},
                    {"LTRIM", key, "0", std::to_string(limits_.auditKept - 1)},
                    {"EXPIRE", key, std::to_string(limits_.auditForgetIdle.count())}});
               if (!replies) return std::nullopt;
               for (auto& reply : *replies)
                   if (reply.isError()) return reply;
               return replies->front();
           })
        .has_value();
}

std::optional<json> RedisMediaRelay::audit(const std::string& engineer, Time) {
    auto reply = pooled([&](RedisConnection& connection) {
        return connection.command({"LRANGE", auditKey(engineer), "0", "-1"});
    });
    if (!reply || reply->type != RedisReply::Type::Array) return std::nullopt;
    json entries = json::array();
    for (const RedisReply& element : reply->elements) {
        json entry = json::parse(element.text, nullptr, false);
        if (entry.is_object()) entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace ov::server
