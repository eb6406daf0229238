#include "LiveMedia.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>

#include "SupportServer.h"

namespace ov::server {
namespace {

using nlohmann::json;

HttpResponse jsonResponse(const Reply& reply) {
    HttpResponse response;
    response.status = reply.status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = reply.body.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

bool isInt(const json& value, long long low, long long high) {
    if (!value.is_number_integer()) return false;
    const long long n = value.get<long long>();
    return n >= low && n <= high;
}

std::string textOf(const json& body, const char* key) {
    auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An input event as the viewer may send it, rebuilt from the known keys
// only; none when any key has the wrong type or size.
std::optional<json> cleanEvent(const json& event) {
    static const std::set<std::string> kKinds = {"move", "down", "up", "wheel", "text", "key"};
    static const std::set<std::string> kButtons = {"left", "right", "middle"};
    static const std::set<std::string> kModNames = {"ctrl", "alt", "shift", "win"};
    if (!event.is_object()) return std::nullopt;
    const std::string kind = textOf(event, "kind");
    if (!kKinds.count(kind)) return std::nullopt;
    json out = {{"kind", kind}};
    if (kind == "move" || kind == "down" || kind == "up") {
        for (const char* axis : {"x", "y"}) {
            auto v = event.find(axis);
            if (v == event.end() || !v->is_number() || !std::isfinite(v->get<double>()))
                return std::nullopt;
            out[axis] = std::clamp(v->get<double>(), 0.0, 1.0);
        }
        if (kind != "move" && event.contains("button")) {
            if (!kButtons.count(textOf(event, "button"))) return std::nullopt;
            out["button"] = event["button"];
        }
    } else if (kind == "wheel") {
        if (!isInt(event.value("code", json(0)), -100000, 100000)) return std::nullopt;
        out["code"] = event.value("code", json(0));
    } else if (kind == "text") {
        auto text = event.find("text");
        if (text == event.end() || !text->is_string() ||
            text->get_ref<const std::string&>().size() > 256)
            return std::nullopt;
        out["text"] = *text;
    } else {  // key
        if (!isInt(event.value("code", json(nullptr)), 1, 255)) return std::nullopt;
        out["code"] = event["code"];
        json mods = json::array();
        if (auto m = event.find("mods"); m != event.end()) {
            if (!m->is_array() || m->size() > 4) return std::nullopt;
            for (const auto& name : *m) {
                if (!name.is_string() || !kModNames.count(name.get<std::string>()))
                    return std::nullopt;
                mods.push_back(name);
            }
        }
        out["mods"] = std::move(mods);
    }
    return out;
}

// Bounds of what the console reports: a few seconds of input at most, and
// the clipboard text the agent accepts.
constexpr long long kReportedInputMax = 100'000;
constexpr long long kClipboardMax = 1 << 20;
constexpr std::size_t kProcessNameMax = 64;

std::uint32_t littleEndian32(std::string_view bytes) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
    return n;
}

}  // namespace

std::optional<BundleHeader> checkBundle(std::string_view body, std::string& why) {
    why = "The bundle's layout is wrong.";
    if (body.size() < 4) return std::nullopt;
    const std::size_t headerLength = littleEndian32(body);
    if (headerLength == 0 || headerLength > body.size() - 4 || headerLength > 256 * 1024) {
        why = "The bundle's header length does not fit the body.";
        return std::nullopt;
    }
    const json header = json::parse(body.substr(4, headerLength), nullptr, false);
    if (header.is_discarded() || !header.is_object()) {
        why = "The bundle's header is not a JSON object.";
        return std::nullopt;
    }
    BundleHeader out;
    why =
        "The bundle's header needs \"w\", \"h\", \"t\", \"full\", \"whole\" and \"tiles\" of the "
        "right types.";
    for (auto [key, target] :
         {std::pair{"w", &out.w}, std::pair{"h", &out.h}, std::pair{"t", &out.t}}) {
        auto v = header.find(key);
        if (v == header.end() || !isInt(*v, 1, kMaxScreenSide)) return std::nullopt;
        *target = v->get<int>();
    }
    for (auto [key, target] : {std::pair{"full", &out.full}, std::pair{"whole", &out.whole}}) {
        auto v = header.find(key);
        if (v == header.end() || !v->is_boolean()) return std::nullopt;
        *target = v->get<bool>();
    }
    auto tiles = header.find("tiles");
    const long long cols = (out.w + out.t - 1) / out.t, rows = (out.h + out.t - 1) / out.t;
    if (tiles == header.end() || !tiles->is_array() || tiles->empty() ||
        static_cast<long long>(tiles->size()) > cols * rows)
        return std::nullopt;
    std::size_t sum = 0;
    for (const auto& entry : *tiles) {
        if (!entry.is_array() || entry.size() != 2 || !isInt(entry[0], 0, cols * rows - 1) ||
            !isInt(entry[1], 1, static_cast<long long>(body.size())))
            return std::nullopt;
        out.tiles.emplace_back(entry[0].get<int>(), entry[1].get<std::size_t>());
        sum += out.tiles.back().second;
    }
    if (out.whole && (out.tiles.size() != 1 || out.tiles[0].first != 0)) {
        why = "A whole-frame bundle holds one image at index 0.";
        return std::nullopt;
    }
    if (sum != body.size() - 4 - headerLength) {
        why = "The bundle's entry lengths do not add up to its images.";
        return std::nullopt;
    }
    why.clear();
    return out;
}

LiveMedia::LiveMedia(SupportService& service, const Clock& clock, HttpEngine& engine, Limits limits,
                     AuditLog::Writer audit, std::unique_ptr<MediaRelay> relay)
    : service_(service),
      clock_(clock),
      engine_(engine),
      limits_(limits),
      relay_(relay ? std::move(relay) : std::make_unique<MemoryMediaRelay>(limits)),
      audit_(std::make_unique<AuditLog>(
          clock, std::move(audit), *relay_,
          [this](std::chrono::milliseconds delay, std::function<void()> task) {
              engine_.after(delay, std::move(task));
          })) {
    relay_->setWake([this](const std::string& sessionId, bool ended) { wake(sessionId, ended); });
}

LiveMedia::~LiveMedia() {
    audit_.reset();
    relay_.reset();
}

namespace {

Reply unreachable() {
    return Reply::error(503, "The service is unavailable. Try again in a moment.");
}

}  // namespace

void LiveMedia::sendBundle(HttpResponder& respond, const MediaBundle& bundle) {
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    response.headers.emplace_back("X-Orvela-Seq", std::to_string(bundle.seq));
    response.body = *bundle.bytes;
    respond(std::move(response));
}

std::optional<LiveMedia::Waiter> LiveMedia::takeWaiter(const std::string& sessionId,
                                                       std::uint64_t waiterId) {
    std::lock_guard guard(lock_);
    auto session = waiters_.find(sessionId);
    if (session == waiters_.end()) return std::nullopt;
    auto found = session->second.find(waiterId);
    if (found == session->second.end()) return std::nullopt;
    Waiter waiter = std::move(found->second);
    session->second.erase(found);
    if (session->second.empty()) waiters_.erase(session);
    if (--waitersByEngineer_[waiter.engineerId] <= 0) waitersByEngineer_.erase(waiter.engineerId);
    return waiter;
}

void LiveMedia::wake(const std::string& sessionId, bool ended) {
    // Who waits for what, by value: answering and asking the relay happen unlocked.
    std::vector<std::pair<std::string, std::map<std::uint64_t, std::uint64_t>>>
        held;  // session, waiter id -> after
    {
        std::lock_guard guard(lock_);
        for (const auto& [session, waiters] : waiters_) {
            if (!sessionId.empty() && session != sessionId) continue;
            auto& entry = held.emplace_back(session, std::map<std::uint64_t, std::uint64_t>{});
            for (const auto& [id, waiter] : waiters) entry.second[id] = waiter.after;
        }
    }
    const Time now = clock_.now();
    for (const auto& [session, waiters] : held) {
        std::map<std::uint64_t, ViewerLook> byAfter;  // one look per distinct position
        for (const auto& [id, after] : waiters) {
            if (ended) {
                if (auto waiter = takeWaiter(session, id))
                    waiter->respond(jsonResponse(Reply::error(409, "The session is not live.")));
                continue;
            }
            auto look = byAfter.find(after);
            if (look == byAfter.end())
                look = byAfter.emplace(after, relay_->look(session, after, 0, false, now)).first;
            if (!look->second.bundle) continue;
            if (auto waiter = takeWaiter(session, id))
                sendBundle(waiter->respond, *look->second.bundle);
        }
    }
}

Reply LiveMedia::agentFrame(const HttpRequest& request, const std::string& bearer) {
    auto session = service_.agentSession(bearer);
    if (!session) return Reply::error(401, "Unknown or missing session secret.");
    if (session->liveId.empty() || request.param("s") != session->liveId)
        return Reply::error(404, "That is not this session's live id.");
    if (session->state != SessionState::Live) {
        // Wakes the viewers here and, through the relay, on every other node.
        if (!relay_->endMedia(session->id)) wake(session->id, true);
        return Reply::ok({{"stop", true}});
    }
    // Nobody watches: the agent stops its screen loop until a poll gives it the live id again.
    if (service_.mediaPaused(*session, clock_.now())) return Reply::ok({{"stop", true}});
    if (request.body.size() > limits_.maxBundleBytes)
        return Reply::error(413, "The bundle is too large.");
    std::string why;
    auto header = checkBundle(request.body, why);
    if (!header) return Reply::error(400, why);

    auto asks = relay_->agentFrame(session->id, {request.body, header->w, header->h, header->whole},
                                   clock_.now());
    if (!asks) return unreachable();
    json reply = json::object();
    if (asks->full) reply["full"] = true;
    if (asks->wantWidth > 0) reply["want_width"] = asks->wantWidth;
    if (asks->wantPerf) reply["want_perf"] = true;
    if (asks->control) {
        reply["control"] = true;
        reply["input"] = std::move(asks->input);
        reply["kill_pid"] = std::move(asks->kills);
    }
    return Reply::ok(std::move(reply));
}

Reply LiveMedia::agentPerf(const HttpRequest& request, const std::string& bearer,
                           const json& report) {
    auto session = service_.agentSession(bearer);
    if (!session) return Reply::error(401, "Unknown or missing session secret.");
    if (session->liveId.empty() || request.param("s") != session->liveId)
        return Reply::error(404, "That is not this session's live id.");
    if (session->state != SessionState::Live) return Reply::error(409, "The session is not live.");
    if (report.dump().size() > kMaxPerfReportBytes)
        return Reply::error(413, "The report is too large.");
    const Time now = clock_.now();
    const json entry = {
        {"at",
         std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()},
        {"report", report}};
    if (!relay_->agentPerf(session->id, entry, now)) return unreachable();
    return Reply::ok();
}

std::optional<Reply> LiveMedia::liveForEngineer(const EngineerSignIn& engineer,
                                                const std::string& sessionId, bool& live) {
    auto session = service_.engineerSession(engineer, sessionId);
    if (!session) return Reply::error(404, "No such session.");
    live = session->state == SessionState::Live;
    return std::nullopt;
}

void LiveMedia::viewerFrame(const EngineerSignIn& engineer, const HttpRequest& request,
                            HttpResponder respond) {
    const std::string sessionId = request.param("s");
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live))
        return respond(jsonResponse(*refusal));
    if (!live) return respond(jsonResponse(Reply::error(409, "The session is not live.")));
    const std::string afterText = request.param("after");
    const std::string widthText = request.param("width");
    std::uint64_t after = 0;
    int width = 0;
    try {
        if (!afterText.empty()) after = std::stoull(afterText);
        if (!widthText.empty()) width = std::stoi(widthText);
    } catch (const std::exception&) {
        return respond(jsonResponse(Reply::error(400, "\"after\" and \"width\" must be numbers.")));
    }
    if (width != 0 && (width < 64 || width > kMaxScreenSide))
        return respond(jsonResponse(
            Reply::error(400, "\"width\" must be 64 to " + std::to_string(kMaxScreenSide) + ".")));

