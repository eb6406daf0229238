#include "SupportServer.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <variant>

#include "platform/JsonNesting.h"
#include "platform/SerialQueue.h"

namespace ov::server {
namespace {

using nlohmann::json;

// The console's sign-in cookie. The __Host- prefix makes browsers insist on
// Secure, Path=/ and no Domain, so no other host can plant or read it.
constexpr char kCookieName[] = "__Host-orvela-console";
constexpr int kCookieSeconds = 12 * 3600;

bool readFile(const std::string& path, std::string& out, std::size_t max) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad() && out.size() <= max;
}

HttpResponse content(std::string body, const char* type, int status = 200) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", type);
    response.body = std::move(body);
    return response;
}

HttpResponse send(const Reply& reply) {
    return content(reply.body.dump(-1, ' ', false, json::error_handler_t::replace),
                   "application/json", reply.status);
}

HttpResponse sendError(int status, const std::string& message) {
    return send(Reply::error(status, message));
}

// The answer while the shared store cannot be reached: agents back off on 503.
constexpr char kUnavailable[] = "The service is unavailable right now. Try again in a moment.";
HttpResponse unavailable() { return sendError(503, kUnavailable); }

// Sends what reply() works out for a held poll, from a timer or another
// request's thread, where no caller is left to turn a failure into an answer.
void respondLater(const HttpResponder& respond, const std::function<Reply()>& reply) {
    try {
        respond(send(reply()));
    } catch (const StoreUnavailable&) {
        respond(unavailable());
    } catch (const std::exception&) {
        respond(sendError(500, "The server failed on this request."));
    }
}

// Whether the viewer's answer poll has something it can use and has not
// seen: the answer when it has none yet ("a" is 1 once it has), then
// candidates past the "i" it took (before the answer it cannot add them).
bool answerHasNews(const json& body, const HttpRequest& request) {
    if (request.param("a") != "1") return !body.at("answer").is_null();
    std::size_t taken = 0;
    const std::string seen = request.param("i");
    std::from_chars(seen.data(), seen.data() + seen.size(), taken);
    return body.at("ice").size() > taken;
}

// Every JSON body the server reads is parsed here and nowhere else. Answers
// the object (an empty body counts as {}), or the error reply to send.
std::variant<json, HttpResponse> jsonBody(const HttpRequest& request) {
    if (request.body.size() > SupportServer::kMaxJsonBody)
        return sendError(413, "The body is too large.");
    if (request.body.empty()) return json::object();
    // Nesting past the shared bound is refused before parsing: copying or freeing such a value
    // recurses per level.
    json parsed =
        ov::jsonNestingWithin(request.body) ? json::parse(request.body, nullptr, false) : json();
    if (parsed.is_discarded() || !parsed.is_object())
        return sendError(400, "The body must be a JSON object.");
    return parsed;
}

std::string bearerToken(const HttpRequest& request) {
    const std::string header = request.header("Authorization");
    if (header.size() < 7 || strncasecmp(header.c_str(), "Bearer ", 7) != 0) return "";
    return header.substr(7);
}

std::string cookieValue(const HttpRequest& request) {
    const std::string header = request.header("Cookie");
    const std::string wanted = std::string(kCookieName) + "=";
    std::size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        const auto end = header.find(';', at);
        const std::string part =
            header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.rfind(wanted, 0) == 0) return part.substr(wanted.size());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

