#include "SupportService.h"

#include <algorithm>
#include <climits>

namespace ov::server {
namespace {

using nlohmann::json;

constexpr std::size_t kAgentTextMax = 256;   // host, user, os and version as sent at registration
constexpr std::size_t kBearerMax = 256;
constexpr std::size_t kNameMax = 64;
constexpr std::size_t kTokenMax = 256;
constexpr int kCodeDigits = 9;

// A text member: missing gives "", a non-text or over-long value gives none.
std::optional<std::string> textMember(const json& body, const char* key, std::size_t max) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) return std::string();
    if (!found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (text.size() > max) return std::nullopt;
    return text;
}

bool hasControlCharacters(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "id.rest" -> "id"; "" when there is no dot.
std::string publicPart(const std::string& token) {
    const auto dot = token.find('.');
    return dot == std::string::npos ? std::string() : token.substr(0, dot);
}

// What the agent is told of a state: declined and withdrawn look like waiting.
const char* agentState(SessionState state) {
    switch (state) {
        case SessionState::Asking: return "asking";
        case SessionState::Live: return "live";
        case SessionState::Ended: return "ended";
        default: return "waiting";
    }
}

}  // namespace

Reply Reply::ok(json fields) {
    Reply reply;
    reply.body = std::move(fields);
    reply.body["ok"] = true;
    return reply;
}

Reply Reply::error(int status, const std::string& message) {
    Reply reply;
    reply.status = status;
    reply.body = {{"ok", false}, {"error", message}};
    return reply;
}

SupportService::SupportService(SessionStore& store, const Clock& clock, Options options)
    : store_(store), clock_(clock), options_(std::move(options)) {}

bool SupportService::codeExpired(const SupportSession& session, Time now) const {
    return session.state == SessionState::Waiting && session.engineerId.empty() && now >= session.codeExpires;
}

std::optional<SupportSession> SupportService::authorised(const std::string& bearer) const {
    if (bearer.empty() || bearer.size() > kBearerMax) return std::nullopt;
    const std::string id = publicPart(bearer);
    if (id.empty()) return std::nullopt;
    auto session = store_.find(id);
    if (!session || !crypto::sameDigest(crypto::sha256(bearer), session->secretHash)) return std::nullopt;
    return session;
}

Reply SupportService::registerAgent(const std::string& clientAddress, const json& body) {
    if (!body.is_object()) return Reply::error(400, "The body must be a JSON object.");
    AgentInfo agent;
    std::pair<const char*, std::string*> fields[] = {
        {"host", &agent.host}, {"user", &agent.user}, {"os", &agent.os}, {"version", &agent.version}};
    for (auto& [key, target] : fields) {
        auto value = textMember(body, key, kAgentTextMax);
        if (!value) return Reply::error(400, std::string("\"") + key + "\" must be text of at most 256 bytes.");
        *target = std::move(*value);
    }

    const Time now = clock_.now();
    if (!store_.tryHit("register:" + clientAddress, now, options_.registerWindow, options_.registerLimit))
        return Reply::error(429, "Too many codes have been asked for from this address. Try again later.");

    SupportSession session;
    session.created = now;
    session.codeExpires = now + options_.codeLifetime;
    session.forgetAt = session.codeExpires + options_.forgetAfter;
    session.clientAddress = clientAddress;
    session.agent = std::move(agent);
    std::string secret;
    // A clash with a live code (or id) is rare; draw again a few times.
    for (int attempt = 0; attempt < 16; ++attempt) {
        session.id = crypto::randomHex(16);
        session.code = crypto::randomDigits(kCodeDigits);
        secret = session.id + "." + crypto::randomToken(32);
        session.secretHash = crypto::sha256(secret);
        if (store_.insert(session)) {
            return Reply::ok({{"secret", secret},
                              {"code", session.code},
                              {"poll_ms", options_.pollMs},
                              {"expires", unixSeconds(session.codeExpires)}});
        }
    }
    return Reply::error(503, "No free code could be found. Try again.");
}

Reply SupportService::poll(const std::string& bearer, const json& body) {
    if (!body.is_object()) return Reply::error(400, "The body must be a JSON object.");
    auto session = authorised(bearer);
    if (!session) return Reply::error(401, "Unknown or missing session secret.");
    const Time now = clock_.now();
    auto updated = store_.update(session->id, [&](SupportSession& s) {
        if (codeExpired(s, now)) {
            s.state = SessionState::Ended;
            s.endedBy = "expiry";
            s.code.clear();
        }
        s.lastPoll = now;
        s.polls += 1;
        s.forgetAt = std::max(s.forgetAt, now + options_.forgetAfter);
        if (s.state == SessionState::Ended) s.endDelivered = true;
        if (s.state == SessionState::Asking) s.consentDelivered = s.consentId;
        return true;
    });
    if (!updated) return Reply::error(401, "Unknown or missing session secret.");
    const SupportSession& s = *updated;

    json reply = {{"state", agentState(s.state)}};
    reply["hot"] = !s.engineerId.empty() && s.state != SessionState::Ended && now - s.engineerSeen <= options_.hotWindow;
    if (s.state == SessionState::Asking || s.state == SessionState::Live)
        reply["consent"] = {{"id", s.consentId}, {"tech", s.engineerName}};
    if (s.state == SessionState::Live) reply["live"] = {{"id", s.liveId}};
    return Reply::ok(std::move(reply));
}

Reply SupportService::decide(const std::string& bearer, const json& body) {
    if (!body.is_object()) return Reply::error(400, "The body must be a JSON object.");
    auto session = authorised(bearer);
    if (!session) return Reply::error(401, "Unknown or missing session secret.");
    auto id = textMember(body, "id", 64);
    auto decision = textMember(body, "decision", 16);
    if (!id || id->empty()) return Reply::error(400, "\"id\" must be the request's id.");
    if (!decision || (*decision != "allow" && *decision != "deny"))
        return Reply::error(400, "\"decision\" must be \"allow\" or \"deny\".");

    const bool allow = *decision == "allow";
    const std::string liveId = crypto::randomHex(16);
    bool answered = false;
    store_.update(session->id, [&](SupportSession& s) {
        if (s.state != SessionState::Asking || s.consentId != *id) return false;
        answered = true;
        if (allow) {
            s.state = SessionState::Live;
            s.liveId = liveId;
        } else {
            s.state = SessionState::Declined;
        }
        return true;
    });
    if (!answered) return Reply::error(404, "There is no open request with that id.");
    return Reply::ok();
}

Reply SupportService::end(const std::string& bearer) {
    auto session = authorised(bearer);
    if (!session) return Reply::error(401, "Unknown or missing session secret.");
    const Time now = clock_.now();
    store_.update(session->id, [&](SupportSession& s) {
        if (s.state == SessionState::Ended) return false;
        s.state = SessionState::Ended;
        s.endedBy = "person";
        s.code.clear();
        s.forgetAt = now + options_.forgetAfter;
        return true;
    });
    return Reply::ok();
}

Reply SupportService::signIn(const std::string& clientAddress, const json& body, std::string& cookieValue) {
    if (!body.is_object()) return Reply::error(400, "The body must be a JSON object.");
    const Time now = clock_.now();
    const std::string failKey = "signin-fail:" + clientAddress;
    if (store_.hits(failKey, now, options_.failWindow) >= options_.signInFailLimit)
        return Reply::error(429, "Too many wrong sign-ins from this address. Try again later.");

    auto rawName = textMember(body, "name", kNameMax * 4);
    auto token = textMember(body, "token", kTokenMax);
    if (!rawName || !token) return Reply::error(400, "\"name\" and \"token\" must be text.");
    const std::string name = trimmed(*rawName);
    if (name.empty() || name.size() > kNameMax || hasControlCharacters(name))
        return Reply::error(400, "Give your name (at most 64 bytes, no control characters).");
    if (!crypto::sameDigest(crypto::sha256(*token), options_.engineerTokenHash)) {
        store_.tryHit(failKey, now, options_.failWindow, INT_MAX);
        return Reply::error(401, "That sign-in token is not right.");
    }

    EngineerSignIn signIn;
    signIn.id = crypto::randomHex(16);
    cookieValue = signIn.id + "." + crypto::randomToken(32);
    signIn.secretHash = crypto::sha256(cookieValue);
    signIn.name = name;
    signIn.expires = now + options_.signInLifetime;
    store_.putSignIn(signIn);
    return Reply::ok({{"name", name}});
}

std::optional<EngineerSignIn> SupportService::engineer(const std::string& cookieValue) const {
    if (cookieValue.empty() || cookieValue.size() > kBearerMax) return std::nullopt;
    const std::string id = publicPart(cookieValue);
    if (id.empty()) return std::nullopt;
    auto signIn = store_.findSignIn(id);
    if (!signIn || signIn->expires <= clock_.now()) return std::nullopt;
    if (!crypto::sameDigest(crypto::sha256(cookieValue), signIn->secretHash)) return std::nullopt;
    return signIn;
}

void SupportService::signOut(const std::string& cookieValue) {
    if (auto signIn = engineer(cookieValue)) store_.removeSignIn(signIn->id);
}

json SupportService::engineerView(const SupportSession& s, Time now) const {
    json view = {{"id", s.id},
                 {"state", stateName(s.state)},
                 {"host", s.agent.host},
                 {"user", s.agent.user},
                 {"os", s.agent.os},
                 {"version", s.agent.version},
                 {"engineer", s.engineerName},
                 {"polls", s.polls},
                 {"endedBy", s.endedBy},
                 {"endDelivered", s.endDelivered}};
    view["lastPollSecondsAgo"] =
        s.polls > 0 ? json(std::chrono::duration_cast<Seconds>(now - s.lastPoll).count()) : json(nullptr);
    if (!s.consentId.empty())
        view["consent"] = {{"id", s.consentId}, {"delivered", s.consentDelivered == s.consentId}};
    if (s.state == SessionState::Live) view["live"] = {{"id", s.liveId}};
    return view;
}

Reply SupportService::waiting(const EngineerSignIn&) {
    const Time now = clock_.now();
    auto sessions = store_.unclaimed();
    std::erase_if(sessions, [&](const SupportSession& s) { return s.state != SessionState::Waiting || codeExpired(s, now); });
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.created < b.created; });
    json list = json::array();
    for (const auto& s : sessions) {
        list.push_back({{"code", s.code},
                        {"host", s.agent.host},
                        {"user", s.agent.user},
                        {"os", s.agent.os},
                        {"waitingSeconds", std::chrono::duration_cast<Seconds>(now - s.created).count()},
                        {"expires", unixSeconds(s.codeExpires)}});
    }
    return Reply::ok({{"sessions", list}});
}