    // Held before the relay is asked, so a bundle that lands in between
    // wakes it rather than slipping past.
    std::uint64_t waiterId = 0;
    {
        std::lock_guard guard(lock_);
        int& held = waitersByEngineer_[engineer.id];
        if (held >= limits_.maxWaitersPerEngineer)
            return respond(jsonResponse(
                Reply::error(429, "Too many screen views are open. Close one and try again.")));
        ++held;
        waiterId = nextWaiter_++;
        waiters_[sessionId][waiterId] = {after, engineer.id, respond};
    }
    if (after == 0) audit_->record(engineer, sessionId, "view-start");
    const ViewerLook look = relay_->look(sessionId, after, width,
                                         after == 0 || request.param("full") == "1", clock_.now());
    if (!look.reachable || look.bundle) {
        auto waiter = takeWaiter(sessionId, waiterId);
        if (!waiter) return;  // a wake answered it already
        if (!look.reachable) return waiter->respond(jsonResponse(unreachable()));
        return sendBundle(waiter->respond, *look.bundle);
    }
    const auto answerNothing = [this, sessionId, waiterId] {
        auto waiter = takeWaiter(sessionId, waiterId);
        if (!waiter) return;
        HttpResponse none;
        none.status = 204;
        waiter->respond(std::move(none));
    };
    bool releasing = false;
    {
        std::lock_guard guard(lock_);
        releasing = releasing_;
    }
    if (releasing) return answerNothing();
    engine_.after(limits_.longPoll, answerNothing);
}