// The Host header's name, lower case, without a port.
std::string hostName(const HttpRequest& request) {
    std::string host = request.header("Host");
    if (!host.empty() && host.front() == '[') {
        host.resize(
            std::min(host.size(), host.find(']') + 1));  // an IPv6 literal keeps its brackets
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

// A browser names the page's origin on every POST; one from another site is
// refused even when the cookie's SameSite rule would already keep it out.
// Clients that are not browsers send none.
bool sameOrigin(const HttpRequest& request) {
    const std::string origin = request.header("Origin");
    if (origin.empty()) return true;
    std::string expected = "https://" + request.header("Host");
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string given = origin;
    for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return given == expected;
}

// A whole-number query parameter: fallback when absent, none when it is not one.
std::optional<std::size_t> countParam(const HttpRequest& request, const char* name,
                                      std::size_t fallback) {
    if (!request.hasParam(name)) return fallback;
    const std::string text = request.param(name);
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<std::size_t>(std::stoul(text));
}

bool isJson(const HttpRequest& request) {
    const std::string type = request.header("Content-Type");
    return strncasecmp(type.c_str(), "application/json", 16) == 0;
}

// The console's files by extension; anything else in its folder is not served.
const char* consoleFileType(const std::filesystem::path& file) {
    static const std::map<std::string, const char*> kTypes = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"}};
    auto found = kTypes.find(file.extension().string());
    return found == kTypes.end() ? nullptr : found->second;
}

std::string imageType(const std::string& bytes) {
    if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
    if (bytes.rfind("\xff\xd8\xff", 0) == 0) return "image/jpeg";
    return "";
}

// Headers every answer carries; the console's pages get a strict policy too.
void secure(const std::string& path, HttpResponse& response) {
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (path.rfind("/console", 0) == 0) {
        response.headers.emplace_back(
            "Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        response.headers.emplace_back("Referrer-Policy", "no-referrer");
        response.headers.emplace_back("X-Frame-Options", "DENY");
        // The console is only ever served over HTTPS: browsers should never try it in the clear.
        response.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    }
}

}  // namespace

std::string escapedForLog(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '\\') {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

SupportServer::SupportServer(ServerSettings settings, SupportService& service, std::ostream* log,
                             std::unique_ptr<MediaRelay> mediaRelay)
    : settings_(std::move(settings)),
      service_(service),
      log_(log, settings_.logFormat),
      mediaRelay_(std::move(mediaRelay)) {}

SupportServer::~SupportServer() {
    // The owner has returned from run(): no serving thread touches the queue now.
    if (passwordChecks_) passwordChecks_->stop(SerialQueue::Pending::drop);
}

std::string SupportServer::load() {
    if (settings_.provider()) {
        if (std::string problem = loadConsoleFiles(); !problem.empty()) return problem;
        if (!settings_.downloadsDir.empty())
            if (std::string problem =
                    downloads_.load(settings_.downloadsDir, settings_.brandCompany);
                !problem.empty())
                return problem;
        if (!settings_.brandLogoFile.empty()) {
            if (!readFile(settings_.brandLogoFile, logo_, 1024 * 1024) || logo_.empty())
                return "cannot read the logo " + settings_.brandLogoFile + " (at most 1 MiB)";
            logoType_ = imageType(logo_);
            if (logoType_.empty()) return "the logo must be a PNG or JPEG file";
            logoVersion_ =
                settings_.brandLogoVersion.empty()
                    ? crypto::hex(std::string_view(
                          reinterpret_cast<const char*>(crypto::sha256(logo_).data()), 8))
                    : settings_.brandLogoVersion;
        }
    }
    HttpEngine::Hooks hooks;
    hooks.handle = [this](HttpRequest request, HttpResponder respond) {
        handle(std::move(request), std::move(respond));
    };
    hooks.refusal = [](int status) {
        const char* message = status == 413   ? "The body is too large."
                              : status == 431 ? "The request's headers are too large or too many."
                                              : "Bad request.";
        HttpResponse response = sendError(status, message);
        secure("", response);
        return response;
    };
    hooks.answered = [this](const HttpRequest& request, int status) { writeLog(request, status); };
    hooks.bodyRule = [this](const HttpRequest& request) { return bodyRule(request); };
    // Tile bundles are larger than any JSON body; the JSON routes keep their own cap.
    if (settings_.provider())
        settings_.http.maxBodyBytes =
            std::max(settings_.http.maxBodyBytes, LiveMedia::Limits{}.maxBundleBytes);
    engine_ = std::make_unique<HttpEngine>(settings_.http, std::move(hooks));
    if (std::string problem = engine_->load(settings_.certFile, settings_.keyFile);
        !problem.empty())
        return problem;
    passwordChecks_ = std::make_unique<SerialQueue>("orvela passwords");
    media_ = std::make_unique<LiveMedia>(
        service_, service_.clock(), *engine_, LiveMedia::Limits{},
        [this](const std::string& text, const std::vector<LogField>& fields) {
            log_.write("info", "audit", text, fields);
        },
        std::move(mediaRelay_));
    heldAgentPolls_ = std::make_unique<HeldPolls>(*engine_);
    heldAnswerPolls_ = std::make_unique<HeldPolls>(*engine_);
    routes();
    return "";
}

// The folder's files of known types, read once: the routes serve exactly
// these names, so no request path ever reaches the file system.
std::string SupportServer::loadConsoleFiles() {
    namespace fs = std::filesystem;
    const std::string dir = settings_.consoleDir;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const char* type = consoleFileType(entry.path());
        if (!type || !entry.is_regular_file(error)) continue;
        StaticFile file{"", type};
        if (!readFile(entry.path().string(), file.body, 1 << 20))
            return "cannot read the console's file " + entry.path().string();
        consoleFiles_[entry.path().filename().string()] = std::move(file);
    }
    if (error || !consoleFiles_.count("index.html"))
        return "cannot read the console's files in " + dir;
    return "";
}

int SupportServer::bind() { return engine_ ? engine_->bind(settings_.listen, settings_.port) : -1; }

void SupportServer::run() {
    if (engine_) engine_->run();
}

void SupportServer::stop() {
    if (engine_) engine_->stop();
}

std::string SupportServer::reloadCertificate() {
    return engine_ ? engine_->reload(settings_.certFile, settings_.keyFile)
                   : "the server is not loaded";
}

// One line per request: address, method, path and status, each escaped so
// no request can forge a line. No query, header or body, so no secret, code
// or password reaches the log.
void SupportServer::writeLog(const HttpRequest& request, int status) {
    const std::string method = request.method.empty() ? "-" : request.method;
    const std::string path = request.path.empty() ? "-" : request.path;
    log_.write("info", "access",
               escapedForLog(request.remoteAddress) + " " + escapedForLog(method) + " " +
                   escapedForLog(path) + " " + std::to_string(status),
               {{"address", request.remoteAddress},
                {"method", method},
                {"path", path},
                {"status", std::to_string(status), true}});
}

void SupportServer::handle(HttpRequest request, HttpResponder respond) {
    const auto start = std::chrono::steady_clock::now();
    lastRequestMs_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count());
    auto route = routes_.find(request.method + " " + request.path);
    FamilyStats* stats = route == routes_.end() ? unknownFamily_ : route->second.family;
    HttpResponder finish = [this, path = request.path, bodyBytes = request.body.size(), stats,
                            start, respond](HttpResponse response) {
        secure(path, response);
        count(path, bodyBytes, response, *stats, start);
        respond(std::move(response));
    };
    if (route == routes_.end()) return finish(sendError(404, "Not found."));
    try {
        route->second.handle(request, finish);
    } catch (const StoreUnavailable&) {
        finish(unavailable());
    } catch (const std::exception&) {
        finish(
            sendError(500, "The server failed on this request."));  // ignored when already answered
    }
}

// A body is read only for a route that exists and, where the route needs
// one, a sign-in or session secret that is valid: the frame route may bring
// a tile bundle, every other route a JSON body at most.
BodyRule SupportServer::bodyRule(const HttpRequest& request) {
    BodyRule rule;
    auto refuse = [&](HttpResponse response) {
        secure(request.path, response);
        rule.refusal = std::move(response);
        return rule;
    };
    auto found = routes_.find(request.method + " " + request.path);
    if (found == routes_.end()) return refuse(sendError(404, "Not found."));
    const Route& route = found->second;
    rule.maxBytes = route.maxBody;
    try {
        if (route.gate == Gate::agentSecret && !service_.agentSession(bearerToken(request)))
            return refuse(sendError(401, "Unknown or missing session secret."));
        if (route.gate == Gate::engineer && !service_.engineer(cookieValue(request)))
            return refuse(sendError(401, "Sign in first."));
    } catch (const StoreUnavailable&) {
        return refuse(unavailable());
    }
    return rule;
}

bool SupportServer::admitSignIn(const std::string& address, const std::string& network) {
    std::lock_guard guard(signInLock_);
    auto inFlight = [](const std::unordered_map<std::string, int>& counts, const std::string& key) {
        auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    };
    if (checksWaiting_ >= kPendingPasswordChecks ||
        inFlight(pendingByAddress_, address) >= kPendingSignInsPerAddress ||
        inFlight(pendingByNetwork_, network) >= kPendingSignInsPerNetwork)
        return false;
    ++checksWaiting_;
    ++pendingByAddress_[address];
    ++pendingByNetwork_[network];
    return true;
}

void SupportServer::checkDone() {
    std::lock_guard guard(signInLock_);
    --checksWaiting_;
}

void SupportServer::releaseSignIn(const std::string& address, const std::string& network) {
    std::lock_guard guard(signInLock_);
    if (--pendingByAddress_[address] <= 0) pendingByAddress_.erase(address);
    if (--pendingByNetwork_[network] <= 0) pendingByNetwork_.erase(network);
}

// The agent's poll. While its session is live it may ask ("wait_ms") to be
// held until the engineer changes something, so that a WebRTC offer reaches
// it within a round trip rather than at its next poll; a held reply says
// "held" and the agent polls again at once.
void SupportServer::agentPoll(HttpRequest& request, HttpResponder& respond) {
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<HttpResponse>(&parsed)) return respond(std::move(*refusal));
    const json body = std::move(std::get<json>(parsed));
    const std::string bearer = bearerToken(request);
    const json wait = body.is_object() ? body.value("wait_ms", json()) : json();
    // A poll that brings the agent's answer or candidates goes through now:
    // the viewer waits for them.
    const json rtc = body.is_object() ? body.value("rtc", json::object()) : json::object();
    const bool delivers = rtc.is_object() && (rtc.contains("answer") || rtc.contains("ice"));
    const bool asksToWait = wait.is_number_integer() && wait.get<long long>() > 0 && !delivers;
    const std::optional<std::string> session =
        asksToWait ? service_.holdablePoll(bearer) : std::nullopt;
    if (!session) {
        const Reply reply = service_.poll(bearer, body);
        // The viewer's held poll for them learns of the answer and candidates at once.
        if (delivers && reply.status == 200)
            if (const auto delivered = service_.agentSession(bearer))
                heldAnswerPolls_->wake(delivered->id);
        return respond(send(reply));
    }

    auto answer = [this, bearer, body, respond] {
        respondLater(respond, [&] {
            Reply reply = service_.poll(bearer, body);
            if (reply.status == 200) reply.body["held"] = true;
            return reply;
        });
    };
    const auto limit = std::chrono::milliseconds(
        std::min<long long>(wait.get<long long>(), HeldPolls::kLongest.count()));
    heldAgentPolls_->hold(*session, limit, std::move(answer));
    // An offer that came between the check and the hold woke nothing.
    if (!service_.holdablePoll(bearer)) heldAgentPolls_->wake(*session);
}

