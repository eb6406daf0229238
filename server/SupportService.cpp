#include "SupportService.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>

namespace ov::server {
namespace {

using nlohmann::json;

constexpr std::size_t kAgentTextMax = 256;  // host, user, os and version as sent at registration
constexpr std::size_t kBearerMax = 256;
constexpr std::size_t kPasswordMax = 1024;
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

// "id.rest" -> "id"; "" when there is no dot.
std::string publicPart(const std::string& token) {
    const auto dot = token.find('.');
    return dot == std::string::npos ? std::string() : token.substr(0, dot);
}

// What the agent is told of a state: declined and withdrawn look like waiting.
const char* agentState(SessionState state) {
    switch (state) {
        case SessionState::Asking:
            return "asking";
        case SessionState::Live:
            return "live";
        case SessionState::Ended:
            return "ended";
        default:
            return "waiting";
    }
}

}  // namespace

std::string networkOf(const std::string& address, int v4Bits, int v6Bits) {
    unsigned char bytes[16] = {};
    const bool v4 = inet_pton(AF_INET, address.c_str(), bytes) == 1;
    if (!v4 && inet_pton(AF_INET6, address.c_str(), bytes) != 1) return address;
    const int bits = v4 ? v4Bits : v6Bits;
    const int size = v4 ? 4 : 16;
    for (int i = 0; i < size; ++i) {
        const int kept = std::clamp(bits - 8 * i, 0, 8);
        bytes[i] &= static_cast<unsigned char>(0xff00 >> kept);
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return std::string(text) + "/" + std::to_string(bits);
}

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

SupportService::SupportService(SessionStore& store, const Clock& clock, EngineerAccounts& accounts,
                               Options options)
    : store_(store), clock_(clock), accounts_(accounts), options_(std::move(options)) {}

bool SupportService::codeExpired(const SupportSession& session, Time now) const {
    return session.state == SessionState::Waiting && session.engineerId.empty() &&
           now >= session.codeExpires;
}

std::optional<SupportSession> SupportService::update(const std::string& id,
                                                     const SessionStore::Change& change) {
    SessionState before = SessionState::Waiting;
    auto stored = store_.update(id, [&](SupportSession& s) {
        before = s.state;  // a shared store may run the change again: the last run counts
        return change(s);
    });
    if (stored && stored->state != before) ++entered_[static_cast<std::size_t>(stored->state)];
    return stored;
}

void SupportService::endSession(SupportSession& s, const char* by, Time now) const {
    s.state = SessionState::Ended;
    s.endedBy = by;
    s.code.clear();  // frees the code for another session at once
    s.forgetAt = std::max(s.forgetAt, now + options_.forgetAfter);
}

Time SupportService::keepUntil(const SupportSession& s, Time now) const {
    // Unclaimed and waiting, a session is only worth keeping while its agent polls.
    const bool unclaimed = s.engineerId.empty() && s.state != SessionState::Ended;
    return std::max(s.forgetAt, now + (unclaimed ? options_.silentAfter : options_.forgetAfter));
}

std::optional<SupportSession> SupportService::authorised(const std::string& bearer) const {
    if (bearer.empty() || bearer.size() > kBearerMax) return std::nullopt;
    const std::string id = publicPart(bearer);
    if (id.empty()) return std::nullopt;
    auto session = store_.find(id);
    if (!session || !crypto::sameDigest(crypto::sha256(bearer), session->secretHash))
        return std::nullopt;
    return session;
}

Reply SupportService::registerAgent(const std::string& clientAddress, const json& body) {
    if (!body.is_object()) return Reply::error(400, "The body must be a JSON object.");
    AgentInfo agent;
    std::pair<const char*, std::string*> fields[] = {{"host", &agent.host},
                                                     {"user", &agent.user},
                                                     {"os", &agent.os},
                                                     {"version", &agent.version}};
    for (auto& [key, target] : fields) {
        auto value = textMember(body, key, kAgentTextMax);
        if (!value)
            return Reply::error(400,
                                std::string("\"") + key + "\" must be text of at most 256 bytes.");
        *target = std::move(*value);
    }

    const Time now = clock_.now();
    const bool v6 = clientAddress.find(':') != std::string::npos;
    const std::vector<SessionStore::HitLimit> limits = {
        {"register:" + clientAddress, options_.registerLimit},
        {"register-net:" + networkOf(clientAddress), options_.registerNetLimit},
        {"register-wide:" + networkOf(clientAddress, 16, 48), options_.registerWideLimit},
        {std::string("register-family:") + (v6 ? "6" : "4"), options_.registerFamilyLimit},
    };
    const Reply tooMany =
        Reply::error(429, "Too many codes have been asked for from this address. Try again later.");
    // A look first, which records nothing: a request the limits refuse
    // anyway neither sweeps a full list nor counts when the list is full.
    for (const auto& [key, limit] : limits)
        if (store_.hits(key, now, options_.registerWindow) >= limit) return tooMany;
    if (store_.unclaimedCount() >= static_cast<std::size_t>(options_.maxWaiting)) {
        // Full: drop those whose agents went silent before turning anyone away.
        sweep();
        if (store_.unclaimedCount() >= static_cast<std::size_t>(options_.maxWaiting))
            return Reply::error(
                503,
                "Too many people are waiting for an engineer. Please try again in a few minutes.");
    }
    // The decision: checked and counted in one step of the store, so
    // requests at the same time on several nodes cannot pass a limit together.
    if (!store_.tryHitAll(limits, now, options_.registerWindow)) return tooMany;
    SupportSession session;
    session.created = now;
    session.codeExpires = now + options_.codeLifetime;
    session.forgetAt = now + options_.silentAfter;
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
            ++entered_[static_cast<std::size_t>(SessionState::Waiting)];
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
    auto updated = update(session->id, [&](SupportSession& s) {
        if (codeExpired(s, now)) endSession(s, "expiry", now);
        s.lastPoll = now;
        s.polls += 1;
        s.forgetAt = keepUntil(s, now);
        if (s.state == SessionState::Ended) s.endDelivered = true;
        if (s.state == SessionState::Asking) s.consentDelivered = s.consentId;
        if (s.state == SessionState::Live && !mediaPaused(s, now)) {
            takeAgentRtc(s, body);
            if (!s.rtcOffer.empty())
                s.rtcDelivered = s.rtcGeneration;  // this reply hands the offer over
        }
        return true;
    });
    if (!updated) return Reply::error(401, "Unknown or missing session secret.");
    const SupportSession& s = *updated;

    json reply = {{"state", agentState(s.state)}};
    reply["hot"] = !s.engineerId.empty() && s.state != SessionState::Ended &&
                   now - s.engineerSeen <= options_.hotWindow;
    if (s.state == SessionState::Asking || s.state == SessionState::Live)
        reply["consent"] = {{"id", s.consentId}, {"tech", s.engineerName}};
    if (s.state == SessionState::Live && mediaPaused(s, now)) {
        // No id: the agent stops sending and shows that it waits for the engineer.
        reply["live"] = {{"control", false}};
    } else if (s.state == SessionState::Live) {
        // "control" also tells a tile-only agent to keep exchanging for the engineer's input.
        json live = {{"id", s.liveId}, {"control", s.rtcControl}};
        addRtcToLive(s, now, live);
        reply["live"] = std::move(live);
    }
    return Reply::ok(std::move(reply));
}

std::optional<std::string> SupportService::holdablePoll(const std::string& bearer) const {
    const auto session = authorised(bearer);
    if (!session || session->state != SessionState::Live || mediaPaused(*session, clock_.now()) ||
        session->rtcDelivered != session->rtcGeneration)
        return std::nullopt;
    return session->id;
}

void SupportService::takeAgentRtc(SupportSession& s, const json& body) {
    auto rtc = body.find("rtc");
    if (rtc == body.end() || !rtc->is_object()) return;
    // Only what answers the offer the agent already holds: an answer to an
    // older offer, or to another live session, would break the viewer's.
    auto session = rtc->find("session");
    if (session == rtc->end() || *session != s.liveId || s.rtcOffer.empty() ||
        s.rtcDelivered != s.rtcGeneration)
        return;
    if (auto answer = rtc->find("answer"); answer != rtc->end()) {
        rtc::Refusal why;
        if (auto text = rtc::description(*answer, "answer", why)) s.rtcAnswer = std::move(*text);
    }
    if (auto ice = rtc->find("ice"); ice != rtc->end() && ice->is_array()) {
        for (const auto& entry : *ice) {
            if (s.rtcAgentIce.size() >= rtc::kMaxCandidates)
                break;  // the rest is dropped: enough to connect
            if (auto text = rtc::candidate(entry)) s.rtcAgentIce.push_back(std::move(*text));
        }
    }
}

void SupportService::addRtcToLive(const SupportSession& s, Time now, json& live) const {
    if (s.rtcOffer.empty()) return;
    live["mode"] = "webrtc";
    live["offer"] = s.rtcOffer;
    live["ice_servers"] = rtc::iceServers(options_.ice, s.engineerName, now);
    live["b_ice"] = rtc::candidateList(s.rtcViewerIce);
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
    update(session->id, [&](SupportSession& s) {
        if (s.state != SessionState::Asking || s.consentId != *id) return false;
        answered = true;
        if (allow) {
            s.state = SessionState::Live;
            s.liveId = liveId;
            // A new live session: an offer made for an earlier one is not carried over.
            s.rtcOffer.clear();
            s.rtcAnswer.clear();
            s.rtcViewerIce.clear();
            s.rtcAgentIce.clear();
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
    update(session->id, [&](SupportSession& s) {
        if (s.state == SessionState::Ended) return false;
        endSession(s, "person", now);
        return true;
    });
    return Reply::ok();
}

std::chrono::milliseconds SupportService::signInDelay(const std::string& clientAddress,
                                                      const json& body) {
    const Time now = clock_.now();
    auto name = body.is_object() ? textMember(body, "name", kPasswordMax) : std::nullopt;
    auto clean = name ? EngineerAccounts::cleanName(*name) : std::nullopt;
    int failures = store_.hits("signin-fail-address:" + clientAddress, now, options_.failWindow);
    if (clean)
        failures = std::max(failures,
                            store_.hits("signin-fail-account:" + *clean, now, options_.failWindow));
    const int over = failures - options_.signInFreeFailures;
    if (over < 0) return std::chrono::milliseconds(0);
    const auto delay = options_.signInDelayStep * (std::int64_t(1) << std::min(over, 20));
    return std::min(delay, options_.signInDelayMax);
}

Reply SupportService::signIn(const std::string& clientAddress, const json& body,
                             std::string& cookieValue) {
    if (!body.is_object()) return Reply::error(400, "The body must be a JSON object.");
    auto rawName = textMember(body, "name", kPasswordMax);
    auto password = textMember(body, "password", kPasswordMax);
    if (!rawName || !password) return Reply::error(400, "\"name\" and \"password\" must be text.");
    const auto name = EngineerAccounts::cleanName(*rawName);
    if (!name)
        return Reply::error(400, "Give your name (at most 64 bytes, no control characters).");
    std::string accountStamp;
    if (!accounts_.verify(*name, *password, &accountStamp)) {
        // Counted for the account and the address alike; both slow down the
        // next attempts (signInDelay) and neither locks anyone out.
        const Time now = clock_.now();
        store_.tryHit("signin-fail-account:" + *name, now, options_.failWindow, INT_MAX);
        store_.tryHit("signin-fail-address:" + clientAddress, now, options_.failWindow, INT_MAX);
        return Reply::error(401, "That name and password do not match an account.");
    }

    EngineerSignIn signIn;
    signIn.id = crypto::randomHex(16);
    cookieValue = signIn.id + "." + crypto::randomToken(32);
    signIn.secretHash = crypto::sha256(cookieValue);
    signIn.name = *name;
    signIn.expires = clock_.now() + options_.signInLifetime;
    signIn.accountStamp = accountStamp;
    store_.putSignIn(signIn);
    return Reply::ok({{"name", *name}});
}

std::optional<EngineerSignIn> SupportService::engineer(const std::string& cookieValue) const {
    if (cookieValue.empty() || cookieValue.size() > kBearerMax) return std::nullopt;
    const std::string id = publicPart(cookieValue);
    if (id.empty()) return std::nullopt;
    auto signIn = store_.findSignIn(id);
    if (!signIn || signIn->expires <= clock_.now()) return std::nullopt;
    if (!crypto::sameDigest(crypto::sha256(cookieValue), signIn->secretHash)) return std::nullopt;
    // The account was removed, or its password changed, since: every sign-in made before ends.
    if (signIn->accountStamp.empty() || accounts_.stamp(signIn->name) != signIn->accountStamp)
        return std::nullopt;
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
        s.polls > 0 ? json(std::chrono::duration_cast<Seconds>(now - s.lastPoll).count())
                    : json(nullptr);
    if (!s.consentId.empty())
        view["consent"] = {{"id", s.consentId}, {"delivered", s.consentDelivered == s.consentId}};
    if (s.state == SessionState::Live) view["live"] = {{"id", s.liveId}};
    return view;
}

namespace {

bool holdsIgnoringCase(const std::string& text, const std::string& part) {
    auto lower = [](unsigned char c) { return std::tolower(c); };
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

Reply SupportService::waiting(const EngineerSignIn&, const WaitingQuery& query) {
    const Time now = clock_.now();
    auto sessions = store_.unclaimed();
    std::erase_if(sessions, [&](const SupportSession& s) {
        return s.state != SessionState::Waiting || codeExpired(s, now) || s.forgetAt <= now ||
               (!query.search.empty() && !holdsIgnoringCase(s.agent.host, query.search) &&
                !holdsIgnoringCase(s.agent.user, query.search));
    });
    const std::size_t total = sessions.size();
    const std::size_t limit = std::clamp<std::size_t>(query.limit, 1, kWaitingPageMax);
    const std::size_t first = std::min(query.offset, total);
    const std::size_t last = std::min(total, first + limit);
    // Newest first; only the page asked for is sorted into place.
    std::partial_sort(sessions.begin(), sessions.begin() + static_cast<std::ptrdiff_t>(last),
                      sessions.end(), [](const auto& a, const auto& b) {
                          return a.created > b.created || (a.created == b.created && a.id < b.id);
                      });
    json list = json::array();
    for (std::size_t i = first; i < last; ++i) {
        const SupportSession& s = sessions[i];
        // No code: it is what the person reads out, and listing it would
        // let any engineer claim anyone.
        list.push_back(
            {{"host", s.agent.host},
             {"user", s.agent.user},
             {"os", s.agent.os},
             {"waitingSeconds", std::chrono::duration_cast<Seconds>(now - s.created).count()},
             {"expires", unixSeconds(s.codeExpires)}});
    }
    return Reply::ok({{"sessions", list}, {"total", total}, {"offset", first}, {"limit", limit}});
}

Reply SupportService::attach(const EngineerSignIn& engineer, const std::string& clientAddress,
                             const json& body) {
    if (!body.is_object()) return Reply::error(400, "The body must be a JSON object.");
    auto raw = textMember(body, "code", 64);
    if (!raw) return Reply::error(400, "\"code\" must be text.");
    std::string code;
    for (char c : *raw)
        if (c != ' ' && c != '-') code += c;
    if (code.size() != kCodeDigits ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Reply::error(400, "A code is nine digits.");

    const Time now = clock_.now();
    // Unknown codes are counted per sign-in, per address and in total, so
    // neither many sign-ins nor many addresses make guessing pay. The address
    // and total limits hold back only sign-ins that have guessed wrong: an
    // engineer who made no bad guess still claims a right code during an attack.
    const std::string ownKey = "code-fail:" + engineer.id;
    const std::pair<std::string, int> sharedKeys[] = {
        {"code-fail-address:" + clientAddress, options_.codeFailAddressLimit},
        {"code-fail-total", options_.codeFailTotalLimit}};
    const Reply tooMany = Reply::error(429, "Too many unknown codes. Try again later.");
    const int ownFailures = store_.hits(ownKey, now, options_.failWindow);
    if (ownFailures >= options_.codeFailLimit) return tooMany;
    const bool sharedOver =
        std::any_of(std::begin(sharedKeys), std::end(sharedKeys), [&](const auto& entry) {
            return store_.hits(entry.first, now, options_.failWindow) >= entry.second;
        });

    auto session = store_.findByCode(code);
    if (!session) {
        store_.tryHit(ownKey, now, options_.failWindow, INT_MAX);
        for (const auto& [key, limit] : sharedKeys)
            store_.tryHit(key, now, options_.failWindow, INT_MAX);
        return sharedOver ? tooMany : Reply::error(404, "No one is waiting with that code.");
    }
    if (sharedOver && ownFailures > 0) return tooMany;
    std::optional<Reply> refusal;
    bool expired = false;
    auto updated = update(session->id, [&](SupportSession& s) {
        if (s.code != code) {
            refusal = Reply::error(404, "No one is waiting with that code.");
            return false;
        }
        if (codeExpired(s, now)) {
            // Expiry is an end of its own: the code is freed and the agent hears "ended".
            expired = true;
            endSession(s, "expiry", now);
            return true;
        }
        if (s.engineerId.empty()) {
            s.engineerId = engineer.id;
            s.engineerName = engineer.name;
        } else if (s.engineerId != engineer.id) {
            refusal = Reply::error(403, "Another engineer is already using this code.");
            return false;
        }
        lookedAt(s, now);
        return true;
    });
    if (!updated) return Reply::error(404, "No one is waiting with that code.");
    if (expired) return Reply::error(410, "That code has expired. Ask the person for a new one.");
    if (refusal) return *refusal;
    return Reply::ok({{"session", engineerView(*updated, now)}});
}

Reply SupportService::changeAsEngineer(
    const EngineerSignIn& engineer, const std::string& sessionId,
    const std::function<std::optional<Reply>(SupportSession&)>& change) {
    const Time now = clock_.now();
    std::optional<Reply> refusal;
    bool theirs = false;
    auto updated = update(sessionId, [&](SupportSession& s) {
        if (s.engineerId != engineer.id) return false;
        theirs = true;
        refusal = change(s);
        if (refusal) return false;
        lookedAt(s, now);
        return true;
    });
    if (!updated || !theirs) return Reply::error(404, "No such session.");
    if (refusal) return *refusal;
    return Reply::ok({{"session", engineerView(*updated, now)}});
}

std::optional<SupportSession> SupportService::engineerSession(const EngineerSignIn& engineer,
                                                              const std::string& sessionId) {
    const Time now = clock_.now();
    bool theirs = false;
    auto updated = update(sessionId, [&](SupportSession& s) {
        if (s.engineerId != engineer.id) return false;
        theirs = true;
        lookedAt(s, now);
        return true;
    });
    if (!updated || !theirs) return std::nullopt;
    return updated;
}

bool SupportService::mediaPaused(const SupportSession& s, Time now) const {
    return s.state == SessionState::Live && now - s.engineerSeen > options_.viewerGone;
}

void SupportService::lookedAt(SupportSession& s, Time now) const {
    if (mediaPaused(s, now)) {
        // The engineer is back: the agent starts its media anew under a fresh
        // live id, and the returning console makes its own offer and switches
        // control on again if it wants it.
        s.liveId = crypto::randomHex(16);
        s.rtcOffer.clear();
        s.rtcViewerIce.clear();
        s.rtcAnswer.clear();
        s.rtcAgentIce.clear();
        s.rtcControl = false;
    }
    s.engineerSeen = now;
    s.forgetAt = std::max(s.forgetAt, now + options_.forgetAfter);
}

Reply SupportService::claimed(const EngineerSignIn& engineer) {
    const Time now = clock_.now();
    auto sessions = store_.claimedBy(engineer.id);
    std::erase_if(sessions, [](const SupportSession& s) { return s.state == SessionState::Ended; });
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        return std::tie(a.created, a.id) < std::tie(b.created, b.id);
    });
    json list = json::array();
    for (const auto& s : sessions) list.push_back(engineerView(s, now));
    return Reply::ok({{"sessions", std::move(list)}});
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
            case SessionState::Asking:
                return Reply::error(409, "The person is already being asked.");
            case SessionState::Live:
                return Reply::error(409, "The session is already live.");
            case SessionState::Ended:
                break;
        }
        return Reply::error(409, "The session has ended.");
    });
}

Reply SupportService::cancel(const EngineerSignIn& engineer, const std::string& sessionId) {
    return changeAsEngineer(engineer, sessionId, [](SupportSession& s) -> std::optional<Reply> {
        if (s.state != SessionState::Asking)
            return Reply::error(409, "There is no open request to withdraw.");
        s.state = SessionState::Withdrawn;
        return std::nullopt;
    });
}

Reply SupportService::endByEngineer(const EngineerSignIn& engineer, const std::string& sessionId) {
    const Time now = clock_.now();
    return changeAsEngineer(engineer, sessionId, [&](SupportSession& s) -> std::optional<Reply> {
        if (s.state == SessionState::Ended)
            return Reply::error(409, "The session has already ended.");
        endSession(s, "engineer", now);
        return std::nullopt;
    });
}

Reply SupportService::rtcIceServers(const EngineerSignIn& engineer, const std::string& sessionId) {
    auto session = engineerSession(engineer, sessionId);
    if (!session) return Reply::error(404, "No such session.");
    // TURN credentials let their holder relay traffic: only for a session the person allowed.
    if (session->state != SessionState::Live) return Reply::error(409, "The session is not live.");
    return Reply::ok(
        {{"ice_servers", rtc::iceServers(options_.ice, session->engineerName, clock_.now())}});
}

Reply SupportService::rtcOffer(const EngineerSignIn& engineer, const json& body) {
    auto sessionId = textMember(body, "session", 64);
    rtc::Refusal why;
    auto offer = rtc::description(body.value("offer", json()), "offer", why);
    if (why == rtc::Refusal::TooLarge) return Reply::error(413, "The offer is too large.");
    if (!offer)
        return Reply::error(400, "\"offer\" must be the JSON text of an offer description.");
    std::uint64_t generation = 0;
    auto reply = changeAsEngineer(engineer, sessionId.value_or(""),
                                  [&](SupportSession& s) -> std::optional<Reply> {
                                      if (s.state != SessionState::Live)
                                          return Reply::error(409, "The session is not live.");
                                      s.rtcOffer = *offer;
                                      generation = ++s.rtcGeneration;
                                      s.rtcViewerIce.clear();
                                      s.rtcAnswer.clear();
                                      s.rtcAgentIce.clear();
                                      return std::nullopt;
                                  });
    if (reply.status != 200) return reply;
    return Reply::ok({{"generation", generation}});
}

namespace {

// The offer generation a viewer's call names: a positive number, or 0.
std::uint64_t generationOf(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty() || text.size() > 20 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return 0;
        return std::stoull(text);
    }
    return 0;
}

constexpr char kReplaced[] = "A newer offer replaced this one.";

}  // namespace

Reply SupportService::rtcIce(const EngineerSignIn& engineer, const json& body) {
    auto sessionId = textMember(body, "session", 64);
    const std::uint64_t generation = generationOf(body.value("generation", json()));
    auto candidates = body.find("candidates");
    if (candidates == body.end() || !candidates->is_array() || candidates->empty())
        return Reply::error(400, "\"candidates\" must be a list of candidates.");
    if (candidates->size() > rtc::kMaxCandidates)
        return Reply::error(429, "Too many candidates for one offer.");
    std::vector<std::string> clean;
    for (const auto& entry : *candidates) {
        if (entry.is_object() && entry.value("candidate", json()).is_string() &&
            entry["candidate"].get_ref<const std::string&>().size() > rtc::kMaxCandidate)
            return Reply::error(413, "A candidate is too large.");
        auto text = rtc::candidate(entry);
        if (!text) return Reply::error(400, "A candidate has a wrong member.");
        clean.push_back(std::move(*text));
    }
    auto reply = changeAsEngineer(
        engineer, sessionId.value_or(""), [&](SupportSession& s) -> std::optional<Reply> {
            if (s.state != SessionState::Live) return Reply::error(409, "The session is not live.");
            if (generation == 0 || generation != s.rtcGeneration)
                return Reply::error(409, kReplaced);
            if (s.rtcViewerIce.size() + clean.size() > rtc::kMaxCandidates)
                return Reply::error(429, "Too many candidates for one offer.");
            for (auto& text : clean) s.rtcViewerIce.push_back(std::move(text));
            return std::nullopt;
        });
    if (reply.status != 200) return reply;
    return Reply::ok();
}

Reply SupportService::rtcAnswer(const EngineerSignIn& engineer, const std::string& sessionId,
                                const std::string& generation) {
    auto session = engineerSession(engineer, sessionId);
    if (!session) return Reply::error(404, "No such session.");
    if (generationOf(json(generation)) != session->rtcGeneration || session->rtcGeneration == 0)
        return Reply::error(409, kReplaced);
    return Reply::ok(
        {{"delivered", session->rtcDelivered == session->rtcGeneration},
         {"answer", session->rtcAnswer.empty() ? json(nullptr) : json(session->rtcAnswer)},
         {"ice", rtc::candidateList(session->rtcAgentIce)}});
}

void SupportService::rtcControl(const EngineerSignIn& engineer, const std::string& sessionId,
                                bool on) {
    update(sessionId, [&](SupportSession& s) {
        if (s.engineerId != engineer.id || s.rtcControl == on) return false;
        s.rtcControl = on;
        return true;
    });
}

void SupportService::sweep() {
    store_.purge(clock_.now(), std::max({options_.registerWindow, options_.failWindow}));
}

}  // namespace ov::server