Reply SupportService::attach(const EngineerSignIn& engineer, const json& body) {
    if (!body.is_object()) return Reply::error(400, "The body must be a JSON object.");
    auto raw = textMember(body, "code", 64);
    if (!raw) return Reply::error(400, "\"code\" must be text.");
    std::string code;
    for (char c : *raw)
        if (c != ' ' && c != '-') code += c;
    if (code.size() != kCodeDigits || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Reply::error(400, "A code is nine digits.");

    const Time now = clock_.now();
    const std::string failKey = "code-fail:" + engineer.id;
    if (store_.hits(failKey, now, options_.failWindow) >= options_.codeFailLimit)
        return Reply::error(429, "Too many unknown codes. Try again later.");

    auto session = store_.findByCode(code);
    if (!session) {
        store_.tryHit(failKey, now, options_.failWindow, INT_MAX);
        return Reply::error(404, "No one is waiting with that code.");
    }
    std::optional<Reply> refusal;
    bool expired = false;
    auto updated = store_.update(session->id, [&](SupportSession& s) {
        if (s.code != code) {
            refusal = Reply::error(404, "No one is waiting with that code.");
            return false;
        }
        if (codeExpired(s, now)) {
            // Expiry is an end of its own: the code is freed and the agent hears "ended".
            expired = true;
            s.state = SessionState::Ended;
            s.endedBy = "expiry";
            s.code.clear();
            s.forgetAt = now + options_.forgetAfter;
            return true;
        }
        if (s.engineerId.empty()) {
            s.engineerId = engineer.id;
            s.engineerName = engineer.name;
        } else if (s.engineerId != engineer.id) {
            refusal = Reply::error(403, "Another engineer is already using this code.");
            return false;
        }
        s.engineerSeen = now;
        s.forgetAt = std::max(s.forgetAt, now + options_.forgetAfter);
        return true;
    });
    if (!updated) return Reply::error(404, "No one is waiting with that code.");
    if (expired) return Reply::error(410, "That code has expired. Ask the person for a new one.");
    if (refusal) return *refusal;
    return Reply::ok({{"session", engineerView(*updated, now)}});
}

Reply SupportService::changeAsEngineer(const EngineerSignIn& engineer, const std::string& sessionId,
                                       const std::function<std::optional<Reply>(SupportSession&)>& change) {
    const Time now = clock_.now();
    std::optional<Reply> refusal;
    bool theirs = false;
    auto updated = store_.update(sessionId, [&](SupportSession& s) {
        if (s.engineerId != engineer.id) return false;
        theirs = true;
        refusal = change(s);
        if (refusal) return false;
        s.engineerSeen = now;
        s.forgetAt = std::max(s.forgetAt, now + options_.forgetAfter);
        return true;
    });
    if (!updated || !theirs) return Reply::error(404, "No such session.");
    if (refusal) return *refusal;
    return Reply::ok({{"session", engineerView(*updated, now)}});
}

Reply SupportService::view(const EngineerSignIn& engineer, const std::string& sessionId) {
    return changeAsEngineer(engineer, sessionId, [](SupportSession&) { return std::nullopt; });
}

Reply SupportService::ask(const EngineerSignIn& engineer, const std::string& sessionId) {
    const std::string consentId = crypto::randomHex(8);
    return changeAsEngineer(engineer, sessionId, [&](SupportSession& s) -> std::optional<Reply> {
        switch (s.state) {
            case SessionState::Waiting:
            case SessionState::Declined:
            case SessionState::Withdrawn:
                s.state = SessionState::Asking;
                s.consentId = consentId;
                return std::nullopt;
            case SessionState::Asking: return Reply::error(409, "The person is already being asked.");
            case SessionState::Live: return Reply::error(409, "The session is already live.");
            case SessionState::Ended: break;
        }
        return Reply::error(409, "The session has ended.");
    });
}

Reply SupportService::cancel(const EngineerSignIn& engineer, const std::string& sessionId) {
    return changeAsEngineer(engineer, sessionId, [](SupportSession& s) -> std::optional<Reply> {
        if (s.state != SessionState::Asking) return Reply::error(409, "There is no open request to withdraw.");
        s.state = SessionState::Withdrawn;
        return std::nullopt;
    });
}

Reply SupportService::endByEngineer(const EngineerSignIn& engineer, const std::string& sessionId) {
    const Time now = clock_.now();
    return changeAsEngineer(engineer, sessionId, [&](SupportSession& s) -> std::optional<Reply> {
        if (s.state == SessionState::Ended) return Reply::error(409, "The session has already ended.");
        s.state = SessionState::Ended;
        s.endedBy = "engineer";
        s.code.clear();
        s.forgetAt = now;  // raised to now + forgetAfter by the caller
        return std::nullopt;
    });
}

void SupportService::sweep() {
    store_.purge(clock_.now(), std::max({options_.registerWindow, options_.failWindow}));
}

}  // namespace ov::server