void LiveMedia::releaseViewers() {
    std::map<std::string, std::map<std::uint64_t, Waiter>> held;
    {
        std::lock_guard guard(lock_);
        releasing_ = true;
        held.swap(waiters_);
        waitersByEngineer_.clear();
    }
    for (auto& [session, waiters] : held)
        for (auto& [id, waiter] : waiters) {
            HttpResponse none;
            none.status = 204;
            waiter.respond(std::move(none));
        }
}

std::size_t LiveMedia::heldViewers() {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& [session, waiters] : waiters_) count += waiters.size();
    return count;
}

Reply LiveMedia::control(const EngineerSignIn& engineer, const json& body) {
    const std::string sessionId = textOf(body, "session");
    auto on = body.find("on");
    if (on == body.end() || !on->is_boolean())
        return Reply::error(400, "\"on\" must be true or false.");
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    if (!live && on->get<bool>())
        return Reply::error(409, "The person has not allowed this session.");
    if (!relay_->setControl(sessionId, on->get<bool>(), clock_.now())) return unreachable();
    if (!on->get<bool>()) audit_->flushInput(engineer, sessionId);
    audit_->record(engineer, sessionId, on->get<bool>() ? "control-on" : "control-off");
    return Reply::ok({{"control", on->get<bool>()}});
}

