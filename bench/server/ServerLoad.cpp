// orvela_server_load: the reference server under many agents and under
// hostile clients. Each step starts a fresh orvela-server, drives it from
// this process over loopback (one kept-alive TLS connection per agent, each
// agent on its own 127.x.y.z source address) and prints the poll latencies,
// the errors and the server's CPU and memory. See bench/README.md.
//
// Usage: orvela_server_load SERVER_BINARY [STEP...] [--seconds N]
// Steps: agents-1000, agents-2000, agents-5000, agents-5000-scraped, agents-1000-fast,
//        header-flood, idle-flood, slow-header, body-memory, signin-lockout,
//        waiting-flood (default: all of them), and
//        redis-2000: the same agents and pace against one node in memory,
//        then against two nodes sharing a redis-server of the step's own
//        (each agent registers on one node and polls the other).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "TestPki.h"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

// --- The server under test --------------------------------------------------

struct ServerUsage {
    double cpuSeconds = 0;
    long peakRssKb = 0;
    long rssKb = 0;
};

class ServerUnderTest {
  public:
    ServerUnderTest(const std::string& binary, const ov::test::TestPki& pki,
                    const std::string& work, const std::vector<std::string>& extra = {},
                    const std::string& name = "server") {
        const std::string accounts = work + "/accounts";
        std::remove(accounts.c_str());
        addEngineer(binary, accounts);
        log_ = work + "/" + name + ".log";
        std::vector<std::string> argv{binary,
                                      "--listen",
                                      "127.0.0.1",
                                      "--port",
                                      "0",
                                      "--cert",
                                      pki.certFile(),
                                      "--key",
                                      pki.keyFile(),
                                      "--provider-host",
                                      "support.fernwick.test",
                                      "--accounts",
                                      accounts,
                                      "--register-limit",
                                      "1000000",
                                      "--register-net-limit",
                                      "1000000",
                                      "--register-wide-limit",
                                      "1000000",
                                      "--register-family-limit",
                                      "1000000",
                                      "--max-waiting",
                                      "1000000",
                                      "--metrics-listen",
                                      "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::remove(log_.c_str());
        process_ = std::make_unique<ov::test::ChildProcess>(argv, std::vector<std::string>{}, log_);
        const auto deadline = Clock::now() + 10s;
        while (port_ <= 0 && Clock::now() < deadline) {
            const std::string text = ov::test::readFileText(log_);
            if (const auto at = text.find("listening on https://127.0.0.1:");
                at != std::string::npos) {
                port_ = std::atoi(text.c_str() + at + 31);
                if (const auto metrics = text.find("metrics on http://127.0.0.1:");
                    metrics != std::string::npos)
                    metricsPort_ = std::atoi(text.c_str() + metrics + 28);
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        if (port_ <= 0)
            throw std::runtime_error("the server did not start: " + ov::test::readFileText(log_));
    }

    int port() const { return port_; }
    int metricsPort() const { return metricsPort_; }
    pid_t pid() const { return process_->pid(); }
    // The one engineer account, "Sam", and its password (random per run).
    const std::string& password() const { return password_; }
    ServerUsage usage() const {
        return {ov::bench::processCpuSeconds(pid()), ov::bench::processStatusKb(pid(), "VmHWM"),
                ov::bench::processStatusKb(pid(), "VmRSS")};
    }

  private:
    void addEngineer(const std::string& binary, const std::string& accounts) {
        std::random_device random;
        for (int i = 0; i < 4; ++i) password_ += std::to_string(random());
        FILE* command = popen((binary + " account add Sam --accounts " + accounts).c_str(), "w");
        if (!command) throw std::runtime_error("cannot run the account command");
        std::fputs((password_ + "\n").c_str(), command);
        if (pclose(command) != 0) throw std::runtime_error("cannot add the engineer account");
    }

    std::string log_;
    std::string password_;
    std::unique_ptr<ov::test::ChildProcess> process_;
    int port_ = 0;
    int metricsPort_ = 0;
};

// A redis-server of the step's own on a free loopback port, nothing saved.
class RedisUnderTest {
  public:
    explicit RedisUnderTest(const std::string& work) {
        tcp::acceptor probe(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port_ = probe.local_endpoint().port();
        probe.close();
        process_ = std::make_unique<ov::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port",
                                     std::to_string(port_), "--save", "", "--appendonly", "no",
                                     "--dir", work},
            std::vector<std::string>{}, work + "/redis.log");
        const auto deadline = Clock::now() + 10s;
        while (ov::test::readFileText(work + "/redis.log").find("Ready to accept connections") ==
               std::string::npos) {
            if (Clock::now() > deadline)
                throw std::runtime_error("redis-server did not start: " +
                                         ov::test::readFileText(work + "/redis.log"));
            std::this_thread::sleep_for(20ms);
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }

  private:
    net::io_context io_;
    int port_ = 0;
    std::unique_ptr<ov::test::ChildProcess> process_;
};

// --- Measurements -----------------------------------------------------------

// What one client thread saw; merged at the end of a step.
struct Tally {
    std::vector<double> latencyMs;  // of polls answered within the measured window
    long errors = 0;                // failed polls, dropped connections, time-outs within it
    long reconnects = 0;
    const std::atomic<bool>* measuring = nullptr;

    bool counting() const { return measuring->load(); }
    void merge(const Tally& other) {
        latencyMs.insert(latencyMs.end(), other.latencyMs.begin(), other.latencyMs.end());
        errors += other.errors;
        reconnects += other.reconnects;
    }

    double percentile(double p) {
        if (latencyMs.empty()) return 0;
        std::sort(latencyMs.begin(), latencyMs.end());
        const auto at = static_cast<std::size_t>(p * static_cast<double>(latencyMs.size() - 1));
        return latencyMs[at];
    }
};

std::string sourceAddress(int block, int index) {
    return "127." + std::to_string(block) + "." + std::to_string(index / 250) + "." +
           std::to_string(index % 250 + 1);
}

// --- One agent: register once, then poll on its kept-alive connection ------

// A socket that connects from its own loopback source address, so that each
// simulated client counts as a separate address at the server.
template <typename Socket>
ErrorCode openFrom(Socket& socket, const std::string& source) {
    ErrorCode ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(net::ip::make_address(source), 0), ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    return ec;
}

// One request written on a TLS connection and its whole answer read: the
// status, and the body by its Content-Length. The owner keeps it alive
// until done runs.
class Exchange {
  public:
    using Done = std::function<void(const ErrorCode&, int status, const std::string& body)>;

    void run(ssl::stream<tcp::socket>& stream, std::string request, Done done) {
        request_ = std::move(request);
        net::async_write(stream, net::buffer(request_),
                         [this, &stream, done](const ErrorCode& ec, std::size_t) {
                             if (ec) return done(ec, 0, "");
                             net::async_read_until(
                                 stream, net::dynamic_buffer(received_), "\r\n\r\n",
                                 [this, &stream, done](const ErrorCode& ec, std::size_t headerEnd) {
                                     if (ec) return done(ec, 0, "");
                                     readBody(stream, headerEnd, done);
                                 });
                         });
    }

    // Forgets what was read: the connection is gone.
    void clear() { received_.clear(); }

  private:
    void readBody(ssl::stream<tcp::socket>& stream, std::size_t headerEnd, Done done) {
        const std::string header = received_.substr(0, headerEnd);
        const int status = header.size() > 12 ? std::atoi(header.c_str() + 9) : 0;
        std::size_t length = 0;
        if (const auto at = header.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(header.substr(at + 16));
        const std::size_t total = headerEnd + length;
        auto finish = [this, done, status, headerEnd, total] {
            const std::string body = received_.substr(headerEnd, total - headerEnd);
            received_.erase(0, total);
            done(ErrorCode(), status, body);
        };
        if (received_.size() >= total) return finish();
        net::async_read(stream, net::dynamic_buffer(received_),
                        net::transfer_exactly(total - received_.size()),
                        [done, finish](const ErrorCode& ec, std::size_t) {
                            if (ec) return done(ec, 0, "");
                            finish();
                        });
    }

    std::string request_, received_;
};

class Agent : public std::enable_shared_from_this<Agent> {
  public:
    // The agent registers at server and polls at pollServer (the same one unless given).
    Agent(net::io_context& io, ssl::context& tls, tcp::endpoint server, std::string source,
          Clock::duration interval, Tally& tally,
          std::optional<tcp::endpoint> pollServer = std::nullopt)
        : io_(io),
          tls_(tls),
          server_(server),
          pollServer_(pollServer.value_or(server)),
          source_(std::move(source)),
          interval_(interval),
          tally_(tally),
          timer_(io),
          deadline_(io) {}

    void start(Clock::duration after) {
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            if (!ec) self->connect();
        });
    }

    void stop() {
        stopped_ = true;
        timer_.cancel();
        deadline_.cancel();
        if (stream_) {
            ErrorCode ignored;
            stream_->lowest_layer().close(ignored);
        }
    }

  private:
    void connect() {
        if (stopped_) return;
        stream_.emplace(io_, tls_);
        auto& socket = stream_->lowest_layer();
        ErrorCode ec = openFrom(socket, source_);
        if (ec) return fail();
        SSL_set_tlsext_host_name(stream_->native_handle(), "localhost");
        stream_->set_verify_mode(ssl::verify_peer);
        stream_->set_verify_callback(ssl::host_name_verification("localhost"));
        arm(20s);
        socket.async_connect(server_, [self = shared_from_this()](const ErrorCode& ec) {
            if (ec) return self->fail();
            self->stream_->async_handshake(ssl::stream_base::client, [self](const ErrorCode& ec) {
                if (ec) return self->fail();
                self->secret_.empty() ? self->registerAgent() : self->poll();
            });
        });
    }

    void registerAgent() {
        exchange(
            "/ktrmm/ov/register", "",
            R"({"host":"load","user":"Load","os":"Linux 6.1.0","version":"1.0.2"})",
            [self = shared_from_this()](int status, const std::string& body) {
                const auto at = body.find("\"secret\":\"");
                if (status != 200 || at == std::string::npos) return self->fail();
                self->secret_ = body.substr(at + 10, body.find('"', at + 10) - at - 10);
                if (self->pollServer_ != self->server_) {
                    // The polls go to the other node: a new connection, then the first poll.
                    self->server_ = self->pollServer_;
                    self->deadline_.cancel();
                    ErrorCode ignored;
                    self->stream_->lowest_layer().close(ignored);
                    self->exchange_.clear();
                    return self->start(std::chrono::duration_cast<Clock::duration>(
                        self->interval_ * (std::hash<std::string>{}(self->source_) % 1000) / 1000));
                }
                self->schedule(std::chrono::duration_cast<Clock::duration>(
                    self->interval_ * (std::hash<std::string>{}(self->source_) % 1000) / 1000));
            });
    }

    void schedule(Clock::duration after) {
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            if (!ec) self->poll();
        });
    }