// The viewer's poll for the agent's WebRTC answer and candidates. One that
// has seen all there is may ask ("wait_ms") to be held until the agent
// delivers more, so that the answer reaches the viewer within a round trip
// of the agent's poll; a held reply is the same as an immediate one.
void SupportServer::rtcAnswerPoll(HttpRequest& request, HttpResponder& respond) {
    const auto engineer = service_.engineer(cookieValue(request));
    if (!engineer) return respond(sendError(401, "Sign in first."));
    const std::string sessionId = request.param("s"), generation = request.param("g");
    const Reply now = service_.rtcAnswer(*engineer, sessionId, generation);
    long long waitMs = 0;
    const std::string wait = request.param("wait_ms");
    std::from_chars(wait.data(), wait.data() + wait.size(), waitMs);
    if (now.status != 200 || waitMs <= 0 || answerHasNews(now.body, request))
        return respond(send(now));

    auto answer = [this, engineer = *engineer, sessionId, generation, respond] {
        respondLater(respond, [&] { return service_.rtcAnswer(engineer, sessionId, generation); });
    };
    const auto limit =
        std::chrono::milliseconds(std::min<long long>(waitMs, HeldPolls::kLongest.count()));
    heldAnswerPolls_->hold(sessionId, limit, std::move(answer));
    // An answer delivered between the check and the hold woke nothing.
    const Reply after = service_.rtcAnswer(*engineer, sessionId, generation);
    if (after.status != 200 || answerHasNews(after.body, request))
        heldAnswerPolls_->wake(sessionId);
}