namespace {

std::optional<Reply> queueRefusal(QueueOutcome outcome, const char* full) {
    switch (outcome) {
        case QueueOutcome::Queued:
            return std::nullopt;
        case QueueOutcome::NoControl:
            return Reply::error(409, "Turn control on first.");
        case QueueOutcome::Full:
            return Reply::error(429, full);
        case QueueOutcome::Unreachable:
            break;
    }
    return unreachable();
}

}  // namespace

Reply LiveMedia::input(const EngineerSignIn& engineer, const json& body) {
    const std::string sessionId = textOf(body, "session");
    auto events = body.find("events");
    if (events == body.end() || !events->is_array() || events->empty() ||
        events->size() > limits_.maxEventsPerPost)
        return Reply::error(400, "\"events\" must be a list of 1 to " +
                                     std::to_string(limits_.maxEventsPerPost) + " events.");
    std::vector<json> clean;
    for (const auto& event : *events) {
        auto checked = cleanEvent(event);
        if (!checked) return Reply::error(400, "An input event has a wrong kind or value.");
        clean.push_back(std::move(*checked));
    }
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    if (!live) return Reply::error(409, "The person has not allowed this session.");
    if (auto refusal = queueRefusal(relay_->queueInput(sessionId, clean, clock_.now()),
                                    "Too much input is waiting for the computer. Slow down."))
        return *refusal;
    audit_->countInput(engineer, sessionId, static_cast<long long>(clean.size()));
    return Reply::ok();
}