    void poll() {
        if (stopped_) return;
        const auto sent = Clock::now();
        const bool counted = tally_.counting();
        exchange(
            "/ktrmm/ov/poll", secret_, "{}",
            [self = shared_from_this(), sent, counted](int status, const std::string&) {
                if (status != 200) return self->fail();
                if (counted && self->tally_.counting())
                    self->tally_.latencyMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                self->schedule(self->interval_);
            });
    }

    // One request on the kept-alive connection and its whole answer.
    void exchange(const std::string& path, const std::string& bearer, const std::string& body,
                  std::function<void(int, const std::string&)> done) {
        std::string request =
            "POST " + path +
            " HTTP/1.1\r\nHost: support.fernwick.test\r\nContent-Type: application/json\r\n";
        if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        arm(10s);
        exchange_.run(*stream_, std::move(request),
                      [self = shared_from_this(), done](const ErrorCode& ec, int status,
                                                        const std::string& answer) {
                          if (ec) return self->fail();
                          self->deadline_.cancel();
                          done(status, answer);
                      });
    }

    // A request not answered in time counts as an error and costs the connection.
    void arm(Clock::duration limit) {
        deadline_.expires_after(limit);
        deadline_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            if (!ec && self->stream_) {
                ErrorCode ignored;
                self->stream_->lowest_layer().close(ignored);
            }
        });
    }

    void fail() {
        if (stopped_) return;
        deadline_.cancel();
        if (tally_.counting()) ++tally_.errors;
        ++tally_.reconnects;
        exchange_.clear();
        if (stream_) {
            ErrorCode ignored;
            stream_->lowest_layer().close(ignored);
        }
        timer_.expires_after(1s);
        timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            if (!ec) self->connect();
        });
    }

    net::io_context& io_;
    ssl::context& tls_;
    tcp::endpoint server_, pollServer_;
    std::string source_;
    Clock::duration interval_;
    Tally& tally_;
    net::steady_timer timer_, deadline_;
    std::optional<ssl::stream<tcp::socket>> stream_;
    Exchange exchange_;
    std::string secret_;
    bool stopped_ = false;
};

