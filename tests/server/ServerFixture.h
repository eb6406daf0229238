#pragma once

#include <httplib.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "Crypto.h"
#include "EngineerAccounts.h"
#include "MemoryStore.h"
#include "SupportServer.h"
#include "TestPki.h"

namespace ov::server::test {

using nlohmann::json;

struct HttpReply {
    int status = 0;
    json body;
    httplib::Headers headers;
};

// The real server on a free loopback port, in both roles, with a manual
// clock, spoken to over HTTPS with certificate checks on.
class ServerFixture {
  public:
    static constexpr char kPassword[] = "correct horse battery staple";
    static constexpr int kTestCost = 10;  // scrypt's N = 2^10: quick in tests, the format the same

    // relay: where live media is kept (null: the server's memory).
    explicit ServerFixture(SupportService::Options options = defaults(),
                           const std::function<void(ServerSettings&)>& configure = {},
                           std::unique_ptr<MediaRelay> relay = nullptr)
        : pki_({"localhost", "127.0.0.1", "support.fernwick.test", "orvela.brenmoor.com"}),
          accounts_(pki_.directory() + "/accounts", std::chrono::milliseconds(0)),
          service_(store_, clock_, accounts_, options) {
        // A refused upload closes the connection while the client still writes;
        // the write must fail, not end the test with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        for (const char* name : {"Sam", "Kit", "Sam Okafor"})
            if (std::string problem = accounts_.add(name, kPassword, kTestCost); !problem.empty())
                throw std::runtime_error(problem);
        ServerSettings settings;
        settings.accountsFile = pki_.directory() + "/accounts";
        settings.port = 0;
        settings.certFile = pki_.certFile();
        settings.keyFile = pki_.keyFile();
        settings.originHosts = {"orvela.brenmoor.com"};
        settings.vouched = {{"support.fernwick.test", "Fernwick IT"}, {"plain.example.test", ""}};
        settings.providerHost = "support.fernwick.test";
        settings.publicUrl = "https://support.fernwick.test";
        settings.consoleDir = ORVELA_TEST_CONSOLE_DIR;
        if (configure) configure(settings);
        settings_ = settings;
        server_ = std::make_unique<SupportServer>(settings, service_, &log_, std::move(relay));
        if (const std::string problem = server_->load(); !problem.empty())
            throw std::runtime_error(problem);
        port_ = server_->bind();
        if (port_ <= 0) throw std::runtime_error("bind failed");
        listener_ = std::thread([this] { server_->run(); });
    }

    ~ServerFixture() { stop(); }

    void stop() {
        if (!listener_.joinable()) return;
        server_->stop();
        listener_.join();
    }

    static SupportService::Options defaults() {
        SupportService::Options options;
        options.registerLimit = 3;
        options.registerNetLimit = 5;
        options.registerWideLimit = 8;
        options.registerFamilyLimit = 30;
        options.codeFailLimit = 3;
        options.codeFailAddressLimit = 5;
        options.codeFailTotalLimit = 7;
        // Held back for real time by the engine's timers: short here.
        options.signInDelayStep = std::chrono::milliseconds(20);
        options.signInDelayMax = std::chrono::milliseconds(160);
        return options;
    }

    std::unique_ptr<httplib::SSLClient> client() const {
        auto client = std::make_unique<httplib::SSLClient>("localhost", port_);
        client->set_ca_cert_path(pki_.caFile().c_str());
        client->enable_server_certificate_verification(true);
        client->set_read_timeout(10, 0);
        return client;
    }

    HttpReply request(const std::string& method, const std::string& path,
                      const std::string& body = "", httplib::Headers headers = {},
                      const std::string& contentType = "application/json") const {
        auto c = client();
        httplib::Result result = method == "GET"
                                     ? c->Get(path.c_str(), headers)
                                     : c->Post(path.c_str(), headers, body, contentType.c_str());
        HttpReply reply;
        if (!result) return reply;
        reply.status = result->status;
        reply.headers = result->headers;
        reply.body = json::parse(result->body, nullptr, false);
        return reply;
    }

