#include "SupportServer.h"

#include <strings.h>

#include <algorithm>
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
    static const std::map<std::string, const char*> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"}};
    auto found = types.find(file.extension().string());
    return found == types.end() ? nullptr : found->second;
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
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '\\') {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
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
      log_(log),
      mediaRelay_(std::move(mediaRelay)) {}

SupportServer::~SupportServer() {
    // The owner has returned from run(): no serving thread touches the queue now.
    if (passwordChecks_) passwordChecks_->stop(SerialQueue::Pending::drop);
}

std::string SupportServer::load() {
    if (settings_.provider()) {
        if (std::string problem = loadConsoleFiles(); !problem.empty()) return problem;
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
        [this](const std::string& line) {
            if (!log_) return;
            std::lock_guard guard(logLock_);
            *log_ << line << "\n";
            log_->flush();
        },
        std::move(mediaRelay_));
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
    if (!log_) return;
    std::string line = escapedForLog(request.remoteAddress) + " " +
                       escapedForLog(request.method.empty() ? "-" : request.method) + " " +
                       escapedForLog(request.path.empty() ? "-" : request.path) + " " +
                       std::to_string(status) + "\n";
    std::lock_guard guard(logLock_);
    *log_ << line;
    log_->flush();
}

void SupportServer::handle(HttpRequest request, HttpResponder respond) {
    const std::string path = request.path;
    HttpResponder finish = [path, respond](HttpResponse response) {
        secure(path, response);
        respond(std::move(response));
    };
    auto route = routes_.find(request.method + " " + request.path);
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
         {"brand", Gate::none, kMaxJsonBody, plain([this](const HttpRequest& request) {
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
         {"brand", Gate::none, kMaxJsonBody,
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
         {"brand", Gate::none, kMaxJsonBody,
          plain([this](const HttpRequest&) { return content(logo_, logoType_.c_str()); })}},

        // The agent's exchanges.
        {provider,
         "POST",
         "/ktrmm/ov/register",
         {"agent", Gate::none, kMaxJsonBody, agent([this](const HttpRequest& r, const json& body) {
              return service_.registerAgent(r.remoteAddress, body);
          })}},
        {provider,
         "POST",
         "/ktrmm/ov/poll",
         {"agent", Gate::none, kMaxJsonBody, agent([this](const HttpRequest& r, const json& body) {
              return service_.poll(bearerToken(r), body);
          })}},
        {provider,
         "POST",
         "/ktrmm/ov/decide",
         {"agent", Gate::none, kMaxJsonBody, agent([this](const HttpRequest& r, const json& body) {
              return service_.decide(bearerToken(r), body);
          })}},
        {provider,
         "POST",
         "/ktrmm/ov/end",
         {"agent", Gate::none, kMaxJsonBody, agent([this](const HttpRequest& r, const json&) {
              return service_.end(bearerToken(r));
          })}},
        // Live media from the agent: tile bundles and performance reports.
        {provider,
         "POST",
         "/ktrmm/ov/frame",
         {"media", Gate::agentSecret, bundleBytes,
          [this](HttpRequest& request, HttpResponder& respond) {
              respond(send(media_->agentFrame(request, bearerToken(request))));
          }}},
        {provider,
         "POST",
         "/ktrmm/ov/perf",
         {"media", Gate::none, kMaxJsonBody, agent([this](const HttpRequest& r, const json& body) {
              return media_->agentPerf(r, bearerToken(r), body);
          })}},

        // Signing in and out of the console: the only API calls without a sign-in.
        {provider,
         "POST",
         "/console/api/signin",
         {"signin", Gate::none, kMaxJsonBody,
          [this](HttpRequest& request, HttpResponder& respond) {
              if (!sameOrigin(request))
                  return respond(sendError(403, "This request came from another site."));
              signIn(request, respond);
          }}},
        {provider,
         "POST",
         "/console/api/signout",
         {"console", Gate::none, kMaxJsonBody, plain([this](const HttpRequest& request) {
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
         {"console", Gate::engineer, kMaxJsonBody,
          console([](const EngineerSignIn& e, const HttpRequest&, const json&) {
              return Reply::ok({{"name", e.name}});
          })}},
        {provider,
         "GET",
         "/console/api/waiting",
         {"console", Gate::engineer, kMaxJsonBody,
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
         {"console", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              return service_.view(e, r.param("s"));
          })}},
        {provider,
         "GET",
         "/console/api/sessions",
         {"console", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json&) {
              return service_.claimed(e);
          })}},
        {provider,
         "POST",
         "/console/api/attach",
         {"console", Gate::engineer, kMaxJsonBody,
          console([this, audited](const EngineerSignIn& e, const HttpRequest& r, const json& body) {
              return audited(e, service_.attach(e, r.remoteAddress, body), "claim");
          })}},
        {provider,
         "POST",
         "/console/api/ask",
         {"console", Gate::engineer, kMaxJsonBody,
          console([this, sessionOf, audited](const EngineerSignIn& e, const HttpRequest&,
                                             const json& body) {
              return audited(e, service_.ask(e, sessionOf(body)), "ask");
          })}},
        {provider,
         "POST",
         "/console/api/cancel",
         {"console", Gate::engineer, kMaxJsonBody,
          console([this, sessionOf, audited](const EngineerSignIn& e, const HttpRequest&,
                                             const json& body) {
              return audited(e, service_.cancel(e, sessionOf(body)), "ask-cancel");
          })}},
        {provider,
         "POST",
         "/console/api/end",
         {"console", Gate::engineer, kMaxJsonBody,
          console([this, sessionOf, audited](const EngineerSignIn& e, const HttpRequest&,
                                             const json& body) {
              return audited(e, service_.endByEngineer(e, sessionOf(body)), "end", true);
          })}},

        // Live media to the viewer: the screen, input and controls.
        {provider,
         "GET",
         "/console/api/frame",
         {"media", Gate::engineer, kMaxJsonBody,
          [this](HttpRequest& request, HttpResponder& respond) {
              auto engineer = service_.engineer(cookieValue(request));
              if (!engineer) return respond(sendError(401, "Sign in first."));
              media_->viewerFrame(*engineer, request, respond);
          }}},
        {provider,
         "GET",
         "/console/api/media",
         {"media", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              return media_->status(e, r.param("s"));
          })}},
        {provider,
         "GET",
         "/console/api/perf",
         {"media", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              return media_->perf(e, r.param("s"));
          })}},
        {provider,
         "POST",
         "/console/api/control",
         {"media", Gate::engineer, kMaxJsonBody,
          console([this, sessionOf](const EngineerSignIn& e, const HttpRequest&, const json& body) {
              Reply reply = media_->control(e, body);
              // The agent's WebRTC path hears control through its poll: the session record
              // carries what was confirmed.
              if (reply.status == 200)
                  service_.rtcControl(e, sessionOf(body), reply.body.value("control", false));
              return reply;
          })}},
        {provider,
         "POST",
         "/console/api/input",
         {"media", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json& body) {
              return media_->input(e, body);
          })}},
        {provider,
         "POST",
         "/console/api/kill",
         {"media", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json& body) {
              return media_->kill(e, body);
          })}},

        // WebRTC signalling: the viewer's offer and candidates out, the agent's answer and
        // candidates back.
        {provider,
         "GET",
         "/console/api/rtc/ice-servers",
         {"rtc", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              return service_.rtcIceServers(e, r.param("s"));
          })}},
        {provider,
         "POST",
         "/console/api/rtc/offer",
         {"rtc", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json& body) {
              return service_.rtcOffer(e, body);
          })}},
        {provider,
         "POST",
         "/console/api/rtc/ice",
         {"rtc", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json& body) {
              return service_.rtcIce(e, body);
          })}},
        {provider,
         "GET",
         "/console/api/rtc/answer",
         {"rtc", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest& r, const json&) {
              return service_.rtcAnswer(e, r.param("s"), r.param("g"));
          })}},

        // The audit: what the console reports of the WebRTC path, and the engineer's own lines.
        {provider,
         "POST",
         "/console/api/audit",
         {"console", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json& body) {
              return media_->report(e, body);
          })}},
        {provider,
         "GET",
         "/console/api/audit",
         {"console", Gate::engineer, kMaxJsonBody,
          console([this](const EngineerSignIn& e, const HttpRequest&, const json&) {
              return media_->auditOf(e);
          })}},
    };

    // The console's files, one route each.
    auto redirect = [](const HttpRequest&) {
        HttpResponse response;
        response.status = 302;
        response.headers.emplace_back("Location", "/console/");
        return response;
    };
    for (const char* path : {"/", "/console"})
        table.push_back(
            {provider, "GET", path, {"files", Gate::none, kMaxJsonBody, plain(redirect)}});
    for (const auto& [name, file] : consoleFiles_) {
        Route serve{"files", Gate::none, kMaxJsonBody, plain([&file = file](const HttpRequest&) {
                        return content(file.body, file.type);
                    })};
        table.push_back({provider, "GET", "/console/" + name, serve});
        if (name == "index.html") table.push_back({provider, "GET", "/console/", serve});
    }

    for (auto& entry : table)
        if (entry.wanted) routes_[entry.method + " " + entry.path] = std::move(entry.route);
}

}  // namespace ov::server
