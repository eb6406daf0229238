// The store's contract, run against the embedded store and against Redis,
// and what only the shared store has: 503 while Redis is away, recovery,
// TLS with a checked certificate, and round trips per agent poll.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "EngineerAccounts.h"
#include "MemoryStore.h"
#include "RedisProcess.h"
#include "RedisStore.h"
#include "ServerSettings.h"
#include "SessionCodec.h"
#include "SupportServer.h"
#include "SupportService.h"
#include "TestPki.h"

namespace ov::server {
namespace {

using namespace std::chrono_literals;
using test::RedisProcess;

std::string freshDirectory(const std::string& name) {
    static int counter = 0;
    const std::string directory = testing::TempDir() + "/orvela-store-" + std::to_string(getpid()) +
                                  "-" + name + "-" + std::to_string(++counter);
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

RedisEndpoint endpointOf(const RedisProcess& redis) {
    RedisEndpoint endpoint;
    endpoint.port = redis.port();
    return endpoint;
}

// Two handles on one state: for Redis two stores, as two server nodes have;
// the embedded store is its own other handle.
struct MemoryBackend {
    explicit MemoryBackend(const Clock&) {}
    SessionStore& first() { return store; }
    SessionStore& second() { return store; }
    MemoryStore store;
};

struct RedisBackend {
    explicit RedisBackend(const Clock& clock)
        : redis(freshDirectory("contract")),
          node1(endpointOf(redis), clock, 3),
          node2(endpointOf(redis), clock, 3) {}
    SessionStore& first() { return node1; }
    SessionStore& second() { return node2; }
    RedisProcess redis;
    RedisStore node1, node2;
};

template <typename Backend>
class StoreContractTest : public testing::Test {
  protected:
    ManualClock clock;
    Backend backend{clock};
    SessionStore& store = backend.first();

    SupportSession session(const std::string& id, const std::string& code) const {
        SupportSession s;
        s.id = id;
        s.code = code;
        s.created = clock.now();
        s.codeExpires = clock.now() + 20min;
        s.forgetAt = clock.now() + 35min;
        return s;
    }
};

using Backends = testing::Types<MemoryBackend, RedisBackend>;
class BackendNames {
  public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, MemoryBackend> ? "Memory" : "Redis";
    }
};
TYPED_TEST_SUITE(StoreContractTest, Backends, BackendNames);

TYPED_TEST(StoreContractTest, KeepsEveryFieldOfRecordsAndSignIns) {
    SupportSession full = this->session("a1", "123456789");
    full.secretHash = crypto::sha256("a1.secret");
    full.clientAddress = "2001:db8::7";
    full.agent = {"ws-14", "Ada \"Byrne\"\n", "Linux 6.1.0", "1.0.2 é"};
    full.state = SessionState::Live;
    full.engineerId = "e1";
    full.engineerName = "Sam Okafor";
    full.engineerSeen = this->clock.now() + 1s;
    full.consentId = "c1";
    full.consentDelivered = "c1";
    full.liveId = "l1";
    full.lastPoll = this->clock.now() + 2s + 123ns;
    full.polls = 41;
    full.endedBy = "person";
    full.endDelivered = true;
    full.revision = 7;
    ASSERT_TRUE(this->store.insert(full));
    auto found = this->backend.second().find("a1");
    ASSERT_TRUE(found);
    EXPECT_EQ(encodeSession(*found), encodeSession(full));
    EXPECT_EQ(found->agent.user, full.agent.user);
    EXPECT_EQ(found->lastPoll, full.lastPoll);
    auto byCode = this->backend.second().findByCode("123456789");
    ASSERT_TRUE(byCode);
    EXPECT_EQ(encodeSession(*byCode), encodeSession(full));

    EngineerSignIn signIn{"s1", crypto::sha256("s1.cookie"), "Kit", this->clock.now() + 12h,
                          "0123abcd"};
    this->store.putSignIn(signIn);
    auto stored = this->backend.second().findSignIn("s1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(encodeSignIn(*stored), encodeSignIn(signIn));
    this->backend.second().removeSignIn("s1");
    EXPECT_FALSE(this->store.findSignIn("s1"));
}

TYPED_TEST(StoreContractTest, CodesStayUniqueAndFollowTheirSession) {
    SessionStore& other = this->backend.second();
    ASSERT_TRUE(this->store.insert(this->session("a", "111111111")));
    EXPECT_FALSE(other.insert(this->session("b", "111111111")))
        << "a live code is handed out twice";
    EXPECT_FALSE(other.insert(this->session("a", "222222222"))) << "an id is reused";
    EXPECT_FALSE(other.findByCode("222222222")) << "a refused insert left its code behind";
    ASSERT_TRUE(other.insert(this->session("b", "222222222")));

    // Taking over a code another session holds stores nothing.
    auto refused = this->store.update("a", [](SupportSession& s) {
        s.code = "222222222";
        s.polls = 5;
        return true;
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "111111111");
    EXPECT_EQ(other.find("a")->polls, 0);
    EXPECT_EQ(other.findByCode("222222222")->id, "b");

    // A cleared code is free again; a new one follows its session.
    this->store.update("a", [](SupportSession& s) {
        s.code = "333333333";
        return true;
    });
    EXPECT_FALSE(other.findByCode("111111111"));
    EXPECT_EQ(other.findByCode("333333333")->id, "a");
    EXPECT_TRUE(other.insert(this->session("c", "111111111")));

    this->store.purge(this->clock.now() + 36min, 1s);
    for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(other.find(id)) << id;
    EXPECT_FALSE(other.findByCode("333333333"));
    EXPECT_TRUE(other.insert(this->session("d", "333333333")));
}

TYPED_TEST(StoreContractTest, ClaimedByListsASignInsClaimsWhileTheyAreKept) {
    SessionStore& other = this->backend.second();
    for (const char* id : {"a", "b", "c"})
        ASSERT_TRUE(this->store.insert(this->session(id, std::string(9, id[0] - 'a' + '1'))));
    auto claim = [&](const char* id, const char* engineer) {
        other.update(id, [&](SupportSession& s) {
            s.engineerId = engineer;
            return true;
        });
    };
    claim("a", "e1");
    claim("b", "e1");
    claim("c", "e2");
    this->store.update("b", [](SupportSession& s) {
        s.state = SessionState::Ended;
        return true;
    });
    auto ids = [](std::vector<SupportSession> sessions) {
        std::vector<std::string> out;
        for (const auto& s : sessions) out.push_back(s.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(ids(this->store.claimedBy("e1")), (std::vector<std::string>{"a", "b"}))
        << "ended ones too: the caller decides";
    EXPECT_EQ(ids(other.claimedBy("e2")), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(this->store.claimedBy("").empty()) << "unclaimed sessions belong to no one";
    this->store.purge(this->clock.now() + 36min, 1s);
    EXPECT_TRUE(other.claimedBy("e1").empty()) << "forgotten sessions leave the list";
}

TYPED_TEST(StoreContractTest, UpdateStoresOnlyWhatTheChangeKeeps) {
    ASSERT_TRUE(this->store.insert(this->session("a", "111111111")));
    EXPECT_FALSE(this->store.update("missing", [](SupportSession&) { return true; }));
    auto kept = this->store.update("a", [](SupportSession& s) {
        s.polls = 9;
        return false;
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->polls, 0);
    EXPECT_EQ(this->backend.second().find("a")->polls, 0);
    auto changed = this->store.update("a", [](SupportSession& s) {
        s.id = "moved";
        s.polls = 9;
        return true;
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->id, "a") << "the key moved";
    EXPECT_EQ(changed->revision, 1u);
    EXPECT_EQ(this->backend.second().find("a")->polls, 9);
    EXPECT_FALSE(this->backend.second().find("moved"));
}

TYPED_TEST(StoreContractTest, UnclaimedFollowsClaimAndEnd) {
    ASSERT_TRUE(this->store.insert(this->session("a", "111111111")));
    ASSERT_TRUE(this->store.insert(this->session("b", "222222222")));
    SessionStore& other = this->backend.second();
    EXPECT_EQ(other.unclaimedCount(), 2u);
    this->store.update("a", [](SupportSession& s) {
        s.engineerId = "e1";
        return true;
    });
    auto waiting = other.unclaimed();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().id, "b");
    this->store.update("b", [](SupportSession& s) {
        s.state = SessionState::Ended;
        return true;
    });
    EXPECT_EQ(other.unclaimedCount(), 0u);
    EXPECT_TRUE(other.unclaimed().empty());
}

TYPED_TEST(StoreContractTest, ExpiredSignInsArePurged) {
    this->store.putSignIn({"old", {}, "Kit", this->clock.now() + 1h, ""});
    this->store.putSignIn({"new", {}, "Sam", this->clock.now() + 3h, ""});
    this->backend.second().purge(this->clock.now() + 2h, 1s);
    EXPECT_FALSE(this->store.findSignIn("old"));
    EXPECT_TRUE(this->store.findSignIn("new"));
}

TYPED_TEST(StoreContractTest, HitsSlideOutOfTheirWindowOnEveryNode) {
    SessionStore& other = this->backend.second();
    const Time start = this->clock.now();
    struct Step {
        SessionStore* store;
        Seconds at;
        bool recorded;
    } steps[] = {{&this->store, 0s, true},
                 {&other, 30s, true},
                 {&this->store, 59s, false},
                 {&other, 60s, true}};
    for (const auto& step : steps)
        EXPECT_EQ(step.store->tryHit("k", start + step.at, 60s, 2), step.recorded)
            << "at " << step.at.count() << " s";
    EXPECT_EQ(this->store.hits("k", start + 60s, 60s), 2) << "the hit at 0 s has left the window";
    EXPECT_EQ(other.hits("k", start + 91s, 60s), 1);
    EXPECT_EQ(other.hits("other", start, 60s), 0);
}

// Several limits are one step: a hit is recorded in every counter or in none.
TYPED_TEST(StoreContractTest, AHitCountsInEveryCounterOrInNone) {
    const Time now = this->clock.now();
    ASSERT_TRUE(this->store.tryHit("full", now, 60s, 1));
    EXPECT_FALSE(this->store.tryHitAll({{"free", 5}, {"full", 1}}, now, 60s));
    EXPECT_EQ(this->store.hits("free", now, 60s), 0) << "a refused step records nothing";
    EXPECT_TRUE(this->backend.second().tryHitAll({{"free", 5}, {"other", 5}}, now, 60s));
    EXPECT_EQ(this->store.hits("free", now, 60s), 1);
    EXPECT_EQ(this->store.hits("other", now, 60s), 1);
}

// Registrations from one address sent all at once to two nodes pass the
// limit no further than one after another would.
TYPED_TEST(StoreContractTest, SimultaneousRegistrationsStopAtTheLimit) {
    EngineerAccounts accounts(freshDirectory("limit") + "/accounts", 0ms);
    SupportService::Options options;
    options.registerLimit = 7;
    SupportService node1(this->store, this->clock, accounts, options);
    SupportService node2(this->backend.second(), this->clock, accounts, options);
    constexpr int kThreads = 8, kEach = 4;
    std::atomic<int> admitted{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        SupportService& node = t % 2 ? node2 : node1;
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                try {
                    const int status =
                        node.registerAgent("198.51.100.7", nlohmann::json::object()).status;
                    (status == 200 ? admitted : status == 429 ? refused : other)++;
                } catch (const StoreUnavailable&) {
                    other++;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), 7);
    EXPECT_EQ(refused.load(), kThreads * kEach - 7);
    EXPECT_EQ(other.load(), 0);
}

TYPED_TEST(StoreContractTest, RacingUpdatesKeepEveryChange) {
    ASSERT_TRUE(this->store.insert(this->session("a", "111111111")));
    constexpr int kThreads = 4, kEach = 50;
    std::atomic<int> unavailable{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        SessionStore& node = t % 2 ? this->backend.second() : this->store;
        threads.emplace_back([&node, &unavailable] {
            // A store that times out fails the test below rather than ending the process.
            try {
                for (int i = 0; i < kEach; ++i) {
                    node.find("a");  // as a poll reads before it writes
                    node.update("a", [](SupportSession& s) {
                        s.polls += 1;
                        return true;
                    });
                }
            } catch (const StoreUnavailable&) {
                ++unavailable;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unavailable.load(), 0) << "the store timed out";
    auto stored = this->store.find("a");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->polls, kThreads * kEach);
    EXPECT_EQ(stored->revision, static_cast<std::uint64_t>(kThreads * kEach));
}

// A node whose thread last read the record before another node changed it
// must not decide on that old read when its change keeps nothing.
TYPED_TEST(StoreContractTest, AChangeThatKeepsNothingSeesAnotherNodesWrite) {
    SessionStore& other = this->backend.second();
    ASSERT_TRUE(this->store.insert(this->session("a", "111111111")));
    ASSERT_TRUE(other.find("a"));
    std::thread([&] {
        this->store.update("a", [](SupportSession& s) {
            s.engineerId = "sam";
            return true;
        });
    }).join();
    std::string seen;
    ASSERT_TRUE(other.update("a", [&](SupportSession& s) {
        seen = s.engineerId;
        return false;
    }));
    EXPECT_EQ(seen, "sam");
}

TEST(SessionCodecTest, RefusesTextsThatAreNotRecords) {
    for (const char* text :
         {"", "[]", "{\"id\":\"a\"}", "{\"id\":\"a\",\"secretHash\":\"zz\",\"state\":\"live\"}",
          "{\"id\":\"a\",\"secretHash\":\"\",\"state\":\"gone\"}"})
        EXPECT_FALSE(decodeSession(text)) << text;
    EXPECT_FALSE(decodeSignIn("{\"id\":\"a\"}"));
}

TEST(StoreSettingsTest, ReadsTheStoreAndKeepsThePasswordOffTheCommandLine) {
    const std::string directory = freshDirectory("settings");
    const std::string passwordFile = directory + "/redis-password";
    std::ofstream(passwordFile) << "s3cret words\nignored\n";
    auto parse = [](std::vector<std::string> extra) {
        std::vector<std::string> words = {"orvela-server", "--cert",        "c.pem", "--key",
                                          "k.pem",         "--origin-host", "o.test"};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        for (const auto& word : words) argv.push_back(word.c_str());
        return parseArguments(static_cast<int>(argv.size()), argv.data());
    };
    const struct {
        std::vector<std::string> args;
        std::string store, host;
        int port;
        bool tls;
    } good[] = {{{}, "memory", "127.0.0.1", 6379, false},
                {{"--store", "memory"}, "memory", "127.0.0.1", 6379, false},
                {{"--store", "redis://10.0.0.5"}, "redis", "10.0.0.5", 6379, false},
                {{"--store=rediss://cache.internal:6380/", "--redis-ca", "ca.pem"},
                 "redis",
                 "cache.internal",
                 6380,
                 true},
                {{"--store", "redis://[::1]:7000"}, "redis", "::1", 7000, false}};
    for (const auto& c : good) {
        const auto parsed = parse(c.args);
        ASSERT_EQ(parsed.error, "") << testing::PrintToString(c.args);
        EXPECT_EQ(parsed.settings.store, c.store);
        EXPECT_EQ(parsed.settings.redis.host, c.host);
        EXPECT_EQ(parsed.settings.redis.port, c.port);
        EXPECT_EQ(parsed.settings.redis.tls, c.tls);
    }
    const std::vector<std::string> bad[] = {
        {"--store", "http://h:1"},
        {"--store", "redis://user:pw@h:1"},
        {"--store", "redis://h:0"},
        {"--store", "redis://h:port"},
        {"--store", "redis://[::1"},
        {"--redis-ca", "ca.pem"},
        {"--store", "redis://h", "--redis-password-file", "/nonexistent/file"},
        {"--store", "redis://h", "--redis-password", "x"}};
    for (const auto& args : bad) EXPECT_NE(parse(args).error, "") << testing::PrintToString(args);

    EXPECT_EQ(parse({"--store", "redis://h", "--redis-password-file", passwordFile})
                  .settings.redis.password,
              "s3cret words");
    setenv("ORVELA_REDIS_PASSWORD", "from the environment", 1);
    EXPECT_EQ(parse({"--store", "redis://h"}).settings.redis.password, "from the environment");
    EXPECT_EQ(parse({"--store", "redis://h", "--redis-password-file", passwordFile})
                  .settings.redis.password,
              "s3cret words");
    unsetenv("ORVELA_REDIS_PASSWORD");
}

TEST(RedisStoreTest, SignsInWithThePasswordAndFailsWithoutIt) {
    RedisProcess redis(freshDirectory("password"));
    RedisConnection admin(endpointOf(redis));
    auto set = admin.command({"CONFIG", "SET", "requirepass", "a long password"});
    ASSERT_TRUE(set && !set->isError());
    ManualClock clock;
    RedisEndpoint endpoint = endpointOf(redis);
    RedisStore anonymous(endpoint, clock, 1);
    EXPECT_THROW(anonymous.find("a"), StoreUnavailable);
    endpoint.password = "a wrong password";
    const std::string refusal = RedisStore(endpoint, clock, 1).check();
    EXPECT_NE(refusal, "");
    EXPECT_EQ(refusal.find("a wrong password"), std::string::npos)
        << "the password reached a message: " << refusal;
    endpoint.password = "a long password";
    RedisStore signedIn(endpoint, clock, 1);
    EXPECT_EQ(signedIn.check(), "");
    SupportSession session;
    session.id = "a";
    EXPECT_TRUE(signedIn.insert(session));
}

// A Redis that accepts connections and never answers.
class SilentListener {
  public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(RedisStoreTest, ARedisThatDoesNotAnswerFailsWithinTheTimeout) {
    SilentListener silent;
    ManualClock clock;
    RedisEndpoint endpoint;
    endpoint.port = silent.port();
    endpoint.timeout = 200ms;
    RedisStore store(endpoint, clock, 1);
    EXPECT_THROW(store.find("a"), StoreUnavailable);
    EXPECT_NE(store.check(), "");
}

// The real server on a loopback port with its sessions in Redis.
class RedisServerTest : public testing::Test {
  protected:
    RedisServerTest()
        : pki_({"localhost"}),
          redis_(freshDirectory("server")),
          store_(endpointOf(redis_), clock_, 3),
          accounts_(pki_.directory() + "/accounts", 0ms),
          service_(store_, clock_, accounts_, SupportService::Options{}) {
        std::signal(SIGPIPE, SIG_IGN);
        if (std::string problem = accounts_.add("Sam", "correct horse", 10); !problem.empty())
            throw std::runtime_error(problem);
        ServerSettings settings;
        settings.port = 0;
        settings.certFile = pki_.certFile();
        settings.keyFile = pki_.keyFile();
        settings.providerHost = "localhost";
        settings.accountsFile = pki_.directory() + "/accounts";
        settings.consoleDir = ORVELA_TEST_CONSOLE_DIR;
        settings.metricsPort = 0;
        server_ = std::make_unique<SupportServer>(settings, service_, nullptr);
        if (std::string problem = server_->load(); !problem.empty())
            throw std::runtime_error(problem);
        port_ = server_->bind();
        listener_ = std::thread([this] { server_->run(); });
    }
    ~RedisServerTest() override {
        server_->stop();
        listener_.join();
    }

    httplib::Result post(const std::string& path, const std::string& body,
                         const std::string& secret = "") {
        httplib::SSLClient client("localhost", port_);
        client.set_ca_cert_path(pki_.caFile().c_str());
        client.enable_server_certificate_verification(true);
        httplib::Headers headers;
        if (!secret.empty()) headers.emplace("Authorization", "Bearer " + secret);
        return client.Post(path.c_str(), headers, body, "application/json");
    }

    ov::test::TestPki pki_;
    RedisProcess redis_;
    ManualClock clock_;
    RedisStore store_;
    EngineerAccounts accounts_;
    SupportService service_;
    std::unique_ptr<SupportServer> server_;
    std::thread listener_;
    int port_ = 0;
};

TEST_F(RedisServerTest, AnswersUnavailableWhileRedisIsAwayAndServesAgainOnceBack) {
    auto registered = post("/ktrmm/ov/register", "{}");
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 200) << registered->body;

    redis_.stop();
    const struct {
        const char* path;
        const char* body;
    } calls[] = {{"/ktrmm/ov/register", "{}"},
                 {"/ktrmm/ov/poll", "{}"},
                 {"/console/api/signin", R"({"name":"Sam","password":"correct horse"})"}};
    for (const auto& call : calls) {
        auto answer = post(call.path, call.body, "0123.secret");
        ASSERT_TRUE(answer) << call.path;
        EXPECT_EQ(answer->status, 503) << call.path;
        const auto body = nlohmann::json::parse(answer->body, nullptr, false);
        EXPECT_EQ(body.value("ok", true), false) << call.path;
        EXPECT_NE(body.value("error", "").find("service is unavailable"), std::string::npos)
            << answer->body;
    }

    redis_.start();  // empty: nothing was saved
    std::this_thread::sleep_for(
        RedisEndpoint{}.retryAfter);  // past the pause after a failed connect
    auto again = post("/ktrmm/ov/register", "{}");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    const auto secret = nlohmann::json::parse(again->body)["secret"].get<std::string>();
    auto polled = post("/ktrmm/ov/poll", "{}", secret);
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->status, 200) << polled->body;
}

// Calls of one command Redis has run so far, from its own statistics.
long long callsOf(RedisConnection& connection, const std::string& command) {
    auto info = connection.command({"INFO", "commandstats"});
    if (!info) return -1;
    const std::string key = "cmdstat_" + command + ":calls=";
    const auto at = info->text.find(key);
    return at == std::string::npos ? 0 : std::stoll(info->text.substr(at + key.size()));
}

// The process serves while Redis is away, but is not ready for work; the
// metrics still answer, without a figure that needs Redis.
TEST_F(RedisServerTest, HealthSaysNotReadyWhileRedisIsAway) {
    const int opsPort = server_->bindOps();
    ASSERT_GT(opsPort, 0);
    httplib::Client ops("127.0.0.1", opsPort);
    ops.set_read_timeout(10, 0);
    auto status = [&](const char* path) {
        auto result = ops.Get(path);
        return result ? result->status : -1;
    };
    EXPECT_EQ(status("/healthz"), 200);
    EXPECT_EQ(status("/readyz"), 200);

    redis_.stop();
    EXPECT_EQ(status("/readyz"), 503);
    EXPECT_EQ(status("/healthz"), 200);
    auto metrics = ops.Get("/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    EXPECT_EQ(metrics->body.find("orvela_sessions_waiting"), std::string::npos);
    EXPECT_NE(metrics->body.find("orvela_redis_failures_total"), std::string::npos);

    redis_.start();
    int ready = 0;
    for (int i = 0; i < 100 && ready != 200; ++i) {
        std::this_thread::sleep_for(RedisEndpoint{}.retryAfter / 5);
        ready = status("/readyz");
    }
    EXPECT_EQ(ready, 200) << "ready again once Redis is back";
}

TEST_F(RedisServerTest, AnAgentPollTakesTwoRoundTrips) {
    const auto reply = service_.registerAgent("192.0.2.1", nlohmann::json::object());
    ASSERT_EQ(reply.status, 200);
    const std::string secret = reply.body["secret"];
    // A poll reads the record (HGET) and writes it back by script (EVALSHA);
    // the commands inside the script run in Redis, in the same round trip.
    ASSERT_EQ(service_.poll(secret, nlohmann::json::object()).status,
              200);  // sends the scripts once
    RedisConnection counter(endpointOf(redis_));
    auto sent = [&] {
        return callsOf(counter, "hget") + callsOf(counter, "evalsha") + callsOf(counter, "eval");
    };
    const long long before = sent();
    constexpr int kPolls = 10;
    for (int i = 0; i < kPolls; ++i)
        ASSERT_EQ(service_.poll(secret, nlohmann::json::object()).status, 200);
    EXPECT_EQ(sent() - before, 2 * kPolls);
    EXPECT_EQ(store_.find(secret.substr(0, secret.find('.')))->polls, kPolls + 1);
}

TEST(RedisStoreTest, SpeaksTlsAndChecksTheCertificate) {
    ov::test::TestPki pki({"localhost", "127.0.0.1"});
    ov::test::TestPki stranger({"localhost", "127.0.0.1"});
    const std::string directory = freshDirectory("tls");
    // A free port as RedisProcess finds one: bind to port 0 and let go.
    const int port = [] {
        SilentListener probe;
        return probe.port();
    }();
    ov::test::ChildProcess redis({"/usr/bin/redis-server",
                                  "--port",
                                  "0",
                                  "--bind",
                                  "127.0.0.1",
                                  "--tls-port",
                                  std::to_string(port),
                                  "--tls-cert-file",
                                  pki.certFile(),
                                  "--tls-key-file",
                                  pki.keyFile(),
                                  "--tls-ca-cert-file",
                                  pki.caFile(),
                                  "--tls-auth-clients",
                                  "no",
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--dir",
                                  directory},
                                 {}, directory + "/redis.log");
    ManualClock clock;
    RedisEndpoint endpoint;
    endpoint.port = port;
    endpoint.tls = true;
    endpoint.caFile = pki.caFile();
    endpoint.retryAfter = 0ms;
    RedisStore store(endpoint, clock, 1);
    std::string problem = "not tried";
    for (int i = 0; i < 200 && !problem.empty(); ++i) {
        problem = store.check();
        if (!problem.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(problem, "") << ov::test::readFileText(directory + "/redis.log");
    EXPECT_TRUE(store.tryHit("k", clock.now(), 60s, 1));
    EXPECT_EQ(store.hits("k", clock.now(), 60s), 1);

    endpoint.caFile = stranger.caFile();
    RedisStore doubting(endpoint, clock, 1);
    const std::string refusal = doubting.check();
    EXPECT_NE(refusal.find("TLS"), std::string::npos) << "[" << refusal << "]";
}

}  // namespace
}  // namespace ov::server