// --- Requests again and again ----------------------------------------------

// Sends a request, reads its answer, waits pause, and again, on a kept-alive
// connection from its own source address (a new one when the server closes
// it). For the attackers that make whole requests, and for the person or
// engineer whose requests are measured beside them: with a tally, each
// answer's time is recorded and every answer but 200 counts as an error.
class Prober : public std::enable_shared_from_this<Prober> {
  public:
    Prober(net::io_context& io, ssl::context& tls, tcp::endpoint server, std::string source,
           std::string request, Clock::duration pause, Tally* tally)
        : io_(io),
          tls_(tls),
          server_(server),
          source_(std::move(source)),
          request_(std::move(request)),
          pause_(pause),
          tally_(tally),
          timer_(io),
          deadline_(io) {}

    void start(Clock::duration after) { wait(after); }

    void stop() {
        stopped_ = true;
        timer_.cancel();
        deadline_.cancel();
        close();
    }

  private:
    void wait(Clock::duration after) {
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            if (!ec) self->stream_ ? self->send() : self->connect();
        });
    }

    void connect() {
        if (stopped_) return;
        stream_.emplace(io_, tls_);
        auto& socket = stream_->lowest_layer();
        if (openFrom(socket, source_)) return again(false);
        SSL_set_tlsext_host_name(stream_->native_handle(), "localhost");
        stream_->set_verify_mode(ssl::verify_peer);
        stream_->set_verify_callback(ssl::host_name_verification("localhost"));
        socket.async_connect(server_, [self = shared_from_this()](const ErrorCode& ec) {
            if (ec) return self->again(false);
            self->stream_->async_handshake(ssl::stream_base::client, [self](const ErrorCode& ec) {
                if (ec) return self->again(false);
                self->send();
            });
        });
    }

    void send() {
        if (stopped_) return;
        const auto sent = Clock::now();
        const bool counted = tally_ && tally_->counting();
        deadline_.expires_after(30s);
        deadline_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            if (!ec) self->close();
        });
        exchange_.run(
            *stream_, request_,
            [self = shared_from_this(), sent, counted](const ErrorCode& ec, int status,
                                                       const std::string&) {
                self->deadline_.cancel();
                if (counted && self->tally_->counting()) {
                    if (ec || status != 200)
                        ++self->tally_->errors;
                    else
                        self->tally_->latencyMs.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                }
                if (ec) return self->again(true);
                self->wait(self->pause_);
            });
    }

    // The connection failed or was closed by the server: a new one shortly.
    void again(bool answered) {
        if (stopped_) return;
        if (!answered && tally_ && tally_->counting()) ++tally_->errors;
        close();
        stream_.reset();
        exchange_.clear();
        wait(std::max<Clock::duration>(pause_, 100ms));
    }

    void close() {
        if (!stream_) return;
        ErrorCode ignored;
        stream_->lowest_layer().close(ignored);
    }

    net::io_context& io_;
    ssl::context& tls_;
    tcp::endpoint server_;
    std::string source_, request_;
    Clock::duration pause_;
    Tally* tally_;
    net::steady_timer timer_, deadline_;
    std::optional<ssl::stream<tcp::socket>> stream_;
    Exchange exchange_;
    bool stopped_ = false;
};

