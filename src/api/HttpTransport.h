#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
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
    std::chrono::milliseconds timeout{20000};    // connect and idle limit of the request itself
    std::chrono::milliseconds waitLimit{23000};  // the longest the caller is kept waiting
    std::size_t maxBodyBytes = 0;                // longest body kept; reading stops past it
};

struct HttpReply {
    // HTTP status, or 0 when no response arrived (refused URL, transport error, time-out).
    int status = 0;
    // The body when it is 1..maxBodyBytes long; none when empty or too long.
    std::optional<std::string> body;
};

// Blocking HTTPS over libcurl with one connection cache for the whole process,
// so connections are reused across calls and threads. Only https URLs are
// requested and redirects are never followed: a 3xx is the final answer.
// Thread: perform() may be called from any thread, several at a time.
class HttpTransport {
public:
    static HttpTransport& shared();

    HttpReply perform(const HttpRequest& request);

    // Replaces the settings read from the environment at first use.
    void setSettings(TransportSettings settings);
    TransportSettings settings() const;

private:
    HttpTransport();
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    struct Shared;
    Shared* shared_;

    mutable std::mutex settingsLock_;
    TransportSettings settings_;
};

// True when text parses as a URL whose scheme is exactly "https".
bool isHttpsUrl(std::string_view text);

}  // namespace ov