// A sign-in's password is checked on the password thread at once, so the
// right password is answered without delay whatever others tried before.
// A wrong one is answered only after the slow-down its address and account
// have earned, by a timer, holding its address's place meanwhile: guessing
// costs the guesser. No serving thread waits for either.
void SupportServer::signIn(HttpRequest& request, HttpResponder& respond) {
    if (!isJson(request)) return respond(sendError(415, "Send JSON."));
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<HttpResponse>(&parsed)) return respond(std::move(*refusal));
    auto body = std::make_shared<json>(std::move(std::get<json>(parsed)));
    const std::string address = request.remoteAddress;
    const std::string network = networkOf(address);
    if (!admitSignIn(address, network))
        return respond(sendError(429, "Too many sign-ins are waiting. Try again in a moment."));

    std::chrono::milliseconds delay{};
    try {
        delay = service_.signInDelay(address, *body);
    } catch (const StoreUnavailable&) {
        checkDone();
        releaseSignIn(address, network);
        return respond(unavailable());
    }
    const bool queued = passwordChecks_->post([this, body, address, network, delay, respond] {
        std::string cookie;
        Reply reply;
        try {
            reply = service_.signIn(address, *body, cookie);
        } catch (const StoreUnavailable&) {
            cookie.clear();
            reply = Reply::error(503, kUnavailable);
        }
        checkDone();
        HttpResponse response = send(reply);
        if (!cookie.empty())
            response.headers.emplace_back(
                "Set-Cookie", std::string(kCookieName) + "=" + cookie +
                                  "; Path=/; Max-Age=" + std::to_string(kCookieSeconds) +
                                  "; Secure; HttpOnly; SameSite=Strict");
        auto answer = [this, address, network, respond, response = std::move(response)] {
            releaseSignIn(address, network);
            respond(response);
        };
        if (reply.status == 401 && delay.count() > 0)
            engine_->after(delay, std::move(answer));
        else
            answer();
    });
    if (!queued) {
        checkDone();
        releaseSignIn(address, network);
        respond(sendError(503, "The server is stopping."));
    }
}