std::string jsonPost(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: support.fernwick.test\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// --- Hostile clients --------------------------------------------------------

// HeaderFlood, IdleFlood, SlowHeader and BodyMemory hold connections
// (Attacker); SignInLockOut and WaitingFlood make whole requests (Prober).
enum class Attack { HeaderFlood, IdleFlood, SlowHeader, BodyMemory, SignInLockOut, WaitingFlood };

// Keeps one hostile connection going for the whole step: when the server
// drops it, it comes back. Counts how often the server dropped it.
class Attacker : public std::enable_shared_from_this<Attacker> {
  public:
    Attacker(net::io_context& io, ssl::context& tls, tcp::endpoint server, std::string source,
             Attack attack, long& dropped)
        : io_(io),
          tls_(tls),
          server_(server),
          source_(std::move(source)),
          attack_(attack),
          dropped_(dropped),
          timer_(io) {}

    void start(Clock::duration after) {
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            if (!ec) self->connect();
        });
    }

    void stop() {
        stopped_ = true;
        timer_.cancel();
        if (stream_) {
            ErrorCode ignored;
            stream_->lowest_layer().close(ignored);
        }
    }

  private:
    void connect() {
        if (stopped_) return;
        stream_.emplace(io_, tls_);
        auto& socket = stream_->lowest_layer();
        ErrorCode ec = openFrom(socket, source_);
        if (ec) return again();
        socket.async_connect(server_, [self = shared_from_this()](const ErrorCode& ec) {
            if (ec) return self->again();
            if (self->attack_ == Attack::IdleFlood) return self->watch();  // never a TLS byte
            self->stream_->async_handshake(ssl::stream_base::client, [self](const ErrorCode& ec) {
                if (ec) return self->again();
                self->text_ =
                    self->attack_ == Attack::BodyMemory
                        ? self->heldBody()
                        : "POST /ktrmm/ov/poll HTTP/1.1\r\nHost: support.fernwick.test\r\n";
                self->send();
                self->watch();
            });
        });
    }

    // A request whose body is sent but for its last byte, then held: 4 MiB
    // declared on every other connection, 64 KiB (what a JSON route takes) on the rest.
    std::string heldBody() {
        const std::size_t declared = held_++ % 2 ? 64 * 1024 : 4 * 1024 * 1024;
        return "POST /ktrmm/ov/register HTTP/1.1\r\nHost: support.fernwick.test\r\nContent-Type: "
               "application/json\r\n"
               "Content-Length: " +
               std::to_string(declared) + "\r\n\r\n" + std::string(declared - 1, 'a');
    }

    // Headers without end: 8 KB lines as fast as the server takes them, or
    // one byte every 5 s; or a held body, all at once.
    void send() {
        if (attack_ == Attack::HeaderFlood) {
            text_ += "X-Pad-" + std::to_string(++count_) + ": " + std::string(8192, 'a') + "\r\n";
        } else if (sent_ >= text_.size()) {
            if (attack_ == Attack::BodyMemory) return;  // held: the server answers or drops it
            text_ += "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
        }
        const std::size_t chunk = attack_ == Attack::SlowHeader ? 1 : text_.size() - sent_;
        net::async_write(*stream_, net::buffer(text_.data() + sent_, chunk),
                         [self = shared_from_this(), chunk](const ErrorCode& ec, std::size_t) {
                             if (ec) return;  // the read side notices the drop
                             self->sent_ += chunk;
                             if (self->attack_ == Attack::HeaderFlood) {
                                 self->text_.erase(0, self->sent_);
                                 self->sent_ = 0;
                                 return self->send();
                             }
                             self->timer_.expires_after(5s);
                             self->timer_.async_wait([self](const ErrorCode& ec) {
                                 if (!ec) self->send();
                             });
                         });
    }

    // Waits for the server to answer or drop the connection.
    void watch() {
        if (attack_ == Attack::BodyMemory) {
            // Through TLS: the session tickets a server sends after the handshake are not an
            // answer.
            return stream_->async_read_some(
                net::buffer(answer_), [self = shared_from_this()](const ErrorCode&, std::size_t) {
                    if (self->stopped_) return;
                    ++self->dropped_;
                    self->again();
                });
        }
        auto& socket = stream_->lowest_layer();
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
            if (ec || self->stopped_) return;
            ++self->dropped_;
            self->again();
        });
    }

    void again() {
        if (stopped_) return;
        timer_.cancel();
        if (stream_) {
            ErrorCode ignored;
            stream_->lowest_layer().close(ignored);
        }
        text_.clear();
        sent_ = 0;
        timer_.expires_after(100ms);
        timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            if (!ec) self->connect();
        });
    }

    net::io_context& io_;
    ssl::context& tls_;
    tcp::endpoint server_;
    std::string source_;
    Attack attack_;
    long& dropped_;
    net::steady_timer timer_;
    std::optional<ssl::stream<tcp::socket>> stream_;
    std::string text_;
    std::size_t sent_ = 0;
    long count_ = 0;
    long held_ = 0;
    char answer_[512];
    bool stopped_ = false;
};

