#include "RedisConnection.h"

#include <hiredis/hiredis.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

namespace ov::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Deadline = std::chrono::steady_clock::time_point;

RedisReply copied(const redisReply& reply) {
    RedisReply out;
    switch (reply.type) {
        case REDIS_REPLY_STRING:
            out.type = RedisReply::Type::String;
            break;
        case REDIS_REPLY_STATUS:
            out.type = RedisReply::Type::Status;
            break;
        case REDIS_REPLY_ERROR:
            out.type = RedisReply::Type::Error;
            break;
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::Integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::Array;
            break;
        default:
            out.type = RedisReply::Type::Nil;
            break;
    }
    if (reply.str) out.text.assign(reply.str, reply.len);
    out.integer = reply.integer;
    for (std::size_t i = 0; i < reply.elements; ++i)
        out.elements.push_back(copied(*reply.element[i]));
    return out;
}

// The commands as Redis reads them, back to back.
std::string wireForm(const std::vector<RedisConnection::Command>& commands) {
    std::string bytes;
    for (const auto& command : commands) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const std::string& arg : command) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        char* formatted = nullptr;
        const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()),
                                                  argv.data(), lengths.data());
        if (length < 0) throw std::bad_alloc();  // its only failure
        bytes.append(formatted, static_cast<std::size_t>(length));
        redisFreeCommand(formatted);
    }
    return bytes;
}

}  // namespace

std::string parseRedisUrl(const std::string& url, RedisEndpoint& endpoint) {
    std::string rest;
    if (url.rfind("redis://", 0) == 0) {
        endpoint.tls = false;
        rest = url.substr(8);
    } else if (url.rfind("rediss://", 0) == 0) {
        endpoint.tls = true;
        rest = url.substr(9);
    } else {
        return "a Redis address starts with redis:// or rediss://";
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos)
        return "give the Redis password in a file or the environment, not in the address";
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return "an IPv6 Redis address needs its closing ]";
        endpoint.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return "the Redis address has text after the ]";
            port = rest.substr(close + 2);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        endpoint.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        endpoint.host = rest;
    }
    if (endpoint.host.empty()) return "the Redis address needs a host";
    endpoint.port = 6379;
    if (!port.empty()) {
        int value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
            return "the Redis port must be a number from 1 to 65535";
        endpoint.port = value;
    }
    return "";
}

// One open connection: its own I/O context, so every step runs here on the
// caller's thread until it completes or the deadline passes.
struct RedisConnection::Link {
    asio::io_context io;
    asio::ssl::context tlsContext{asio::ssl::context::tls_client};
    asio::ssl::stream<tcp::socket> stream{io, tlsContext};
    bool tls = false;
    std::unique_ptr<redisReader, void (*)(redisReader*)> reader{redisReaderCreate(),
                                                                redisReaderFree};

    // Starts one asynchronous step and runs it to its end or the deadline;
    // a step past the deadline is cut off by closing the socket.
    template <typename Start>
    error_code run(Start start, Deadline deadline) {
        error_code result;
        bool done = false;
        start([&](error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        io.restart();
        io.run_until(deadline);
        if (done) return result;
        error_code ignored;
        stream.next_layer().close(ignored);
        io.restart();
        io.run();  // the cut-off step's handler
        return asio::error::timed_out;
    }

    error_code write(const std::string& bytes, Deadline deadline) {
        return run(
            [&](auto handler) {
                if (tls)
                    asio::async_write(stream, asio::buffer(bytes), handler);
                else
                    asio::async_write(stream.next_layer(), asio::buffer(bytes), handler);
            },
            deadline);
    }

    // Reads until the reader holds one whole reply.
    std::optional<RedisReply> reply(Deadline deadline, std::string& why, bool& timedOut) {
        char buffer[16 * 1024];
        for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
                why = "Redis sent something that is not its protocol";
                return std::nullopt;
            }
            if (raw) {
                RedisReply out = copied(*static_cast<redisReply*>(raw));
                freeReplyObject(raw);
                return out;
            }
            std::size_t got = 0;
            const error_code ec = run(
                [&](auto handler) {
                    auto counted = [&got, handler](error_code e, std::size_t n) mutable {
                        got = n;
                        handler(e);
                    };
                    if (tls)
                        stream.async_read_some(asio::buffer(buffer), counted);
                    else
                        stream.next_layer().async_read_some(asio::buffer(buffer), counted);
                },
                deadline);
            if (ec) {
                timedOut = ec == asio::error::timed_out;
                why = timedOut ? "Redis did not answer in time"
                               : "the connection to Redis failed: " + ec.message();
                return std::nullopt;
            }
            redisReaderFeed(reader.get(), buffer, got);
        }
    }
};