void SupportServer::routes() {
    // A synchronous route: the answer is ready before the handler returns.
    using Plain = std::function<HttpResponse(const HttpRequest&)>;
    auto plain = [](Plain handler) -> Handler {
        return [handler = std::move(handler)](HttpRequest& request, HttpResponder& respond) {
            respond(handler(request));
        };
    };
    // An agent's JSON exchange.
    using AgentCall = std::function<Reply(const HttpRequest&, const json&)>;
    auto agent = [plain](AgentCall call) {
        return plain([call = std::move(call)](const HttpRequest& request) {
            auto parsed = jsonBody(request);
            if (auto* refusal = std::get_if<HttpResponse>(&parsed)) return std::move(*refusal);
            return send(call(request, std::get<json>(parsed)));
        });
    };
    // A console call of a signed-in engineer. POSTs must be JSON: a page on
    // another site cannot send that without a CORS preflight, which this
    // server never grants.
    using EngineerCall =
        std::function<Reply(const EngineerSignIn&, const HttpRequest&, const json&)>;
    auto console = [this, plain](EngineerCall call) {
        return plain([this, call = std::move(call)](const HttpRequest& request) {
            const bool post = request.method == "POST";
            if (post && !isJson(request)) return sendError(415, "Send JSON.");
            if (post && !sameOrigin(request))
                return sendError(403, "This request came from another site.");
            auto engineer = service_.engineer(cookieValue(request));
            if (!engineer) return sendError(401, "Sign in first.");
            json body = json::object();
            if (post) {
                auto parsed = jsonBody(request);
                if (auto* refusal = std::get_if<HttpResponse>(&parsed)) return std::move(*refusal);
                body = std::move(std::get<json>(parsed));
            }
            return send(call(*engineer, request, body));
        });
    };
    // The session a console call is about, from its JSON body.
    auto sessionOf = [](const json& body) {
        auto found = body.find("session");
        return found != body.end() && found->is_string() ? found->get<std::string>()
                                                         : std::string();
    };
    // What the engineer changed reaches the agent's held poll at once.
    auto woken = [this](const std::string& sessionId, Reply reply) {
        if (reply.status == 200) heldAgentPolls_->wake(sessionId);
        return reply;
    };
    // Session actions that succeed are audited under the session's id.
    auto audited = [this](const EngineerSignIn& e, Reply reply, const char* action,
                          bool endsInput = false) {
        if (reply.status != 200) return reply;
        const std::string id = reply.body["session"].value("id", "");
        if (endsInput) media_->audit().flushInput(e, id);
        media_->audit().record(e, id, action);
        return reply;
    };
    const bool bothRoles = settings_.origin() && settings_.provider();
    auto isOriginRequest = [this, bothRoles](const HttpRequest& request) {
        if (!bothRoles) return settings_.origin();
        const std::string host = hostName(request);
        return std::find(settings_.originHosts.begin(), settings_.originHosts.end(), host) !=
               settings_.originHosts.end();
    };
    const std::size_t bundleBytes = media_->limits().maxBundleBytes;
    unknownFamily_ = family("unknown");  // requests for no route

    struct Entry {
        bool wanted;  // the role this route belongs to is on
        std::string method;
        std::string path;
        Route route;
    };
    const bool origin = settings_.origin();
    const bool provider = settings_.provider();
    std::vector<Entry> table = {
        // The origin's vouching and both roles' brand.
        {origin,
         "GET",
         "/ktrmm/ov/vouch",
         {family("brand"), Gate::none, kMaxJsonBody, plain([this](const HttpRequest& request) {
              if (!request.hasParam("host")) return sendError(400, "Give the host to vouch for.");
              std::string host = request.param("host");
              for (char& c : host)
                  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              auto found = settings_.vouched.find(host);
              if (found == settings_.vouched.end()) return send(Reply::ok({{"vouched", false}}));
              json reply = {{"vouched", true}};
              if (!found->second.empty()) reply["company"] = found->second;
              return send(Reply::ok(std::move(reply)));
          })}},
        {true,
         "GET",
         "/ktrmm/ov/brand",
         {family("brand"), Gate::none, kMaxJsonBody,
          plain([this, isOriginRequest](const HttpRequest& request) {
              if (isOriginRequest(request))
                  return send(Reply::ok({{"available", settings_.originAvailable}}));
              json reply = {{"available", settings_.providerAvailable}};
              if (settings_.customBrand) {
                  json brand = {{"custom", true}};
                  if (!settings_.brandCompany.empty()) brand["company"] = settings_.brandCompany;
                  if (!settings_.brandAccent.empty()) brand["accent"] = settings_.brandAccent;
                  if (!settings_.brandPhone.empty()) brand["phone"] = settings_.brandPhone;
                  if (!logo_.empty()) {
                      brand["logo_url"] = settings_.publicUrl + "/ktrmm/ov/logo?v=" + logoVersion_;
                      brand["logo_ver"] = logoVersion_;
                  }
                  reply["brand"] = std::move(brand);
              }
              return send(Reply::ok(std::move(reply)));
          })}},
        {provider && !logo_.empty(),
         "GET",
         "/ktrmm/ov/logo",
         {family("brand"), Gate::none, kMaxJsonBody,
          plain([this](const HttpRequest&) { return content(logo_, logoType_.c_str()); })}},

        // The agent's exchanges.
        {provider,
         "POST",
         "/ktrmm/ov/register",
         {family("agent"), Gate::none, kMaxJsonBody,
          agent([this](const HttpRequest& r, const json& body) {
              return service_.registerAgent(r.remoteAddress, body);
          })}},
        {provider,
         "POST",
         "/ktrmm/ov/poll",
         {family("agent"), Gate::none, kMaxJsonBody,
          [this](HttpRequest& request, HttpResponder& respond) { agentPoll(request, respond); }}},
        {provider,
         "POST",
         "/ktrmm/ov/decide",
         {family("agent"), Gate::none, kMaxJsonBody,
          agent([this](const HttpRequest& r, const json& body) {
              return service_.decide(bearerToken(r), body);
          })}},
        {provider,
         "POST",
         "/ktrmm/ov/end",
         {family("agent"), Gate::none, kMaxJsonBody,
          agent(
              [this](const HttpRequest& r, const json&) { return service_.end(bearerToken(r)); })}},
        // Live media from the agent: tile bundles and performance reports.
        {provider,
         "POST",
         "/ktrmm/ov/frame",
         {family("media"), Gate::agentSecret, bundleBytes,
          [this](HttpRequest& request, HttpResponder& respond) {
              respond(send(media_->agentFrame(request, bearerToken(request))));
          }}},
        {provider,
         "POST",
         "/ktrmm/ov/perf",
         {family("media"), Gate::none, kMaxJsonBody,
          agent([this](const HttpRequest& r, const json& body) {
              return media_->agentPerf(r, bearerToken(r), body);
          })}},

        // Signing in and out of the console: the only API calls without a sign-in.
        {provider,
         "POST",
         "/console/api/signin",
         {family("signin"), Gate::none, kMaxJsonBody,
          [this](HttpRequest& request, HttpResponder& respond) {
              if (!sameOrigin(request))
                  return respond(sendError(403, "This request came from another site."));
              signIn(request, respond);
          }}},
        {provider,
         "POST",
         "/console/api/signout",
         {family("console"), Gate::none, kMaxJsonBody, plain([this](const HttpRequest& request) {
              if (!isJson(request)) return sendError(415, "Send JSON.");
              if (!sameOrigin(request))
                  return sendError(403, "This request came from another site.");
              service_.signOut(cookieValue(request));
              HttpResponse response = send(Reply::ok());
              response.headers.emplace_back("Set-Cookie",
                                            std::string(kCookieName) +
                                                "=; Path=/; Max-Age=0; Secure; HttpOnly; "
                                                "SameSite=Strict");
              return response;
          })}},

        // The console's sessions.
        {provider,
         "GET",
         "/console/api/me",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([](const EngineerSignIn& e, const HttpRequest&, const json&) {
              return Reply::ok({{"name", e.name}});
          })}},
        {provider,
         "GET",
         "/console/api/waiting",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              SupportService::WaitingQuery query;
              auto offset = countParam(r, "offset", query.offset);
              auto limit = countParam(r, "limit", query.limit);
              query.search = r.param("q");
              if (!offset || !limit || query.search.size() > 256)
                  return Reply::error(400,
                                      "\"offset\" and \"limit\" must be whole numbers, \"q\" at "
                                      "most 256 bytes.");
              query.offset = *offset;
              query.limit = *limit;
              return service_.waiting(e, query);
          })}},
        {provider,
         "GET",
         "/console/api/session",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              return service_.view(e, r.param("s"));
          })}},
        {provider,
         "GET",
         "/console/api/sessions",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json&) {
              return service_.claimed(e);
          })}},
        {provider,
         "POST",
         "/console/api/attach",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([this, audited](const EngineerSignIn& e, const HttpRequest& r, const json& body) {
              return audited(e, service_.attach(e, r.remoteAddress, body), "claim");
          })}},
        {provider,
         "POST",
         "/console/api/ask",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([this, sessionOf, audited](const EngineerSignIn& e, const HttpRequest&,
                                             const json& body) {
              return audited(e, service_.ask(e, sessionOf(body)), "ask");
          })}},
        {provider,
         "POST",
         "/console/api/cancel",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([this, sessionOf, audited](const EngineerSignIn& e, const HttpRequest&,
                                             const json& body) {
              return audited(e, service_.cancel(e, sessionOf(body)), "ask-cancel");
          })}},
        {provider,
         "POST",
         "/console/api/end",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([this, sessionOf, audited, woken](const EngineerSignIn& e, const HttpRequest&,
                                                    const json& body) {
              return woken(sessionOf(body),
                           audited(e, service_.endByEngineer(e, sessionOf(body)), "end", true));
          })}},

        // Live media to the viewer: the screen, input and controls.
        {provider,
         "GET",
         "/console/api/frame",
         {family("media"), Gate::engineer, kMaxJsonBody,
          [this](HttpRequest& request, HttpResponder& respond) {
              auto engineer = service_.engineer(cookieValue(request));
              if (!engineer) return respond(sendError(401, "Sign in first."));
              media_->viewerFrame(*engineer, request, respond);
          }}},
        {provider,
         "GET",
         "/console/api/media",
         {family("media"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              return media_->status(e, r.param("s"));
          })}},
        {provider,
         "GET",
         "/console/api/perf",
         {family("media"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              return media_->perf(e, r.param("s"));
          })}},
        {provider,
         "POST",
         "/console/api/control",
         {family("media"), Gate::engineer, kMaxJsonBody,
          console([this, sessionOf, woken](const EngineerSignIn& e, const HttpRequest&,
                                           const json& body) {
              Reply reply = media_->control(e, body);
              // The agent's WebRTC path hears control through its poll: the session record
              // carries what was confirmed.
              if (reply.status == 200)
                  service_.rtcControl(e, sessionOf(body), reply.body.value("control", false));
              return woken(sessionOf(body), std::move(reply));
          })}},
        {provider,
         "POST",
         "/console/api/input",
         {family("media"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json& body) {
              return media_->input(e, body);
          })}},
        {provider,
         "POST",
         "/console/api/kill",
         {family("media"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json& body) {
              return media_->kill(e, body);
          })}},

        // WebRTC signalling: the viewer's offer and candidates out, the agent's answer and
        // candidates back.
        {provider,
         "GET",
         "/console/api/rtc/ice-servers",
         {family("rtc"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              return service_.rtcIceServers(e, r.param("s"));
          })}},
        {provider,
         "POST",
         "/console/api/rtc/offer",
         {family("rtc"), Gate::engineer, kMaxJsonBody,
          console([this, sessionOf, woken](const EngineerSignIn& e, const HttpRequest&,
                                           const json& body) {
              return woken(sessionOf(body), service_.rtcOffer(e, body));
          })}},
        {provider,
         "POST",
         "/console/api/rtc/ice",
         {family("rtc"), Gate::engineer, kMaxJsonBody,
          console([this, sessionOf, woken](const EngineerSignIn& e, const HttpRequest&,
                                           const json& body) {
              return woken(sessionOf(body), service_.rtcIce(e, body));
          })}},
        {provider,
         "GET",
         "/console/api/rtc/answer",
         {family("rtc"), Gate::engineer, kMaxJsonBody,
          [this](HttpRequest& request, HttpResponder& respond) {
              rtcAnswerPoll(request, respond);
          }}},

        // The audit: what the console reports of the WebRTC path, and the engineer's own lines.
        {provider,
         "POST",
         "/console/api/audit",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json& body) {
              return media_->report(e, body);
          })}},
        {provider,
         "GET",
         "/console/api/audit",
         {family("console"), Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json&) {
              return media_->auditOf(e);
          })}},
    };

    // Health for load balancers, on this listener too: the process serves; it can reach its store.
    for (const char* path : {"/healthz", "/readyz"})
        table.push_back({true,
                         "GET",
                         path,
                         {family("health"), Gate::none, kMaxJsonBody,
                          plain([this, path = std::string(path)](const HttpRequest&) {
                              return health(path);
                          })}});

    // The console's files, one route each.
    auto redirect = [](const HttpRequest&) {
        HttpResponse response;
        response.status = 302;
        response.headers.emplace_back("Location", "/console/");
        return response;
    };
    for (const char* path : {"/", "/console"})
        table.push_back(
            {provider, "GET", path, {family("files"), Gate::none, kMaxJsonBody, plain(redirect)}});
    for (const auto& [name, file] : consoleFiles_) {
        Route serve{
            family("files"), Gate::none, kMaxJsonBody,
            plain([&file = file](const HttpRequest&) { return content(file.body, file.type); })};
        table.push_back({provider, "GET", "/console/" + name, serve});
        if (name == "index.html") table.push_back({provider, "GET", "/console/", serve});
    }

    // The download page for the provider's agent, when there is one.
    if (!downloads_.empty())
        table.push_back({provider,
                         "GET",
                         "/download/",
                         {family("files"), Gate::none, kMaxJsonBody,
                          plain([this](const HttpRequest&) { return downloads_.page(); })}});
    for (const std::string& name : downloads_.fileNames())
        table.push_back(
            {provider,
             "GET",
             "/download/" + name,
             {family("files"), Gate::none, kMaxJsonBody,
              plain([this, name](const HttpRequest&) { return downloads_.file(name); })}});

    for (auto& entry : table)
        if (entry.wanted) routes_[entry.method + " " + entry.path] = std::move(entry.route);
}