    HttpReply agentPost(const std::string& path, const json& body,
                        const std::string& secret) const {
        httplib::Headers headers;
        if (!secret.empty()) headers.emplace("Authorization", "Bearer " + secret);
        return request("POST", path, body.dump(), headers);
    }

    struct Registration {
        std::string secret;
        std::string code;
        std::string id;
        long long expires = 0;
    };
    Registration registerAgent(const json& body = {{"host", "ws-14"},
                                                   {"user", "Ada Byrne"},
                                                   {"os", "Linux 6.1.0"},
                                                   {"version", "1.0.2"}}) const {
        const HttpReply reply = request("POST", "/ktrmm/ov/register", body.dump());
        if (reply.status != 200)
            throw std::runtime_error("registration failed: " + reply.body.dump());
        Registration out;
        out.secret = reply.body["secret"];
        out.code = reply.body["code"];
        out.expires = reply.body["expires"];
        out.id = out.secret.substr(0, out.secret.find('.'));
        return out;
    }

    json poll(const std::string& secret) const {
        const HttpReply reply = agentPost("/ktrmm/ov/poll", json::object(), secret);
        if (reply.status != 200)
            throw std::runtime_error("poll failed with " + std::to_string(reply.status));
        return reply.body;
    }

    // Signs an engineer in; answers the cookie header to send.
    std::string signIn(const std::string& name) const {
        const HttpReply reply = request("POST", "/console/api/signin",
                                        json{{"name", name}, {"password", kPassword}}.dump());
        for (const auto& [key, value] : reply.headers)
            if (key == "Set-Cookie") return value.substr(0, value.find(';'));
        throw std::runtime_error("sign-in failed: " + reply.body.dump());
    }

    HttpReply console(const std::string& path, const std::string& cookie,
                      const json* body = nullptr) const {
        httplib::Headers headers;
        if (!cookie.empty()) headers.emplace("Cookie", cookie);
        return body ? request("POST", "/console/api/" + path, body->dump(), headers)
                    : request("GET", "/console/api/" + path, "", headers);
    }
    HttpReply console(const std::string& path, const std::string& cookie, const json& body) const {
        return console(path, cookie, &body);
    }

    // The session's console view after claiming a code.
    std::string attach(const std::string& cookie, const std::string& code) const {
        const HttpReply reply = console("attach", cookie, json{{"code", code}});
        if (reply.status != 200) throw std::runtime_error("attach failed: " + reply.body.dump());
        return reply.body["session"]["id"];
    }

    // A live session claimed by Sam: the agent's secret, the session and live ids.
    struct Live {
        std::string secret, session, liveId, cookie;
    };
    Live makeLive() {
        Live live;
        const auto agent = registerAgent();
        live.secret = agent.secret;
        live.cookie = signIn("Sam");
        live.session = attach(live.cookie, agent.code);
        if (console("ask", live.cookie, json{{"session", live.session}}).status != 200)
            throw std::runtime_error("the engineer could not ask");
        const json asking = poll(agent.secret);
        if (agentPost("/ktrmm/ov/decide", {{"id", asking["consent"]["id"]}, {"decision", "allow"}},
                      agent.secret)
                .status != 200)
            throw std::runtime_error("the person's decision was refused");
        live.liveId = poll(agent.secret)["live"]["id"];
        return live;
    }

    // The access log; stops the server first so no request is still writing it.
    std::string stopAndReadLog() {
        stop();
        return log_.str();
    }

    ov::test::TestPki pki_;
    ManualClock clock_;
    MemoryStore store_;
    EngineerAccounts accounts_;
    SupportService service_;
    std::ostringstream log_;
    ServerSettings
        settings_;  // as the server was made, for a second node in front of the same store
    std::unique_ptr<SupportServer> server_;
    std::thread listener_;
    int port_ = 0;
};

}  // namespace ov::server::test
