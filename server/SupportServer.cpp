#include "SupportServer.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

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

void send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    send(res, Reply::error(status, message));
}

// The request body as a JSON object; an empty body counts as {}. Answers
// false after writing the error reply.
bool jsonBody(const httplib::Request& req, httplib::Response& res, json& out) {
    if (req.body.size() > SupportServer::kMaxJsonBody) {
        sendError(res, 413, "The body is too large.");
        return false;
    }
    if (req.body.empty()) {
        out = json::object();
        return true;
    }
    out = json::parse(req.body, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
        sendError(res, 400, "The body must be a JSON object.");
        return false;
    }
    return true;
}

std::string bearerToken(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    if (header.size() < 7 || strncasecmp(header.c_str(), "Bearer ", 7) != 0) return "";
    return header.substr(7);
}

std::string cookieValue(const httplib::Request& req) {
    const std::string header = req.get_header_value("Cookie");
    const std::string wanted = std::string(kCookieName) + "=";
    std::size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        const auto end = header.find(';', at);
        const std::string part = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.rfind(wanted, 0) == 0) return part.substr(wanted.size());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

// The Host header's name, lower case, without a port.
std::string hostName(const httplib::Request& req) {
    std::string host = req.get_header_value("Host");
    if (!host.empty() && host.front() == '[') {
        host.resize(std::min(host.size(), host.find(']') + 1));  // an IPv6 literal keeps its brackets
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

std::string imageType(const std::string& bytes) {
    if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
    if (bytes.rfind("\xff\xd8\xff", 0) == 0) return "image/jpeg";
    return "";
}

}  // namespace

SupportServer::SupportServer(ServerSettings settings, SupportService& service, std::ostream* log)
    : settings_(std::move(settings)), service_(service), log_(log) {}

SupportServer::~SupportServer() = default;

std::string SupportServer::load() {
    if (settings_.provider()) {
        const std::string dir = settings_.consoleDir;
        if (!readFile(dir + "/index.html", indexHtml_, 1 << 20) || !readFile(dir + "/console.js", consoleJs_, 1 << 20) ||
            !readFile(dir + "/console.css", consoleCss_, 1 << 20))
            return "cannot read the console's files in " + dir;
        if (!settings_.brandLogoFile.empty()) {
            if (!readFile(settings_.brandLogoFile, logo_, 1024 * 1024) || logo_.empty())
                return "cannot read the logo " + settings_.brandLogoFile + " (at most 1 MiB)";
            logoType_ = imageType(logo_);
            if (logoType_.empty()) return "the logo must be a PNG or JPEG file";
            logoVersion_ = settings_.brandLogoVersion.empty() ? crypto::hex(std::string_view(
                                                                    reinterpret_cast<const char*>(crypto::sha256(logo_).data()), 8))
                                                              : settings_.brandLogoVersion;
        }
    }
    server_ = std::make_unique<httplib::SSLServer>(settings_.certFile.c_str(), settings_.keyFile.c_str());
    if (!server_->is_valid()) return "cannot use the certificate " + settings_.certFile + " with its key";
    routes();
    return "";
}

int SupportServer::bind() {
    if (!server_) return -1;
    if (settings_.port == 0) return server_->bind_to_any_port(settings_.listen);
    return server_->bind_to_port(settings_.listen, settings_.port) ? settings_.port : -1;
}

void SupportServer::run() {
    if (server_) server_->listen_after_bind();
}

void SupportServer::stop() {
    if (server_) server_->stop();
}

void SupportServer::writeLog(const std::string& line) {
    if (!log_) return;
    std::lock_guard guard(logLock_);
    *log_ << line << '\n';
    log_->flush();
}

void SupportServer::routes() {
    auto& s = *server_;
    // A kept-alive connection holds a worker until it goes idle, so idle
    // connections are closed after a second: agents poll every 1.2 s or
    // more, and a worker is then free for each of them in turn rather than
    // pinned to one.
    const int threads = settings_.threads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    s.set_payload_max_length(kMaxRequestBody);
    s.set_keep_alive_timeout(1);
    s.set_read_timeout(10);
    s.set_write_timeout(10);

    // One line per request: no query, header or body, so no secret, code or
    // token reaches the log.
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        writeLog(req.remote_addr + " " + req.method + " " + req.path + " " + std::to_string(res.status));
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const char* message = res.status == 413 ? "The body is too large." : res.status == 404 ? "Not found." : "Bad request.";
        sendError(res, res.status, message);
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendError(res, 500, "The server failed on this request.");
    });
    s.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        if (req.path.rfind("/console", 0) == 0) {
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                           "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("X-Frame-Options", "DENY");
        }
    });

    const bool bothRoles = settings_.origin() && settings_.provider();
    auto isOriginRequest = [this, bothRoles](const httplib::Request& req) {
        if (!bothRoles) return settings_.origin();
        const std::string host = hostName(req);
        for (const auto& name : settings_.originHosts)
            if (host == name) return true;
        return false;
    };

    if (settings_.origin()) {
        s.Get("/ktrmm/ov/vouch", [this](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_param("host")) return sendError(res, 400, "Give the host to vouch for.");
            std::string host = req.get_param_value("host");
            for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto found = settings_.vouched.find(host);
            if (found == settings_.vouched.end()) return send(res, Reply::ok({{"vouched", false}}));
            json reply = {{"vouched", true}};
            if (!found->second.empty()) reply["company"] = found->second;
            send(res, Reply::ok(std::move(reply)));
        });
    }

    s.Get("/ktrmm/ov/brand", [this, isOriginRequest](const httplib::Request& req, httplib::Response& res) {
        if (isOriginRequest(req)) return send(res, Reply::ok({{"available", settings_.originAvailable}}));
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
        send(res, Reply::ok(std::move(reply)));
    });

    if (!settings_.provider()) return;

    if (!logo_.empty()) {
        s.Get("/ktrmm/ov/logo", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(logo_, logoType_.c_str());
        });
    }

    // The agent's exchanges.
    s.Post("/ktrmm/ov/register", [this](const httplib::Request& req, httplib::Response& res) {
        json body;
        if (jsonBody(req, res, body)) send(res, service_.registerAgent(req.remote_addr, body));
    });
    s.Post("/ktrmm/ov/poll", [this](const httplib::Request& req, httplib::Response& res) {
        json body;
        if (jsonBody(req, res, body)) send(res, service_.poll(bearerToken(req), body));
    });
    s.Post("/ktrmm/ov/decide", [this](const httplib::Request& req, httplib::Response& res) {
        json body;
        if (jsonBody(req, res, body)) send(res, service_.decide(bearerToken(req), body));
    });
    s.Post("/ktrmm/ov/end", [this](const httplib::Request& req, httplib::Response& res) {
        json body;
        if (jsonBody(req, res, body)) send(res, service_.end(bearerToken(req)));
    });

    // The console's files.
    auto redirect = [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/console/");
    };
    s.Get("/", redirect);
    s.Get("/console", redirect);
    s.Get("/console/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(indexHtml_, "text/html; charset=utf-8");
    });
    s.Get("/console/console.js", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(consoleJs_, "text/javascript; charset=utf-8");
    });
    s.Get("/console/console.css", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(consoleCss_, "text/css; charset=utf-8");
    });

    // The console's API. Every call but sign-in needs the sign-in cookie.
    // POSTs must be JSON: a page on another site cannot send that without
    // a CORS preflight, which this server never grants.
    auto isJson = [](const httplib::Request& req) {
        const std::string type = req.get_header_value("Content-Type");
        return strncasecmp(type.c_str(), "application/json", 16) == 0;
    };
    s.Post("/console/api/signin", [this, isJson](const httplib::Request& req, httplib::Response& res) {
        if (!isJson(req)) return sendError(res, 415, "Send JSON.");
        json body;
        if (!jsonBody(req, res, body)) return;
        std::string cookie;
        const Reply reply = service_.signIn(req.remote_addr, body, cookie);
        if (!cookie.empty())
            res.set_header("Set-Cookie", std::string(kCookieName) + "=" + cookie + "; Path=/; Max-Age=" +
                                             std::to_string(kCookieSeconds) + "; Secure; HttpOnly; SameSite=Strict");
        send(res, reply);
    });
    s.Post("/console/api/signout", [this, isJson](const httplib::Request& req, httplib::Response& res) {
        if (!isJson(req)) return sendError(res, 415, "Send JSON.");
        service_.signOut(cookieValue(req));
        res.set_header("Set-Cookie", std::string(kCookieName) + "=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict");
        send(res, Reply::ok());
    });

    using EngineerHandler = std::function<Reply(const EngineerSignIn&, const httplib::Request&, const json&)>;
    auto signedIn = [this](EngineerHandler handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            auto engineer = service_.engineer(cookieValue(req));
            if (!engineer) return sendError(res, 401, "Sign in first.");
            json body = json::object();
            if (req.method == "POST" && !jsonBody(req, res, body)) return;
            send(res, handler(*engineer, req, body));
        };
    };
    auto signedInPost = [signedIn, isJson](EngineerHandler handler) {
        auto inner = signedIn(std::move(handler));
        return [inner, isJson](const httplib::Request& req, httplib::Response& res) {
            if (!isJson(req)) return sendError(res, 415, "Send JSON.");
            inner(req, res);
        };
    };
    // The session a console call is about, from its JSON body.
    auto sessionOf = [](const json& body) {
        auto found = body.find("session");
        return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };

    s.Get("/console/api/me", signedIn([](const EngineerSignIn& e, const httplib::Request&, const json&) {
              return Reply::ok({{"name", e.name}});
          }));
    s.Get("/console/api/waiting", signedIn([this](const EngineerSignIn& e, const httplib::Request&, const json&) {
              return service_.waiting(e);
          }));
    s.Get("/console/api/session", signedIn([this](const EngineerSignIn& e, const httplib::Request& req, const json&) {
              return service_.view(e, req.get_param_value("s"));
          }));
    s.Post("/console/api/attach", signedInPost([this](const EngineerSignIn& e, const httplib::Request&, const json& body) {
               return service_.attach(e, body);
           }));
    s.Post("/console/api/ask", signedInPost([this, sessionOf](const EngineerSignIn& e, const httplib::Request&, const json& body) {
               return service_.ask(e, sessionOf(body));
           }));
    s.Post("/console/api/cancel", signedInPost([this, sessionOf](const EngineerSignIn& e, const httplib::Request&, const json& body) {
               return service_.cancel(e, sessionOf(body));
           }));
    s.Post("/console/api/end", signedInPost([this, sessionOf](const EngineerSignIn& e, const httplib::Request&, const json& body) {
               return service_.endByEngineer(e, sessionOf(body));
           }));
}

}  // namespace ov::server
