#include "LiveMedia.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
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
    static const std::set<std::string> kinds = {"move", "down", "up", "wheel", "text", "key"};
    static const std::set<std::string> buttons = {"left", "right", "middle"};
    static const std::set<std::string> modNames = {"ctrl", "alt", "shift", "win"};
    if (!event.is_object()) return std::nullopt;
    const std::string kind = textOf(event, "kind");
    if (!kinds.count(kind)) return std::nullopt;
    json out = {{"kind", kind}};
    if (kind == "move" || kind == "down" || kind == "up") {
        for (const char* axis : {"x", "y"}) {
            auto v = event.find(axis);
            if (v == event.end() || !v->is_number() || !std::isfinite(v->get<double>())) return std::nullopt;
            out[axis] = std::clamp(v->get<double>(), 0.0, 1.0);
        }
        if (kind != "move" && event.contains("button")) {
            if (!buttons.count(textOf(event, "button"))) return std::nullopt;
            out["button"] = event["button"];
        }
    } else if (kind == "wheel") {
        if (!isInt(event.value("code", json(0)), -100000, 100000)) return std::nullopt;
        out["code"] = event.value("code", json(0));
    } else if (kind == "text") {
        auto text = event.find("text");
        if (text == event.end() || !text->is_string() || text->get_ref<const std::string&>().size() > 256) return std::nullopt;
        out["text"] = *text;
    } else {  // key
        if (!isInt(event.value("code", json(nullptr)), 1, 255)) return std::nullopt;
        out["code"] = event["code"];
        json mods = json::array();
        if (auto m = event.find("mods"); m != event.end()) {
            if (!m->is_array() || m->size() > 4) return std::nullopt;
            for (const auto& name : *m) {
                if (!name.is_string() || !modNames.count(name.get<std::string>())) return std::nullopt;
                mods.push_back(name);
            }
        }
        out["mods"] = std::move(mods);
    }
    return out;
}

std::string isoTime(Time at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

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
    why = "The bundle's header needs \"w\", \"h\", \"t\", \"full\", \"whole\" and \"tiles\" of the right types.";
    for (auto [key, target] : {std::pair{"w", &out.w}, std::pair{"h", &out.h}, std::pair{"t", &out.t}}) {
        auto v = header.find(key);
        if (v == header.end() || !isInt(*v, 1, 16384)) return std::nullopt;
        *target = v->get<int>();
    }
    for (auto [key, target] : {std::pair{"full", &out.full}, std::pair{"whole", &out.whole}}) {
        auto v = header.find(key);
        if (v == header.end() || !v->is_boolean()) return std::nullopt;
        *target = v->get<bool>();
    }
    auto tiles = header.find("tiles");
    const long long cols = (out.w + out.t - 1) / out.t, rows = (out.h + out.t - 1) / out.t;
    if (tiles == header.end() || !tiles->is_array() || tiles->empty() || static_cast<long long>(tiles->size()) > cols * rows)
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
                     std::function<void(const std::string&)> audit)
    : service_(service), clock_(clock), engine_(engine), limits_(limits), audit_(std::move(audit)) {}

LiveMedia::~LiveMedia() = default;

void LiveMedia::logAction(const EngineerSignIn& engineer, const std::string& sessionId, const std::string& action) {
    if (!audit_) return;
    audit_("audit " + isoTime(clock_.now()) + " engineer=\"" + escapedForLog(engineer.name) + "\" session=" +
           escapedForLog(sessionId) + " action=" + action);
}

void LiveMedia::forgetIdle(Time now) {
    std::erase_if(streams_, [&](const auto& item) { return item.second.waiters.empty() && now - item.second.lastUse > limits_.forgetIdle; });
}

std::optional<LiveMedia::Bundle> LiveMedia::nextFor(const Stream& stream, std::uint64_t after) {
    if (stream.kept.empty()) return std::nullopt;
    const std::uint64_t first = stream.kept.front().seq, last = stream.kept.back().seq;
    if (after < first || after > last) return stream.kept.front();  // joining, or its picture is gone: whole frame first
    if (after == last) return std::nullopt;
    return stream.kept[after - first + 1];
}

