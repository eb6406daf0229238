// orvela_server_load: the reference server under many agents and under
// hostile clients. Each step starts a fresh orvela-server, drives it from
// this process over loopback (one kept-alive TLS connection per agent, each
// agent on its own 127.x.y.z source address) and prints the poll latencies,
// the errors and the server's CPU and memory. See bench/README.md.
//
// Usage: orvela_server_load SERVER_BINARY [STEP...] [--seconds N]
// Steps: agents-1000, agents-2000, agents-5000, agents-1000-fast,
//        header-flood, idle-flood, slow-header (default: all of them), and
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

double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long statusKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

class ServerUnderTest {
public:
    ServerUnderTest(const std::string& binary, const ov::test::TestPki& pki, const std::string& work,
                    const std::vector<std::string>& extra = {}, const std::string& name = "server") {
        const std::string accounts = work + "/accounts";
        std::ofstream(accounts).flush();
        log_ = work + "/" + name + ".log";
        std::vector<std::string> argv{binary, "--listen", "127.0.0.1", "--port", "0", "--cert", pki.certFile(), "--key",
                                      pki.keyFile(), "--provider-host", "support.fernwick.test", "--accounts", accounts,
                                      "--register-limit", "1000000", "--register-net-limit", "1000000", "--max-waiting",
                                      "1000000"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::remove(log_.c_str());
        process_ = std::make_unique<ov::test::ChildProcess>(argv, std::vector<std::string>{}, log_);
        const auto deadline = Clock::now() + 10s;
        while (port_ <= 0 && Clock::now() < deadline) {
            const std::string text = ov::test::readFileText(log_);
            if (const auto at = text.find("listening on https://127.0.0.1:"); at != std::string::npos)
                port_ = std::atoi(text.c_str() + at + 31);
            else
                std::this_thread::sleep_for(20ms);
        }
        if (port_ <= 0) throw std::runtime_error("the server did not start: " + ov::test::readFileText(log_));
    }

    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    ServerUsage usage() const { return {cpuSecondsOf(pid()), statusKb(pid(), "VmHWM"), statusKb(pid(), "VmRSS")}; }

private:
    std::string log_;
    std::unique_ptr<ov::test::ChildProcess> process_;
    int port_ = 0;
};

// A redis-server of the step's own on a free loopback port, nothing saved.
class RedisUnderTest {
public:
    explicit RedisUnderTest(const std::string& work) {
        tcp::acceptor probe(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port_ = probe.local_endpoint().port();
        probe.close();
        process_ = std::make_unique<ov::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_), "--save", "",
                                     "--appendonly", "no", "--dir", work},
            std::vector<std::string>{}, work + "/redis.log");
        const auto deadline = Clock::now() + 10s;
        while (ov::test::readFileText(work + "/redis.log").find("Ready to accept connections") == std::string::npos) {
            if (Clock::now() > deadline) throw std::runtime_error("redis-server did not start: " + ov::test::readFileText(work + "/redis.log"));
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
    return "127." + std::to_string(block) + "." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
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

class Agent : public std::enable_shared_from_this<Agent> {
public:
    // The agent registers at server and polls at pollServer (the same one unless given).
    Agent(net::io_context& io, ssl::context& tls, tcp::endpoint server, std::string source, Clock::duration interval, Tally& tally,
          std::optional<tcp::endpoint> pollServer = std::nullopt)
        : io_(io), tls_(tls), server_(server), pollServer_(pollServer.value_or(server)), source_(std::move(source)),
          interval_(interval), tally_(tally), timer_(io), deadline_(io) {}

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
        exchange("/ktrmm/ov/register", "", R"({"host":"load","user":"Load","os":"Linux 6.1.0","version":"1.0.2"})",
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
                         self->received_.clear();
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
        exchange("/ktrmm/ov/poll", secret_, "{}", [self = shared_from_this(), sent, counted](int status, const std::string&) {
            if (status != 200) return self->fail();
            if (counted && self->tally_.counting())
                self->tally_.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            self->schedule(self->interval_);
        });
    }

    // One request on the kept-alive connection and its whole answer.
    void exchange(const std::string& path, const std::string& bearer, const std::string& body,
                  std::function<void(int, const std::string&)> done) {
        request_ = "POST " + path + " HTTP/1.1\r\nHost: support.fernwick.test\r\nContent-Type: application/json\r\n";
        if (!bearer.empty()) request_ += "Authorization: Bearer " + bearer + "\r\n";
        request_ += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        arm(10s);
        net::async_write(*stream_, net::buffer(request_), [self = shared_from_this(), done](const ErrorCode& ec, std::size_t) {
            if (ec) return self->fail();
            net::async_read_until(*self->stream_, net::dynamic_buffer(self->received_), "\r\n\r\n",
                                  [self, done](const ErrorCode& ec, std::size_t headerEnd) {
                                      if (ec) return self->fail();
                                      self->readBody(headerEnd, done);
                                  });
        });
    }

    void readBody(std::size_t headerEnd, std::function<void(int, const std::string&)> done) {
        const std::string header = received_.substr(0, headerEnd);
        const int status = header.size() > 12 ? std::atoi(header.c_str() + 9) : 0;
        std::size_t length = 0;
        if (const auto at = header.find("Content-Length: "); at != std::string::npos) length = std::stoul(header.substr(at + 16));
        const std::size_t total = headerEnd + length;
        auto finish = [self = shared_from_this(), done, status, headerEnd, total] {
            const std::string body = self->received_.substr(headerEnd, total - headerEnd);
            self->received_.erase(0, total);
            self->deadline_.cancel();
            done(status, body);
        };
        if (received_.size() >= total) return finish();
        net::async_read(*stream_, net::dynamic_buffer(received_), net::transfer_exactly(total - received_.size()),
                        [self = shared_from_this(), finish](const ErrorCode& ec, std::size_t) {
                            if (ec) return self->fail();
                            finish();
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
        received_.clear();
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
    std::string secret_, request_, received_;
    bool stopped_ = false;
};

// --- Hostile clients --------------------------------------------------------

enum class Attack { HeaderFlood, IdleFlood, SlowHeader };

// Keeps one hostile connection going for the whole step: when the server
// drops it, it comes back. Counts how often the server dropped it.
class Attacker : public std::enable_shared_from_this<Attacker> {
public:
    Attacker(net::io_context& io, ssl::context& tls, tcp::endpoint server, std::string source, Attack attack, long& dropped)
        : io_(io), tls_(tls), server_(server), source_(std::move(source)), attack_(attack), dropped_(dropped), timer_(io) {}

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
                self->text_ = "POST /ktrmm/ov/poll HTTP/1.1\r\nHost: support.fernwick.test\r\n";
                self->send();
                self->watch();
            });
        });
    }

