#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::server {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the engine read it. The path is the raw target up to "?";
// nothing in it is percent-decoded.
struct HttpRequest {
    std::string remoteAddress;  // IPv4 dotted or IPv6 text; a mapped IPv4 address in its IPv4 form
    std::string method;
    std::string path;
    std::string query;  // after "?", raw
    HttpHeaders headers;
    std::string body;

    // The first header of that name (any case), or "".
    std::string header(std::string_view name) const;
    bool hasParam(std::string_view name) const;
    // The first query parameter of that name, percent-decoded ("+" is a space), or "".
    std::string param(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
};

// What a request may bring as its body, decided from its headers alone.
struct BodyRule {
    std::size_t maxBytes = 0;
    std::optional<HttpResponse> refusal;
};

// Answers a request. Call it exactly once, from any thread, at any later time;
// calls after the first, or after the connection has gone, do nothing.
using HttpResponder = std::function<void(HttpResponse)>;

// Where the engine stops a client from holding more than its share.
struct HttpLimits {
    int threads =
        2;  // threads that serve every connection (TLS handshakes have one more of their own)
    std::size_t maxHeaderBytes = 16 * 1024;  // request line and every header together
    std::size_t maxHeaderCount = 64;
    std::size_t maxBodyBytes = 1024 * 1024;
    // Request bodies being read, all connections together; a request whose
    // body would pass it is answered 503 before any of the body is read.
    std::size_t bodyBudgetBytes = 64 * 1024 * 1024;
    std::chrono::milliseconds handshakeTimeout{10'000};
    std::chrono::milliseconds headerTimeout{
        10'000};  // from the request's first byte to its last header
    std::chrono::milliseconds bodyTimeout{30'000};
    std::chrono::milliseconds idleTimeout{60'000};  // between requests on a kept-alive connection
    std::chrono::milliseconds writeTimeout{30'000};
    int maxConnections = 15'000;
    int maxConnectionsPerAddress = 64;
    int backlog = 4096;
};

// What the engine is doing, for the operators' metrics.
struct HttpEngineStats {
    int connections = 0;           // open, their TLS handshake included
    std::uint64_t handshakes = 0;  // TLS handshakes completed since start
    std::uint64_t handshakeFailures = 0;
    int requestsInFlight = 0;    // handed to the handler and not yet answered
    std::uint64_t requests = 0;  // handed to the handler since start
};

// An HTTPS/1.1 server on Boost.Beast over Asio and OpenSSL. A few threads
// serve every connection; each connection reads one request, hands it to the
// handler and reads the next only once the answer is written, so requests
// pipelined on one connection are answered in order. A handler may answer
// later from any thread, or after a timer (after()), without holding a thread.
// Thread: load(), bind() and run() on one thread (run() blocks until stop());
// stop(), reload() and after() from any thread.
class HttpEngine {
  public:
    struct Hooks {
        // Every parsed request within the limits.
        std::function<void(HttpRequest, HttpResponder)> handle;
        // Called once a request's headers are read and before any of its body
        // is: the largest body this request may bring, or the answer that
        // refuses it at once (and closes the connection). Unset: maxBodyBytes.
        std::function<BodyRule(const HttpRequest&)> bodyRule;
        // The answer to a request the engine refuses itself (400, 413, 431).
        std::function<HttpResponse(int status)> refusal;
        // After each answer has been handed to the connection, with as much
        // of the request as was read.
        std::function<void(const HttpRequest&, int status)> answered;
    };

    HttpEngine(HttpLimits limits, Hooks hooks);
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    // Reads the certificate chain and key. Answers an error, or "".
    std::string load(const std::string& certFile, const std::string& keyFile);
    // Reads them again for the connections that start from now on; those
    // open keep theirs. Any thread, while running. Answers an error, or ""
    // (the old pair stays in use after an error).
    std::string reload(const std::string& certFile, const std::string& keyFile);
    // Listens on address:port (0 picks a free port). Answers the port, or -1.
    int bind(const std::string& address, int port);
    // Serves on limits.threads threads (the caller's among them) and the
    // handshake thread until stop().
    void run();
    void stop();
    // Stops accepting connections (any thread). Requests on the connections
    // already open are still read and answered, each answer closing its
    // connection, until stop().
    void drain();
    HttpEngineStats stats() const;
    // Runs task on a serving thread once delay has passed, unless the engine stops first.
    void after(std::chrono::milliseconds delay, std::function<void()> task);

    const HttpLimits& limits() const { return limits_; }

    class Impl;

  private:
    HttpLimits limits_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::server
