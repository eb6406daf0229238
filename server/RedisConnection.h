#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::server {

// Where a Redis server is and how to reach it.
struct RedisEndpoint {
    std::string host = "127.0.0.1";
    int port = 6379;
    bool tls = false;      // rediss://: TLS with the certificate checked against caFile and host
    std::string caFile;    // PEM; empty trusts the system's authorities
    std::string password;  // AUTH after connecting when not empty; never logged
    std::chrono::milliseconds timeout{1500};  // connect, TLS handshake and each exchange
    // After a failed connect, calls fail at once for this long instead of waiting again.
    std::chrono::milliseconds retryAfter{250};
};

// "redis://host:port" or "rediss://host:port" (port optional, IPv6 in
// brackets) into endpoint; answers an error message, or "".
std::string parseRedisUrl(const std::string& url, RedisEndpoint& endpoint);

// One reply of Redis, copied out of hiredis's form.
struct RedisReply {
    enum class Type { Nil, Status, Error, Integer, String, Array };
    Type type = Type::Nil;
    std::string text;  // Status, Error and String
    long long integer = 0;
    std::vector<RedisReply> elements;  // Array

    bool isError() const { return type == Type::Error; }
};

// Round trips to Redis from this process, every connection together.
struct RedisTraffic {
    std::atomic<std::uint64_t> roundTrips{0};  // exchanges answered
    std::atomic<std::uint64_t> failures{0};    // calls that got no answer (unreachable, timed out)
};

// One connection to Redis: hiredis speaks the protocol (its command
// formatter and reply reader), Boost.Asio carries the bytes, over OpenSSL
// when the endpoint asks for TLS, so Debian's hiredis (built without TLS)
// serves both. Blocking calls bounded by the endpoint's timeout; a failure
// drops the connection and the next call connects again.
// Thread: one caller at a time (its owner holds a lock around it).
class RedisConnection {
  public:
    explicit RedisConnection(RedisEndpoint endpoint);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    using Command = std::vector<std::string>;
    // Sends the commands in one write and reads one reply per command: one
    // round trip. None when Redis cannot be reached or does not answer in
    // time. Error replies of single commands are replies, not failures.
    std::optional<std::vector<RedisReply>> pipeline(const std::vector<Command>& commands);
    std::optional<RedisReply> command(const Command& command);

    static RedisTraffic& traffic();

    // Why the last call failed, for a log line (never holds the password).
    const std::string& lastError() const { return lastError_; }

  private:
    struct Link;
    bool connect(std::chrono::steady_clock::time_point deadline);
    // pipeline's exchange, sent again once on a fresh connection when a kept one was closed.
    std::optional<std::vector<RedisReply>> exchangeAgainOnce(const std::vector<Command>& commands);
    // Writes bytes (count commands) on the open link and reads their replies; drops the link on
    // failure.
    std::optional<std::vector<RedisReply>> exchange(const std::string& bytes, std::size_t count,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    bool& timedOut);
    void drop(const std::string& why);

    RedisEndpoint endpoint_;
    std::unique_ptr<Link> link_;
    std::chrono::steady_clock::time_point nextAttempt_{};
    std::string lastError_;
};

}  // namespace ov::server