    // Headers without end: 8 KB lines as fast as the server takes them, or
    // one byte every 5 s.
    void send() {
        if (attack_ == Attack::HeaderFlood) {
            text_ += "X-Pad-" + std::to_string(++count_) + ": " + std::string(8192, 'a') + "\r\n";
        } else if (sent_ >= text_.size()) {
            text_ += "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
        }
        const std::size_t chunk = attack_ == Attack::HeaderFlood ? text_.size() - sent_ : 1;
        net::async_write(*stream_, net::buffer(text_.data() + sent_, chunk), [self = shared_from_this(), chunk](const ErrorCode& ec, std::size_t) {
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
    bool stopped_ = false;
};

// --- Steps ------------------------------------------------------------------

struct Step {
    std::string name;
    int agents;
    Clock::duration interval;
    std::optional<Attack> attack;
    int attackers = 0;
    bool alsoRedis = false;  // measured twice: one node in memory, then two nodes on Redis
};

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
};

void run(const Step& step, const std::string& binary, const ov::test::TestPki& pki, const std::string& work,
         std::chrono::seconds measured, bool onRedis = false) {
    double load[3] = {};
    getloadavg(load, 3);
    std::unique_ptr<RedisUnderTest> redis;
    std::vector<std::unique_ptr<ServerUnderTest>> nodes;
    if (onRedis) {
        redis = std::make_unique<RedisUnderTest>(work);
        for (const char* name : {"node1", "node2"})
            nodes.push_back(std::make_unique<ServerUnderTest>(
                binary, pki, work, std::vector<std::string>{"--store", "redis://127.0.0.1:" + std::to_string(redis->port())}, name));
    } else {
        nodes.push_back(std::make_unique<ServerUnderTest>(binary, pki, work));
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
    const long redisRssEmptyKb = redis ? statusKb(redis->pid(), "VmRSS") : 0;
    ServerUnderTest& server = *nodes.front();
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(pki.caFile());
    std::vector<tcp::endpoint> endpoints;
    for (auto& node : nodes) endpoints.emplace_back(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(node->port()));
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
        lane.agents.push_back(std::make_shared<Agent>(lane.io, tls, registerAt, sourceAddress(10, i), step.interval, lane.tally, pollAt));
        lane.agents.back()->start(ramp * i / std::max(step.agents, 1));
    }
    const auto settle = ramp + step.interval * 2;
    for (int i = 0; step.attack && i < step.attackers; ++i) {
        Lane& lane = *lanes.back();
        lane.attackers.push_back(std::make_shared<Attacker>(lane.io, tls, endpoint, sourceAddress(20 + i / 60000, i % 60000),
                                                            *step.attack, lane.dropped));
        lane.attackers.back()->start(settle + 1s * i / std::max(step.attackers, 1));
    }

    std::vector<std::thread> threads;
    for (auto& lane : lanes) {
        auto guard = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(lane->io.get_executor());
        threads.emplace_back([&lane, guard] { lane->io.run(); });
    }
    std::this_thread::sleep_for(settle);
    measuring = true;
    const double clientBefore = ownCpuSeconds();
    const ServerUsage before = server.usage();
    const double serversBefore = serverCpu();
    const double redisBefore = redis ? cpuSecondsOf(redis->pid()) : 0;
    const auto started = Clock::now();
    ServerUsage peak = before;
    while (Clock::now() - started < measured) {
        std::this_thread::sleep_for(1s);
        peak.rssKb = std::max(peak.rssKb, serverRssKb());
    }
    measuring = false;
    const ServerUsage after = server.usage();
    const double serversCpu = serverCpu() - serversBefore;
    const double redisCpu = redis ? cpuSecondsOf(redis->pid()) - redisBefore : 0;
    const long redisRssKb = redis ? statusKb(redis->pid(), "VmRSS") : 0;
    const double clientCpu = ownCpuSeconds() - clientBefore;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (auto& lane : lanes)
        net::post(lane->io, [&lane] {
            for (auto& agent : lane->agents) agent->stop();
            for (auto& attacker : lane->attackers) attacker->stop();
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
    const std::string name = step.alsoRedis ? step.name + (onRedis ? " 2 nodes+Redis" : " 1 node memory") : step.name;
    std::printf("%-17s agents %5d every %3.1f s  polls %6ld (%5.0f/s)  p50 %6.1f ms  p99 %7.1f ms  max %7.1f ms  "
                "errors %ld  server CPU %4.2f cores  RSS %5.1f MB (high-water %5.1f MB)",
                name.c_str(), step.agents, std::chrono::duration<double>(step.interval).count(), polls,
                static_cast<double>(polls) / seconds, total.percentile(0.5), total.percentile(0.99), total.percentile(1.0),
                total.errors, serversCpu / seconds, static_cast<double>(peak.rssKb) / 1024,
                static_cast<double>(after.peakRssKb) / 1024);
    if (step.alsoRedis) {
        std::printf("  server CPU per poll %5.0f us", polls > 0 ? serversCpu / static_cast<double>(polls) * 1e6 : 0.0);
        if (redis)
            std::printf("  Redis CPU %4.2f cores (%3.0f us per poll)  Redis RSS %5.1f MB per 1,000 sessions",
                        redisCpu / seconds, polls > 0 ? redisCpu / static_cast<double>(polls) * 1e6 : 0.0,
                        static_cast<double>(redisRssKb - redisRssEmptyKb) / 1024 / (step.agents / 1000.0));
    }
    std::printf("  client CPU %4.2f cores", clientCpu / seconds);
    if (step.attack) std::printf("  attackers %d, dropped by the server %ld times", step.attackers, dropped);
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
        {"agents-1000-fast", 1000, 1200ms, std::nullopt},
        // The hostile steps run beside 1,000 ordinary agents, whose polls are measured.
        {"header-flood", 1000, 2000ms, Attack::HeaderFlood, 8},
        {"idle-flood", 1000, 2000ms, Attack::IdleFlood, 5000},
        {"slow-header", 1000, 2000ms, Attack::SlowHeader, 500},
        {"redis-2000", 2000, 2000ms, std::nullopt, 0, true},
    };
    std::vector<std::string> wanted;
    std::chrono::seconds measured(60);
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) measured = std::chrono::seconds(std::atoi(argv[++i]));
        else wanted.push_back(arg);
    }
    ov::test::TestPki pki({"localhost", "127.0.0.1"});
    for (const Step& step : all) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), step.name) == wanted.end()) continue;
        // The hostile steps are bounded: a third of the measured time.
        run(step, argv[1], pki, pki.directory(), step.attack ? std::max(measured / 3, std::chrono::seconds(5)) : measured);
        if (step.alsoRedis) run(step, argv[1], pki, pki.directory(), measured, true);
    }
    return 0;
}