Reply LiveMedia::agentFrame(const HttpRequest& request, const std::string& bearer) {
    auto session = service_.agentSession(bearer);
    if (!session) return Reply::error(401, "Unknown or missing session secret.");
    if (session->liveId.empty() || request.param("s") != session->liveId)
        return Reply::error(404, "That is not this session's live id.");
    if (session->state != SessionState::Live) {
        std::vector<HttpResponder> waiting;
        {
            std::lock_guard guard(lock_);
            if (auto stream = streams_.find(session->id); stream != streams_.end()) {
                for (auto& [id, waiter] : stream->second.waiters) {
                    waiting.push_back(std::move(waiter.respond));
                    if (--waitersByEngineer_[waiter.engineerId] <= 0) waitersByEngineer_.erase(waiter.engineerId);
                }
                streams_.erase(stream);
            }
        }
        for (auto& respond : waiting) respond(jsonResponse(Reply::error(409, "The session is not live.")));
        return Reply::ok({{"stop", true}});
    }
    if (request.body.size() > limits_.maxBundleBytes) return Reply::error(413, "The bundle is too large.");
    std::string why;
    auto header = checkBundle(request.body, why);
    if (!header) return Reply::error(400, why);

    const Time now = clock_.now();
    std::vector<std::pair<HttpResponder, Bundle>> answers;
    json reply = json::object();
    {
        std::lock_guard guard(lock_);
        forgetIdle(now);
        Stream& stream = streams_[session->id];
        stream.lastUse = now;
        auto bytes = std::make_shared<const std::string>(request.body);
        if (header->whole) {
            stream.kept.clear();
            stream.keptBytes = 0;
            stream.w = header->w;
            stream.h = header->h;
        }
        // Tiles only draw on top of the picture they were cut from: without
        // it (or past the cap) they are dropped and a whole frame asked for.
        const bool fits = stream.keptBytes + bytes->size() <= limits_.maxKeptBytes && stream.kept.size() < limits_.maxKeptBundles;
        if (!stream.kept.empty() && !header->whole && (!fits || header->w != stream.w || header->h != stream.h)) {
            stream.kept.clear();
            stream.keptBytes = 0;
        }
        if (header->whole || !stream.kept.empty()) {
            stream.kept.push_back({nextSeq_++, bytes});
            stream.keptBytes += bytes->size();
        } else {
            stream.wantFull = true;
        }
        for (auto it = stream.waiters.begin(); it != stream.waiters.end();) {
            if (auto next = nextFor(stream, it->second.after)) {
                answers.emplace_back(std::move(it->second.respond), *next);
                if (--waitersByEngineer_[it->second.engineerId] <= 0) waitersByEngineer_.erase(it->second.engineerId);
                it = stream.waiters.erase(it);
            } else {
                ++it;
            }
        }
        if (stream.wantFull) reply["full"] = true;
        stream.wantFull = false;
        if (stream.wantWidth > 0) reply["want_width"] = stream.wantWidth;
        if (now < stream.perfWantedUntil) reply["want_perf"] = true;
        if (stream.control) {
            reply["control"] = true;
            reply["input"] = std::move(stream.input);
            reply["kill_pid"] = std::move(stream.kills);
            stream.input.clear();
            stream.kills.clear();
        }
    }
    for (auto& [respond, bundle] : answers) {
        HttpResponse response;
        response.headers.emplace_back("Content-Type", "application/octet-stream");
        response.headers.emplace_back("X-Orvela-Seq", std::to_string(bundle.seq));
        response.body = *bundle.bytes;
        respond(std::move(response));
    }
    return Reply::ok(std::move(reply));
}

Reply LiveMedia::agentPerf(const HttpRequest& request, const std::string& bearer, const json& report) {
    auto session = service_.agentSession(bearer);
    if (!session) return Reply::error(401, "Unknown or missing session secret.");
    if (session->liveId.empty() || request.param("s") != session->liveId)
        return Reply::error(404, "That is not this session's live id.");
    if (session->state != SessionState::Live) return Reply::error(409, "The session is not live.");
    const Time now = clock_.now();
    std::lock_guard guard(lock_);
    Stream& stream = streams_[session->id];
    stream.lastUse = now;
    stream.perfLatest = {{"at", std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()},
                         {"report", report}};
    stream.perfHistory.push_back(stream.perfLatest);
    while (stream.perfHistory.size() > limits_.perfHistory) stream.perfHistory.pop_front();
    return Reply::ok();
}

std::optional<Reply> LiveMedia::liveForEngineer(const EngineerSignIn& engineer, const std::string& sessionId, bool& live) {
    auto session = service_.engineerSession(engineer, sessionId);
    if (!session) return Reply::error(404, "No such session.");
    live = session->state == SessionState::Live;
    return std::nullopt;
}

void LiveMedia::viewerFrame(const EngineerSignIn& engineer, const HttpRequest& request, HttpResponder respond) {
    const std::string sessionId = request.param("s");
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return respond(jsonResponse(*refusal));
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
    if (width != 0 && (width < 64 || width > 16384))
        return respond(jsonResponse(Reply::error(400, "\"width\" must be 64 to 16384.")));

    std::optional<Bundle> ready;
    std::uint64_t waiterId = 0;
    {
        std::lock_guard guard(lock_);
        Stream& stream = streams_[sessionId];
        stream.lastUse = clock_.now();
        if (width > 0) stream.wantWidth = width;
        if (after == 0 || request.param("full") == "1") stream.wantFull = true;
        ready = nextFor(stream, after);
        if (!ready) {
            int& held = waitersByEngineer_[engineer.id];
            if (held >= limits_.maxWaitersPerEngineer)
                return respond(jsonResponse(Reply::error(429, "Too many screen views are open. Close one and try again.")));
            ++held;
            waiterId = nextWaiter_++;
            stream.waiters[waiterId] = {after, engineer.id, respond};
        }
    }
    if (after == 0) logAction(engineer, sessionId, "view");
    if (ready) {
        HttpResponse response;
        response.headers.emplace_back("Content-Type", "application/octet-stream");
        response.headers.emplace_back("X-Orvela-Seq", std::to_string(ready->seq));
        response.body = *ready->bytes;
        return respond(std::move(response));
    }
    engine_.after(limits_.longPoll, [this, sessionId, waiterId] {
        HttpResponder respond;
        {
            std::lock_guard guard(lock_);
            auto stream = streams_.find(sessionId);
            if (stream == streams_.end()) return;
            auto waiter = stream->second.waiters.find(waiterId);
            if (waiter == stream->second.waiters.end()) return;
            respond = std::move(waiter->second.respond);
            if (--waitersByEngineer_[waiter->second.engineerId] <= 0) waitersByEngineer_.erase(waiter->second.engineerId);
            stream->second.waiters.erase(waiter);
        }
        HttpResponse none;
        none.status = 204;
        respond(std::move(none));
    });
}

