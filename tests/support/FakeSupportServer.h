#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace ov::test {

class TestPki;

// What the fake answers on one request.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // held back this long before answering
    std::string location;                // Location header, for redirects

    static ScriptedReply json(const nlohmann::json& object, int status = 200);
    static ScriptedReply raw(std::string body, int status = 200);
    static ScriptedReply redirect(std::string location, int status = 302);
    static ScriptedReply silent(std::chrono::milliseconds delay);  // answers only after delay
    ScriptedReply after(std::chrono::milliseconds wait) const;
};

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // decoded parameters, "k=v&..." in the server's order
    std::map<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remotePort = 0;  // the client's side of the connection

    // First header of that name (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    nlohmann::json json() const;  // the body parsed, or a discarded value
};

// An in-process HTTPS server on 127.0.0.1 that answers scripted replies per
// path and records every request. Unscripted paths answer 404.
// Thread: all methods may be called from any thread.
class FakeSupportServer {
  public:
    explicit FakeSupportServer(const TestPki& pki);
    ~FakeSupportServer();

    int port() const { return port_; }
    // "https://localhost:<port>"
    std::string baseUrl() const;

    // The reply for every request to path from now on.
    void reply(const std::string& path, ScriptedReply reply);
    // Replies used once each, in order, before the standing reply.
    void replyOnce(const std::string& path, ScriptedReply reply);
    // A reply computed from the request.
    void replyWith(const std::string& path,
                   std::function<ScriptedReply(const RecordedRequest&)> responder);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    // Waits until at least count requests to path were recorded.
    bool waitForRequests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    ScriptedReply answerFor(const RecordedRequest& request);
    static void shutDownAcceptedConnections(int port);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread listener_;
    int port_ = 0;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, std::deque<ScriptedReply>> once_;
    std::map<std::string, ScriptedReply> standing_;
    std::map<std::string, std::function<ScriptedReply(const RecordedRequest&)>> responders_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace ov::test
