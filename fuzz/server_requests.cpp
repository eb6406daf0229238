// The reference server's request bodies, in a scripted session. Each part of
// the input is one request: its first line names it, the rest is its body
// ("register", "poll", "decide", "end" from the agent; "attach", "ask",
// "cancel", "end-engineer", "view", "waiting", "input", "control", "kill",
// "perf", "status" from an engineer; "frame" and "report" for the live
// media; "tick" moves the clock a minute; "sweep" runs the sweeper). In a
// body, "$code", "$session", "$consent" and "$live" stand for what the server
// answered so far, so a stored script can reach a live session.
#include <boost/algorithm/string/replace.hpp>

#include "FuzzSupport.h"
#include "LiveMedia.h"
#include "MemoryStore.h"
#include "SupportServer.h"
#include "SupportService.h"
#include "platform/JsonNesting.h"

namespace {

using nlohmann::json;
using namespace ov::server;

// Bodies are read as the server reads them: within the nesting bound, one object, else refused.
std::optional<json> bodyObject(const std::string& text) {
    if (text.size() > SupportServer::kMaxJsonBody) return std::nullopt;
    if (text.empty()) return json::object();
    if (!ov::jsonNestingWithin(text)) return std::nullopt;
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::string textAt(const json& value, std::initializer_list<const char*> path) {
    const json* at = &value;
    for (const char* key : path) {
        if (!at->is_object() || !at->contains(key)) return "";
        at = &(*at)[key];
    }
    return at->is_string() ? at->get<std::string>() : "";
}

void checkReply(const Reply& reply) {
    ov::fuzz::require(reply.status >= 200 && reply.status <= 599, "a reply status out of range");
    ov::fuzz::require(reply.body.is_object(), "a reply body that is no object");
    // Every reply is sent; text that is not UTF-8 is replaced, never thrown over.
    (void)reply.body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static HttpEngine engine(HttpLimits{}, HttpEngine::Hooks{});
    static EngineerAccounts accounts("");
    MemoryStore store;
    ManualClock clock;
    SupportService service(store, clock, accounts, SupportService::Options{});
    LiveMedia media(service, clock, engine, LiveMedia::Limits{},
                    [](const std::string&, const std::vector<LogField>&) {});
    const EngineerSignIn engineer{"eng-fuzz", {}, "Sam", clock.now() + std::chrono::hours(12), ""};

    std::string secret, code, session, consent, live;
    for (const std::string& part : ov::fuzz::parts(ov::fuzz::text(data, size), 32)) {
        const std::size_t newline = part.find('\n');
        const std::string name = part.substr(0, newline);
        std::string text = newline == std::string::npos ? "" : part.substr(newline + 1);
        if (name == "frame") {
            HttpRequest request;
            request.method = "POST";
            request.path = "/ktrmm/ov/frame";
            request.query = "s=" + live;
            request.body = std::move(text);
            checkReply(media.agentFrame(request, secret));
            continue;
        }
        boost::replace_all(text, "$code", code);
        boost::replace_all(text, "$session", session);
        boost::replace_all(text, "$consent", consent);
        boost::replace_all(text, "$live", live);
        const std::optional<json> body = bodyObject(text);
        if (!body) continue;  // the server answers 400 before any handler runs

        std::optional<Reply> reply;
        if (name == "register") {
            reply = service.registerAgent("127.0.0.1", *body);
            if (reply->status == 200) {
                secret = textAt(reply->body, {"secret"});
                code = textAt(reply->body, {"code"});
            }
        } else if (name == "poll") {
            reply = service.poll(secret, *body);
            if (const std::string id = textAt(reply->body, {"consent", "id"}); !id.empty())
                consent = id;
            if (const std::string id = textAt(reply->body, {"live", "id"}); !id.empty()) live = id;
        } else if (name == "decide") {
            reply = service.decide(secret, *body);
        } else if (name == "end") {
            reply = service.end(secret);
        } else if (name == "attach") {
            reply = service.attach(engineer, "127.0.0.1", *body);
            if (const std::string id = textAt(reply->body, {"session", "id"}); !id.empty())
                session = id;
        } else if (name == "ask") {
            reply = service.ask(engineer, textAt(*body, {"session"}));
        } else if (name == "cancel") {
            reply = service.cancel(engineer, textAt(*body, {"session"}));
        } else if (name == "end-engineer") {
            reply = service.endByEngineer(engineer, textAt(*body, {"session"}));
        } else if (name == "view") {
            reply = service.view(engineer, textAt(*body, {"session"}));
        } else if (name == "waiting") {
            reply = service.waiting(engineer, SupportService::WaitingQuery{});
        } else if (name == "input") {
            reply = media.input(engineer, *body);
        } else if (name == "control") {
            reply = media.control(engineer, *body);
        } else if (name == "kill") {
            reply = media.kill(engineer, *body);
        } else if (name == "perf") {
            reply = media.perf(engineer, textAt(*body, {"session"}));
        } else if (name == "status") {
            reply = media.status(engineer, textAt(*body, {"session"}));
        } else if (name == "report") {
            HttpRequest request;
            request.method = "POST";
            request.path = "/ktrmm/ov/perf";
            request.body = text;
            reply = media.agentPerf(request, secret, *body);
        } else if (name == "sign-in") {
            (void)service.signInDelay("127.0.0.1", *body);
        } else if (name == "tick") {
            clock.advance(std::chrono::minutes(1));
        } else if (name == "sweep") {
            service.sweep();
        }
        if (reply) checkReply(*reply);
    }
    return 0;
}