SupportServer::FamilyStats::FamilyStats(std::string name)
    : name(std::move(name)),
      // From a cached poll (under a millisecond) to a long poll held 20 s.
      latency({std::chrono::microseconds(500), std::chrono::milliseconds(1),
               std::chrono::milliseconds(2), std::chrono::milliseconds(5),
               std::chrono::milliseconds(10), std::chrono::milliseconds(25),
               std::chrono::milliseconds(50), std::chrono::milliseconds(100),
               std::chrono::milliseconds(250), std::chrono::milliseconds(500),
               std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
               std::chrono::seconds(10), std::chrono::seconds(30)}) {}

// Families are made while the routes are (load()), before any request.
SupportServer::FamilyStats* SupportServer::family(const std::string& name) {
    auto& stats = families_[name];
    if (!stats) stats = std::make_unique<FamilyStats>(name);
    return stats.get();
}

void SupportServer::count(const std::string& path, std::size_t bodyBytes,
                          const HttpResponse& response, FamilyStats& family,
                          std::chrono::steady_clock::time_point start) {
    family.latency.observe(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start));
    const int status = response.status;
    if (status >= 100 && status < 600) ++family.answers[status / 100 - 1];
    if (status == 503) ++unavailable_;
    if (status != 200) return;
    if (path == "/ktrmm/ov/register") {
        ++registrations_;
    } else if (path == "/ktrmm/ov/poll") {
        ++polls_;
    } else if (path == "/ktrmm/ov/frame") {
        ++framesIn_;
        bytesIn_ += bodyBytes;
    } else if (path == "/console/api/frame") {
        ++framesOut_;
        bytesOut_ += response.body.size();
    }
}

