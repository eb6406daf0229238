#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

// Development and test settings of the HTTPS stack. Without them the system's
// trust store and DNS are used; certificate checks are never switched off.
struct TransportSettings {
    // A PEM file of extra certificate authorities, trusted besides the system's.
    std::string caFile;
    // curl connect-to entries "HOST:PORT:CONNECT_HOST:CONNECT_PORT".
    std::vector<std::string> connectTo;

    // Reads ORVELA_CA_FILE and ORVELA_CONNECT_TO (comma-separated entries).
    static TransportSettings fromEnvironment();
    static std::vector<std::string> parseConnectTo(std::string_view commaSeparated);
};

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;                                          // POST only
    // Given up after this long without a byte sent or received (connecting included).
    std::chrono::milliseconds timeout{20000};
    std::chrono::milliseconds waitLimit{23000};  // the longest the caller is kept waiting
    std::size_t maxBodyBytes = 0;                // longest body kept; reading stops past it
    // A connection of its own, closed after the reply. curl resends a request
    // once when a kept-alive connection turns out to be dead after sending it;
    // on a fresh connection it never does, so the server sees it at most once.
    bool freshConnection = false;
};

// Why no usable reply arrived. Callers act on the status alone; the kind is
// for tests and the debug log.
enum class HttpFailure {
    none,
    refusedUrl,  // not an https URL: nothing was sent
    connect,     // name not resolved, connection refused or unreachable
    tls,         // handshake or certificate check failed
    timeout,     // idle for the request's time-out, or past its wait limit
    tooLarge,    // answered, but the body is longer than maxBodyBytes (status kept)
    abandoned,   // the caller's stop token was set
    other,       // any other transport error
};
const char* describe(HttpFailure failure);

struct HttpReply {
    // HTTP status, or 0 when no response arrived (refused URL, transport error, time-out).
    int status = 0;
    // The body when it is 1..maxBodyBytes long; none when empty or too long.
    std::optional<std::string> body;
    HttpFailure failure = HttpFailure::none;
};

// Blocking HTTPS over libcurl. Each calling thread has its own handle and keeps
// its own connection alive between calls, since curl cannot share one
// connection cache between threads that transfer at the same time; threads
// share only DNS answers and TLS sessions. The trust store (the system's CAs
// plus the extra CA file) is loaded once per process. Only https URLs are
// requested and redirects are never followed: a 3xx is the final answer.
// With ORVELA_LOG=debug, one line per request goes to stderr: method, host
// and path (no query), status, failure kind and time; never a header or body.
// Thread: perform() may be called from any thread, several at a time.
class HttpTransport {
  public:
    static HttpTransport& shared();

    // Blocks until the reply, a time-out, or stop being requested on `stop`
    // (then the transfer is dropped within a few milliseconds, status 0).
    HttpReply perform(const HttpRequest& request, std::stop_token stop = {});

    // Replaces the settings read from the environment at first use.
    void setSettings(TransportSettings settings);
    TransportSettings settings() const;

  private:
    HttpTransport();
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    struct Shared;
    struct Sender;
    std::shared_ptr<Shared> currentShared(std::uint64_t* generation) const;
    HttpReply transfer(const HttpRequest& request, std::stop_token stop);

    mutable std::mutex settingsLock_;
    TransportSettings settings_;      // guarded by settingsLock_
    std::shared_ptr<Shared> shared_;  // guarded by settingsLock_; replaced with the settings
    std::uint64_t generation_ = 0;    // guarded by settingsLock_; counts settings changes
};

// True when text parses as a URL whose scheme is exactly "https".
bool isHttpsUrl(std::string_view text);

}  // namespace ov