Reply LiveMedia::control(const EngineerSignIn& engineer, const json& body) {
    const std::string sessionId = textOf(body, "session");
    auto on = body.find("on");
    if (on == body.end() || !on->is_boolean()) return Reply::error(400, "\"on\" must be true or false.");
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    if (!live && on->get<bool>()) return Reply::error(409, "The person has not allowed this session.");
    {
        std::lock_guard guard(lock_);
        Stream& stream = streams_[sessionId];
        stream.lastUse = clock_.now();
        stream.control = on->get<bool>();
        if (!stream.control) {
            stream.input.clear();  // nothing queued is applied once control is off
            stream.kills.clear();
        }
    }
    logAction(engineer, sessionId, on->get<bool>() ? "control-on" : "control-off");
    return Reply::ok({{"control", on->get<bool>()}});
}

Reply LiveMedia::input(const EngineerSignIn& engineer, const json& body) {
    const std::string sessionId = textOf(body, "session");
    auto events = body.find("events");
    if (events == body.end() || !events->is_array() || events->empty() || events->size() > limits_.maxEventsPerPost)
        return Reply::error(400, "\"events\" must be a list of 1 to " + std::to_string(limits_.maxEventsPerPost) + " events.");
    std::vector<json> clean;
    for (const auto& event : *events) {
        auto checked = cleanEvent(event);
        if (!checked) return Reply::error(400, "An input event has a wrong kind or value.");
        clean.push_back(std::move(*checked));
    }
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    if (!live) return Reply::error(409, "The person has not allowed this session.");
    {
        std::lock_guard guard(lock_);
        Stream& stream = streams_[sessionId];
        if (!stream.control) return Reply::error(409, "Turn control on first.");
        if (stream.input.size() + clean.size() > limits_.maxQueuedInput)
            return Reply::error(429, "Too much input is waiting for the computer. Slow down.");
        for (auto& event : clean) stream.input.push_back(std::move(event));
        stream.lastUse = clock_.now();
    }
    logAction(engineer, sessionId, "input events=" + std::to_string(clean.size()));
    return Reply::ok();
}

Reply LiveMedia::kill(const EngineerSignIn& engineer, const json& body) {
    const std::string sessionId = textOf(body, "session");
    auto pid = body.find("pid");
    if (pid == body.end() || !isInt(*pid, 1, INT_MAX)) return Reply::error(400, "\"pid\" must be a process id.");
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    if (!live) return Reply::error(409, "The person has not allowed this session.");
    {
        std::lock_guard guard(lock_);
        Stream& stream = streams_[sessionId];
        if (!stream.control) return Reply::error(409, "Turn control on first.");
        if (stream.kills.size() >= limits_.maxQueuedKills)
            return Reply::error(429, "Too many processes are waiting to be ended.");
        stream.kills.push_back(pid->get<int>());
        stream.lastUse = clock_.now();
    }
    logAction(engineer, sessionId, "kill pid=" + std::to_string(pid->get<int>()));
    return Reply::ok();
}

Reply LiveMedia::perf(const EngineerSignIn& engineer, const std::string& sessionId) {
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    if (!live) return Reply::error(409, "The session is not live.");
    std::lock_guard guard(lock_);
    Stream& stream = streams_[sessionId];
    const Time now = clock_.now();
    stream.lastUse = now;
    stream.perfWantedUntil = now + limits_.perfOpenFor;
    json history = json::array();
    for (const auto& entry : stream.perfHistory) history.push_back(entry);
    return Reply::ok({{"latest", stream.perfLatest.is_null() ? json(nullptr) : stream.perfLatest}, {"history", history}});
}

Reply LiveMedia::status(const EngineerSignIn& engineer, const std::string& sessionId) {
    bool live = false;
    if (auto refusal = liveForEngineer(engineer, sessionId, live)) return *refusal;
    std::lock_guard guard(lock_);
    auto stream = streams_.find(sessionId);
    const bool control = stream != streams_.end() && stream->second.control && live;
    const bool picture = stream != streams_.end() && !stream->second.kept.empty();
    return Reply::ok({{"live", live}, {"control", control}, {"picture", picture}});
}

}  // namespace ov::server