bool SupportServer::ready() {
    if (draining_) return false;
    try {
        service_.waitingCount();  // one store call: the cheapest that needs the store
        return true;
    } catch (const StoreUnavailable&) {
        return false;
    }
}

HttpResponse SupportServer::health(const std::string& path) {
    HttpResponse response;
    if (path == "/healthz") {
        response = content("ok\n", "text/plain; charset=utf-8");
    } else if (path == "/readyz") {
        const bool isReady = ready();
        response = content(isReady ? "ready\n" : "not ready\n", "text/plain; charset=utf-8",
                           isReady ? 200 : 503);
    } else if (path == "/metrics") {
        response = content(metricsText(), "text/plain; version=0.0.4; charset=utf-8");
    } else {
        response = content("not found\n", "text/plain; charset=utf-8", 404);
    }
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

int SupportServer::bindOps() {
    ops_ = std::make_unique<OpsListener>([this](const std::string& path) { return health(path); });
    return ops_->start(settings_.metricsListen, settings_.metricsPort);
}

void SupportServer::drain() {
    draining_ = true;
    if (!engine_) return;
    engine_->drain();
    if (media_) media_->releaseViewers();
    if (heldAgentPolls_) heldAgentPolls_->release();
    if (heldAnswerPolls_) heldAnswerPolls_->release();
}

bool SupportServer::idle(std::chrono::milliseconds quiet) {
    if (!engine_ || engine_->stats().requestsInFlight > 0) return false;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return now.count() - static_cast<std::int64_t>(lastRequestMs_.load()) >= quiet.count();
}

std::string SupportServer::metricsText() {
    MetricsText out;
    const auto counter = [&](const char* name, const char* help, double value) {
        out.header(name, "counter", help);
        out.sample(name, "", value);
    };
    const auto gauge = [&](const char* name, const char* help, double value) {
        out.header(name, "gauge", help);
        out.sample(name, "", value);
    };

    out.header("orvela_http_responses_total", "counter",
               "Answers by route family and status class.");
    for (const auto& [name, family] : families_)
        for (int i = 0; i < 5; ++i)
            out.sample("orvela_http_responses_total",
                       "family=\"" + name + "\",code=\"" + std::to_string(i + 1) + "xx\"",
                       static_cast<double>(family->answers[i].load()));
    out.header("orvela_http_request_duration_seconds", "histogram",
               "Time from a request's last byte to its answer, by route family.");
    for (const auto& [name, family] : families_)
        out.histogram("orvela_http_request_duration_seconds", "family=\"" + name + "\"",
                      family->latency);
    counter("orvela_http_unavailable_total", "Answers 503 (store unreachable, body budget, full).",
            static_cast<double>(unavailable_.load()));

    const HttpEngineStats http = engine_ ? engine_->stats() : HttpEngineStats{};
    gauge("orvela_connections", "Open client connections, TLS handshakes included.",
          http.connections);
    counter("orvela_tls_handshakes_total", "TLS handshakes completed.",
            static_cast<double>(http.handshakes));
    counter("orvela_tls_handshake_failures_total", "TLS handshakes that failed or timed out.",
            static_cast<double>(http.handshakeFailures));
    gauge("orvela_requests_in_flight", "Requests handed to the server and not yet answered.",
          http.requestsInFlight);
    gauge("orvela_held_long_polls", "Viewers' long polls held for the next picture.",
          media_ ? static_cast<double>(media_->heldViewers()) : 0);
    gauge("orvela_held_agent_polls", "Agents' polls held for the engineer's next change.",
          heldAgentPolls_ ? static_cast<double>(heldAgentPolls_->held()) : 0);
    gauge("orvela_held_answer_polls", "Viewers' polls held for the agent's WebRTC answer.",
          heldAnswerPolls_ ? static_cast<double>(heldAnswerPolls_->held()) : 0);

    counter("orvela_registrations_total", "Agents registered (codes handed out).",
            static_cast<double>(registrations_.load()));
    counter("orvela_polls_total", "Agents' polls answered.", static_cast<double>(polls_.load()));
    counter("orvela_frames_in_total", "Tile bundles taken from agents.",
            static_cast<double>(framesIn_.load()));
    counter("orvela_frame_bytes_in_total", "Bytes of tile bundles taken from agents.",
            static_cast<double>(bytesIn_.load()));
    counter("orvela_frames_out_total", "Tile bundles sent to viewers.",
            static_cast<double>(framesOut_.load()));
    counter("orvela_frame_bytes_out_total", "Bytes of tile bundles sent to viewers.",
            static_cast<double>(bytesOut_.load()));

    out.header("orvela_session_changes_total", "counter",
               "Sessions this node moved into each state (a registration counts as waiting).");
    for (const auto state : {SessionState::Waiting, SessionState::Asking, SessionState::Live,
                             SessionState::Declined, SessionState::Withdrawn, SessionState::Ended})
        out.sample("orvela_session_changes_total",
                   "state=\"" + std::string(stateName(state)) + "\"",
                   static_cast<double>(service_.sessionsEntered(state)));
    try {
        gauge("orvela_sessions_waiting", "People waiting for an engineer, every node's.",
              static_cast<double>(service_.waitingCount()));
    } catch (const StoreUnavailable&) {
        // The store is away: no figure rather than a wrong one.
    }
    const RedisTraffic& redis = RedisConnection::traffic();
    counter("orvela_redis_round_trips_total", "Exchanges with Redis answered.",
            static_cast<double>(redis.roundTrips.load()));
    counter("orvela_redis_failures_total", "Calls to Redis that got no answer.",
            static_cast<double>(redis.failures.load()));
    gauge("orvela_ready", "1 while the node takes new work.", draining_ ? 0 : 1);

    const ProcessUsage usage = processUsage();
    counter("process_cpu_seconds_total", "CPU time of this process, user and system.",
            usage.cpuSeconds);
    gauge("process_resident_memory_bytes", "Resident memory of this process.", usage.residentBytes);
    return out.text();
}

}  // namespace ov::server