// --- Steps ------------------------------------------------------------------

struct Step {
    std::string name;
    int agents;
    Clock::duration interval;
    std::optional<Attack> attack;
    int attackers = 0;
    bool alsoRedis = false;     // measured twice: one node in memory, then two nodes on Redis
    int attackerAddresses = 0;  // the attackers share this many addresses (0: one each)
    std::vector<std::string> serverArgs = {};  // after the load generator's own, so they win
    bool scraped = false;                      // /metrics fetched every second, as Prometheus would
};

// Fetches /metrics once over plain HTTP; answers the seconds it took and the body's size.
std::pair<double, std::size_t> scrapeOnce(int port) {
    const auto start = Clock::now();
    net::io_context io;
    tcp::socket socket(io);
    ErrorCode ec;
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return {0, 0};
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    net::write(socket, net::buffer(request), ec);
    std::string answer;
    char chunk[16384];
    for (;;) {
        const std::size_t n = socket.read_some(net::buffer(chunk), ec);
        answer.append(chunk, n);
        if (ec) break;
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), answer.size()};
}

std::string attackerSource(const Step& step, int i) {
    // The waiting flood's addresses each sit in a /24 of their own, over two /16s.
    if (step.attack == Attack::WaitingFlood)
        return "127." + std::to_string(20 + i % 2) + "." + std::to_string(i / 2 % 250) + ".1";
    const int k = step.attackerAddresses > 0 ? i % step.attackerAddresses : i;
    return sourceAddress(20 + k / 60000, k % 60000);
}