Reply LiveMedia::kill(const EngineerSignIn& engineer, const json& body) {
    const std::string sessionId = textOf(body, "session");
    auto pid = body.find("pid");
    if (pid == body.end() || !isInt(*pid, 1, INT_MAX))
        return Reply::error(400, "\"pid\" must be a process id.");
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    if (!live) return Reply::error(409, "The person has not allowed this session.");
    if (auto refusal = queueRefusal(relay_->queueKill(sessionId, pid->get<int>(), clock_.now()),
                                    "Too many processes are waiting to be ended."))
        return *refusal;
    // The name as the engineer's console showed it from the agent's report.
    std::string name = textOf(body, "name").substr(0, kProcessNameMax);
    audit_->record(
        engineer, sessionId,
        "kill pid=" + std::to_string(pid->get<int>()) + " name=\"" + escapedForLog(name) + "\"");
    return Reply::ok();
}

Reply LiveMedia::perf(const EngineerSignIn& engineer, const std::string& sessionId) {
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    if (!live) return Reply::error(409, "The session is not live.");
    const Time now = clock_.now();
    PerfView view = relay_->perf(sessionId, now + limits_.perfOpenFor, now);
    if (!view.reachable) return unreachable();
    return Reply::ok({{"latest", std::move(view.latest)}, {"history", std::move(view.history)}});
}

Reply LiveMedia::status(const EngineerSignIn& engineer, const std::string& sessionId) {
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    const MediaState state = relay_->state(sessionId);
    if (!state.reachable) return unreachable();
    return Reply::ok(
        {{"live", live}, {"control", state.control && live}, {"picture", state.picture}});
}

Reply LiveMedia::report(const EngineerSignIn& engineer, const json& body) {
    const std::string sessionId = textOf(body, "session");
    const std::string action = textOf(body, "action");
    auto number = [&](const char* key, long long high) -> std::optional<long long> {
        auto value = body.find(key);
        if (value == body.end() || !isInt(*value, 0, high)) return std::nullopt;
        return value->get<long long>();
    };
    std::optional<long long> count, length;
    if (action == "input") {
        count = number("count", kReportedInputMax);
        if (!count) return Reply::error(400, "\"count\" must be a number of input events.");
    } else if (action == "clipboard-get" || action == "clipboard-send") {
        length = number("length", kClipboardMax);
        if (!length) return Reply::error(400, "\"length\" must be the text's length.");
    } else if (action != "view-end") {
        return Reply::error(400,
                            "\"action\" must be input, clipboard-get, clipboard-send or view-end.");
    }
    if (!service_.engineerSession(engineer, sessionId))
        return Reply::error(404, "No such session.");
    if (count) {
        audit_->countInput(engineer, sessionId, *count);
    } else if (length) {
        audit_->record(engineer, sessionId, action + " length=" + std::to_string(*length));
    } else {
        audit_->flushInput(engineer, sessionId);
        audit_->record(engineer, sessionId, action);
    }
    return Reply::ok();
}

Reply LiveMedia::auditOf(const EngineerSignIn& engineer) {
    auto entries = audit_->entries(engineer);
    if (!entries) return unreachable();
    return Reply::ok({{"entries", std::move(*entries)}});
}

}  // namespace ov::server