RedisConnection::RedisConnection(RedisEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

RedisConnection::~RedisConnection() = default;

void RedisConnection::drop(const std::string& why) {
    link_.reset();
    lastError_ = why;
}

bool RedisConnection::connect(Deadline deadline) {
    auto link = std::make_unique<Link>();
    link->tls = endpoint_.tls;
    const std::string target = endpoint_.host + ":" + std::to_string(endpoint_.port);
    auto fail = [&](const std::string& why) {
        lastError_ = why;
        nextAttempt_ = std::chrono::steady_clock::now() + endpoint_.retryAfter;
        return false;
    };

    tcp::resolver resolver(link->io);
    tcp::resolver::results_type addresses;
    error_code ec = link->run(
        [&](auto handler) {
            resolver.async_resolve(
                endpoint_.host, std::to_string(endpoint_.port),
                [&addresses, handler](error_code e, tcp::resolver::results_type found) mutable {
                    addresses = std::move(found);
                    handler(e);
                });
        },
        deadline);
    if (ec) return fail("cannot resolve the Redis host " + endpoint_.host + ": " + ec.message());
    ec = link->run(
        [&](auto handler) { asio::async_connect(link->stream.next_layer(), addresses, handler); },
        deadline);
    if (ec) return fail("cannot connect to Redis at " + target + ": " + ec.message());
    error_code ignored;
    link->stream.next_layer().set_option(tcp::no_delay(true), ignored);

    if (endpoint_.tls) {
        // The certificate is always checked: against the given authority, and for the host's name
        // or address. The stream's TLS object already exists: the mode is set on it, not only on
        // the context.
        if (endpoint_.caFile.empty())
            link->tlsContext.set_default_verify_paths(ec);
        else
            link->tlsContext.load_verify_file(endpoint_.caFile, ec);
        if (ec)
            return fail("cannot read the Redis CA file " + endpoint_.caFile + ": " + ec.message());
        link->stream.set_verify_mode(asio::ssl::verify_peer);
        link->stream.set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
        error_code notAddress;
        asio::ip::make_address(endpoint_.host, notAddress);
        if (notAddress)
            SSL_set_tlsext_host_name(link->stream.native_handle(), endpoint_.host.c_str());
        ec = link->run(
            [&](auto handler) {
                link->stream.async_handshake(asio::ssl::stream_base::client, handler);
            },
            deadline);
        if (ec) return fail("TLS with Redis at " + target + " failed: " + ec.message());
    }
    link_ = std::move(link);

    if (!endpoint_.password.empty()) {
        bool timedOut = false;
        auto reply = exchange(wireForm({{"AUTH", endpoint_.password}}), 1, deadline, timedOut);
        if (!reply) return fail(lastError_);
        if (reply->front().isError()) {
            link_.reset();
            return fail("Redis refused the password: " + reply->front().text);
        }
    }
    return true;
}

RedisTraffic& RedisConnection::traffic() {
    static RedisTraffic traffic;
    return traffic;
}

std::optional<std::vector<RedisReply>> RedisConnection::pipeline(
    const std::vector<Command>& commands) {
    auto replies = exchangeAgainOnce(commands);
    ++(replies ? traffic().roundTrips : traffic().failures);
    return replies;
}

std::optional<std::vector<RedisReply>> RedisConnection::exchangeAgainOnce(
    const std::vector<Command>& commands) {
    const std::string bytes = wireForm(commands);
    const Deadline deadline = std::chrono::steady_clock::now() + endpoint_.timeout;
    // A kept connection may have been closed by Redis (a restart) while idle:
    // such a failure is found at once, and the commands go again once on a
    // fresh connection. A timeout is not retried.
    const bool kept = link_ != nullptr;
    if (!kept) {
        if (std::chrono::steady_clock::now() < nextAttempt_)
            return std::nullopt;  // lastError_ still says why
        if (!connect(deadline)) return std::nullopt;
    }
    bool timedOut = false;
    auto replies = exchange(bytes, commands.size(), deadline, timedOut);
    if (replies || !kept || timedOut) return replies;
    if (!connect(deadline)) return std::nullopt;
    return exchange(bytes, commands.size(), deadline, timedOut);
}

std::optional<std::vector<RedisReply>> RedisConnection::exchange(const std::string& bytes,
                                                                 std::size_t count,
                                                                 Deadline deadline,
                                                                 bool& timedOut) {
    if (const error_code ec = link_->write(bytes, deadline)) {
        timedOut = ec == asio::error::timed_out;
        drop(timedOut ? "Redis did not take the command in time"
                      : "the connection to Redis failed: " + ec.message());
        return std::nullopt;
    }
    std::vector<RedisReply> replies;
    replies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string why;
        auto reply = link_->reply(deadline, why, timedOut);
        if (!reply) {
            drop(why);
            return std::nullopt;
        }
        replies.push_back(std::move(*reply));
    }
    return replies;
}

std::optional<RedisReply> RedisConnection::command(const Command& command) {
    auto replies = pipeline({command});
    if (!replies) return std::nullopt;
    return std::move(replies->front());
}

}  // namespace ov::server