// What an attacker that makes whole requests sends, and how long it waits after each answer.
std::pair<std::string, Clock::duration> attackRequest(Attack attack, int i) {
    if (attack == Attack::SignInLockOut) {
        // Half name the engineer whose sign-in is measured, half a random name.
        const std::string name = i % 2 ? "Sam" : "x" + std::to_string(std::random_device()());
        return {jsonPost("/console/api/signin",
                         R"({"name":")" + name + R"(","password":"not the password"})"),
                100ms};
    }
    return {jsonPost("/ktrmm/ov/register", R"({"host":"flood-)" + std::to_string(i) +
                                               R"(","user":"Flood","os":"Linux","version":"1"})"),
            100ms};
}

double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The client runs on kClientThreads threads, each with its own io_context
// and its share of the agents, so the load generator is not what limits a
// step on a busy machine.
constexpr int kClientThreads = 2;

struct Lane {
    net::io_context io;
    Tally tally;
    long dropped = 0;
    std::vector<std::shared_ptr<Agent>> agents;
    std::vector<std::shared_ptr<Attacker>> attackers;
    std::vector<std::shared_ptr<Prober>> probers;
};

void run(const Step& step, const std::string& binary, const ov::test::TestPki& pki,
         const std::string& work, std::chrono::seconds measured, bool onRedis = false) {
    double load[3] = {};
    getloadavg(load, 3);
    std::unique_ptr<RedisUnderTest> redis;
    std::vector<std::unique_ptr<ServerUnderTest>> nodes;
    if (onRedis) {
        redis = std::make_unique<RedisUnderTest>(work);
        for (const char* name : {"node1", "node2"})
            nodes.push_back(std::make_unique<ServerUnderTest>(
                binary, pki, work,
                std::vector<std::string>{"--store",
                                         "redis://127.0.0.1:" + std::to_string(redis->port())},
                name));
    } else {
        nodes.push_back(std::make_unique<ServerUnderTest>(binary, pki, work, step.serverArgs));
    }
    auto serverCpu = [&] {
        double total = 0;
        for (auto& node : nodes) total += node->usage().cpuSeconds;
        return total;
    };
    auto serverRssKb = [&] {
        long total = 0;
        for (auto& node : nodes) total += node->usage().rssKb;
        return total;
    };
    const long redisRssEmptyKb = redis ? ov::bench::processStatusKb(redis->pid(), "VmRSS") : 0;
    ServerUnderTest& server = *nodes.front();
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(pki.caFile());
    std::vector<tcp::endpoint> endpoints;
    for (auto& node : nodes)
        endpoints.emplace_back(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(node->port()));
    const tcp::endpoint endpoint = endpoints.front();

    std::atomic<bool> measuring{false};
    // The attackers get a lane of their own, so their handshakes do not
    // delay the measured agents' answers inside the load generator.
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < kClientThreads + (step.attack ? 1 : 0); ++i) {
        lanes.push_back(std::make_unique<Lane>());
        lanes.back()->tally.measuring = &measuring;
    }
    // Connections open over a ramp (a second per 500 agents), before measuring.
    const auto ramp = std::chrono::milliseconds(2000 + step.agents * 2);
    for (int i = 0; i < step.agents; ++i) {
        Lane& lane = *lanes[static_cast<std::size_t>(i % kClientThreads)];
        const auto& registerAt = endpoints[static_cast<std::size_t>(i) % endpoints.size()];
        const auto& pollAt = endpoints[static_cast<std::size_t>(i + 1) % endpoints.size()];
        lane.agents.push_back(std::make_shared<Agent>(
            lane.io, tls, registerAt, sourceAddress(10, i), step.interval, lane.tally, pollAt));
        lane.agents.back()->start(ramp * i / std::max(step.agents, 1));
    }
    const auto settle = ramp + step.interval * 2;
    const bool requests =
        step.attack == Attack::SignInLockOut || step.attack == Attack::WaitingFlood;
    for (int i = 0; step.attack && i < step.attackers; ++i) {
        Lane& lane = *lanes.back();
        const auto startAt = settle + 1s * i / std::max(step.attackers, 1);
        if (requests) {
            auto [request, pause] = attackRequest(*step.attack, i);
            lane.probers.push_back(std::make_shared<Prober>(
                lane.io, tls, endpoint, attackerSource(step, i), request, pause, nullptr));
            lane.probers.back()->start(startAt);
        } else {
            lane.attackers.push_back(std::make_shared<Attacker>(
                lane.io, tls, endpoint, attackerSource(step, i), *step.attack, lane.dropped));
            lane.attackers.back()->start(startAt);
        }
    }
    // Beside the request floods, the person or engineer they would shut out:
    // the engineer's right sign-in every second, or a person's registration
    // every 2 s (from a /16 the flood does not use).
    Tally victim;
    victim.measuring = &measuring;
    if (requests) {
        Lane& lane = *lanes.front();
        const bool signIn = step.attack == Attack::SignInLockOut;
        const std::string request =
            signIn ? jsonPost("/console/api/signin",
                              R"({"name":"Sam","password":")" + server.password() + "\"}")
                   : jsonPost("/ktrmm/ov/register",
                              R"({"host":"person","user":"Ada","os":"Linux","version":"1"})");
        lane.probers.push_back(std::make_shared<Prober>(
            lane.io, tls, endpoint, signIn ? "127.0.0.1" : "127.1.0.1", request,
            signIn ? Clock::duration(1s) : Clock::duration(2s), &victim));
        lane.probers.back()->start(settle);
    }

    std::vector<std::thread> threads;
    for (auto& lane : lanes) {
        auto guard = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
            lane->io.get_executor());
        threads.emplace_back([&lane, guard] { lane->io.run(); });
    }
    std::this_thread::sleep_for(settle);
    measuring = true;
    const double clientBefore = ownCpuSeconds();
    const ServerUsage before = server.usage();
    const double serversBefore = serverCpu();
    const double redisBefore = redis ? ov::bench::processCpuSeconds(redis->pid()) : 0;
    const auto started = Clock::now();
    ServerUsage peak = before;
    double scrapeSeconds = 0;
    std::size_t scrapeBytes = 0;
    int scrapes = 0;
    while (Clock::now() - started < measured) {
        std::this_thread::sleep_for(1s);
        peak.rssKb = std::max(peak.rssKb, serverRssKb());
        if (step.scraped) {
            const auto [took, bytes] = scrapeOnce(server.metricsPort());
            scrapeSeconds += took;
            scrapeBytes = bytes;
            scrapes += bytes > 0 ? 1 : 0;
        }
    }
    measuring = false;
    const ServerUsage after = server.usage();
    const double serversCpu = serverCpu() - serversBefore;
    const double redisCpu = redis ? ov::bench::processCpuSeconds(redis->pid()) - redisBefore : 0;
    const long redisRssKb = redis ? ov::bench::processStatusKb(redis->pid(), "VmRSS") : 0;
    const double clientCpu = ownCpuSeconds() - clientBefore;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (auto& lane : lanes)
        net::post(lane->io, [&lane] {
            for (auto& agent : lane->agents) agent->stop();
            for (auto& attacker : lane->attackers) attacker->stop();
            for (auto& prober : lane->probers) prober->stop();
            lane->io.stop();
        });
    for (auto& thread : threads) thread.join();

    Tally total;
    long dropped = 0;
    for (auto& lane : lanes) {
        total.merge(lane->tally);
        dropped += lane->dropped;
    }
    const long polls = static_cast<long>(total.latencyMs.size());
    const std::string name =
        step.alsoRedis ? step.name + (onRedis ? " 2 nodes+Redis" : " 1 node memory") : step.name;
    std::printf(
        "%-17s agents %5d every %3.1f s  polls %6ld (%5.0f/s)  p50 %6.1f ms  p99 %7.1f ms  max "
        "%7.1f ms  "
        "errors %ld  server CPU %4.2f cores  RSS %5.1f MB (high-water %5.1f MB)",
        name.c_str(), step.agents, std::chrono::duration<double>(step.interval).count(), polls,
        static_cast<double>(polls) / seconds, total.percentile(0.5), total.percentile(0.99),
        total.percentile(1.0), total.errors, serversCpu / seconds,
        static_cast<double>(peak.rssKb) / 1024, static_cast<double>(after.peakRssKb) / 1024);
    if (step.alsoRedis) {
        std::printf("  server CPU per poll %5.0f us",
                    polls > 0 ? serversCpu / static_cast<double>(polls) * 1e6 : 0.0);
        if (redis)
            std::printf(
                "  Redis CPU %4.2f cores (%3.0f us per poll)  Redis RSS %5.1f MB per 1,000 "
                "sessions",
                redisCpu / seconds, polls > 0 ? redisCpu / static_cast<double>(polls) * 1e6 : 0.0,
                static_cast<double>(redisRssKb - redisRssEmptyKb) / 1024 / (step.agents / 1000.0));
    }
    std::printf("  client CPU %4.2f cores", clientCpu / seconds);
    if (step.scraped)
        std::printf(
            "  /metrics scraped %d times, %zu bytes, %.2f ms each: at most %.3f %% of a core",
            scrapes, scrapeBytes, scrapes ? scrapeSeconds / scrapes * 1e3 : 0.0,
            scrapeSeconds / seconds * 100);
    if (step.attack)
        std::printf("  attackers %d, dropped by the server %ld times", step.attackers, dropped);
    if (requests) {
        const long answered = static_cast<long>(victim.latencyMs.size());
        std::printf("  %s: %ld of %ld answered 200, p99 %.1f ms",
                    step.attack == Attack::SignInLockOut ? "right sign-ins" : "registrations",
                    answered, answered + victim.errors, victim.percentile(0.99));
    }
    std::printf("  load average before %.2f\n", load[0]);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvela_server_load SERVER_BINARY [STEP...] [--seconds N]\n");
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::vector<Step> all = {
        {"agents-1000", 1000, 2000ms, std::nullopt},
        {"agents-2000", 2000, 2000ms, std::nullopt},
        {"agents-5000", 5000, 2000ms, std::nullopt},
        // The same, with Prometheus' scrape of /metrics every second.
        {"agents-5000-scraped", 5000, 2000ms, std::nullopt, 0, false, 0, {}, true},
        {"agents-1000-fast", 1000, 1200ms, std::nullopt},
        // The hostile steps run beside 1,000 ordinary agents, whose polls are measured.
        {"header-flood", 1000, 2000ms, Attack::HeaderFlood, 8},
        {"idle-flood", 1000, 2000ms, Attack::IdleFlood, 5000},
        {"slow-header", 1000, 2000ms, Attack::SlowHeader, 500},
        // 256 connections from 4 addresses, each sending a large body but for its last byte.
        {"body-memory", 1000, 2000ms, Attack::BodyMemory, 256, false, 4},
        // 72 connections from 24 addresses of one /24 sending wrong sign-ins, beside the engineer's
        // right one.
        {"signin-lockout", 1000, 2000ms, Attack::SignInLockOut, 72, false, 24},
        // 500 addresses registering and never polling, under the server's own registration limits
        // (150 agents: one /24 holds 200 registrations), beside a person registering every 2 s.
        {"waiting-flood",
         150,
         2000ms,
         Attack::WaitingFlood,
         500,
         false,
         0,
         {"--register-limit", "20", "--register-net-limit", "200", "--register-wide-limit", "1000",
          "--register-family-limit", "5000", "--max-waiting", "10000"}},
        {"redis-2000", 2000, 2000ms, std::nullopt, 0, true},
    };
    std::vector<std::string> wanted;
    std::chrono::seconds measured(60);
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            measured = std::chrono::seconds(std::atoi(argv[++i]));
        else
            wanted.push_back(arg);
    }
    ov::test::TestPki pki({"localhost", "127.0.0.1"});
    for (const Step& step : all) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), step.name) == wanted.end())
            continue;
        // The hostile steps are bounded: a third of the measured time.
        run(step, argv[1], pki, pki.directory(),
            step.attack ? std::max(measured / 3, std::chrono::seconds(5)) : measured);
        if (step.alsoRedis) run(step, argv[1], pki, pki.directory(), measured, true);
    }
    return 0;
}
