#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "FakeSupportServer.h"
#include "TestPki.h"
#include "TrustTestCa.h"
#include "api/Api.h"
#include "api/App.h"
#include "api/HttpTransport.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

class ApiTest : public ::testing::Test {
  protected:
    ApiTest()
        : pki_({"localhost", "127.0.0.1", "support.fernwick.test"}),
          server_(pki_),
          api_(server_.baseUrl()) {
        test::trustTestCa(pki_);
    }

    // A JSON object whose compact text is exactly `size` bytes.
    static std::string objectOfSize(std::size_t size) {
        const std::string frame = R"({"ok":true,"pad":""})";
        return R"({"ok":true,"pad":")" + std::string(size - frame.size(), 'x') + "\"}";
    }

    test::TestPki pki_;
    test::FakeSupportServer server_;
    Api api_;
};

TEST_F(ApiTest, PostSendsHeadersInOrderWithCompactJson) {
    EXPECT_EQ(App::kUserAgent, std::string("Orvela/1.0.2"));
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Api::headersFor("application/json", ""),
              (Headers{{"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {"User-Agent", "Orvela/1.0.2"}}));
    EXPECT_EQ(Api::headersFor("image/x", "s3cr3t").back(),
              (std::pair<std::string, std::string>{"Authorization", "Bearer s3cr3t"}));

    server_.reply("/ktrmm/ov/poll", ScriptedReply::json({{"ok", true}, {"state", "waiting"}}));
    const Api::Result result = api_.post("/ktrmm/ov/poll", {{"a", 1}}, "s3cr3t");
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(Json::str(*result.data, "state"), "waiting");

    const auto request = server_.requestsTo("/ktrmm/ov/poll").at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Orvela/1.0.2");
    EXPECT_EQ(request.header("Authorization"), "Bearer s3cr3t");
    EXPECT_EQ(request.body, R"({"a":1})");
}

TEST_F(ApiTest, EmptySecretSendsNoAuthorizationAndRawBodyKeepsItsType) {
    server_.reply("/ktrmm/ov/frame", ScriptedReply::json({{"ok", true}}));
    const std::string bytes("\x00\x01\xff", 3);
    api_.postRaw("/ktrmm/ov/frame?s=abc", bytes, "application/x-tiles");
    api_.post("/ktrmm/ov/frame");
    const auto requests = server_.requestsTo("/ktrmm/ov/frame");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-tiles");
    EXPECT_EQ(requests[0].params.at("s"), "abc");
    EXPECT_EQ(requests[0].body, bytes);
    EXPECT_EQ(requests[1].body, "{}");
    EXPECT_EQ(Api("https://localhost:1").postRaw("/x", "", "application/octet-stream").status, 0);
}

TEST_F(ApiTest, UnwritableJsonBodyIsSentAsEmptyObject) {
    server_.reply("/ktrmm/ov/register", ScriptedReply::json({{"ok", true}}));
    api_.post("/ktrmm/ov/register", {{"user", std::string("bad \xff utf-8")}});
    EXPECT_EQ(server_.requestsTo("/ktrmm/ov/register").at(0).body, "{}");
}

TEST_F(ApiTest, RefusesAnythingButHttpsWithoutTraffic) {
    const std::string plain = "http://localhost:" + std::to_string(server_.port());
    for (const std::string& base :
         {plain, std::string("HTTPS://localhost:1"), std::string("ftp://x"), std::string(""),
          std::string("https://")}) {
        const Api::Result result = Api(base).post("/ktrmm/ov/poll");
        EXPECT_EQ(result.status, 0) << base;
        EXPECT_FALSE(result.data.has_value()) << base;
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiTest, RedirectIsTheAnswerAndIsNotFollowed) {
    server_.reply("/ktrmm/ov/poll", ScriptedReply::redirect(server_.baseUrl() + "/elsewhere"));
    server_.reply("/elsewhere", ScriptedReply::json({{"ok", true}}));
    const Api::Result result = api_.post("/ktrmm/ov/poll");
    EXPECT_EQ(result.status, 302);
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(server_.requestsTo("/elsewhere").empty());
}

struct ReplyCase {
    const char* name;
    ScriptedReply reply;
    int status;
    bool hasData;
    bool ok;
};

TEST_F(ApiTest, RepliesReduceToStatusAndObject) {
    const ReplyCase cases[] = {
        {"error object", ScriptedReply::json({{"ok", false}, {"error", "nope"}}, 500), 500, true,
         false},
        {"list", ScriptedReply::raw("[1,2]"), 200, false, false},
        {"empty", ScriptedReply::raw(""), 200, false, false},
        {"truncated", ScriptedReply::raw(R"({"ok":tr)"), 200, false, false},
        {"ok false", ScriptedReply::json({{"ok", false}}), 200, true, false},
        {"ok as text", ScriptedReply::json({{"ok", "true"}}), 200, true, false},
        {"ok as number", ScriptedReply::json({{"ok", 1}}), 200, true, false},
        {"ok true", ScriptedReply::json({{"ok", true}}), 200, true, true},
        {"not json", ScriptedReply::raw("<html>", 503), 503, false, false},
    };
    for (const auto& c : cases) {
        server_.reply("/case", c.reply);
        const Api::Result result = api_.post("/case");
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.data.has_value(), c.hasData) << c.name;
        EXPECT_EQ(result.ok(), c.ok) << c.name;
    }
    server_.reply("/case", ScriptedReply::json({{"ok", false}, {"error", "nope"}}, 500));
    EXPECT_EQ(Json::str(*api_.post("/case").data, "error"), "nope");
}

TEST_F(ApiTest, BodyOfFourMebibytesIsNotRead) {
    server_.reply("/big", ScriptedReply::raw(objectOfSize(Api::kBodyLimit - 1)));
    const Api::Result under = api_.post("/big");
    EXPECT_EQ(under.status, 200);
    EXPECT_TRUE(under.ok());

    server_.reply("/big", ScriptedReply::raw(objectOfSize(Api::kBodyLimit)));
    const Api::Result at = api_.post("/big");
    EXPECT_EQ(at.status, 200);
    EXPECT_FALSE(at.data.has_value());

    server_.reply("/big", ScriptedReply::raw(objectOfSize(Api::kBodyLimit * 4)));
    const Api::Result far = api_.post("/big");
    EXPECT_EQ(far.status, 200);
    EXPECT_FALSE(far.data.has_value());
}

TEST_F(ApiTest, SilentServerIsGivenUpAfterTheTimeoutWithoutProgress) {
    server_.reply("/slow", ScriptedReply::silent(10s));
    const auto started = std::chrono::steady_clock::now();
    const Api::Result result = api_.post("/slow", JsonObject::object(), "", 0.3);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.data.has_value());
    EXPECT_EQ(result.failure, HttpFailure::timeout);
    // Idle for the time-out itself, not rounded up to whole seconds nor stretched to the outer
    // bound.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 900ms);

    server_.reply("/slow", ScriptedReply::json({{"ok", true}}).after(300ms));
    EXPECT_TRUE(api_.post("/slow", JsonObject::object(), "", 2).ok());
}

TEST_F(ApiTest, StopTokenAbandonsATransferPromptly) {
    server_.reply("/ktrmm/ov/frame", ScriptedReply::silent(10s));
    std::stop_source stop;
    auto call = std::async(std::launch::async, [&] {
        return api_.postRaw("/ktrmm/ov/frame?s=x", "tiles", "application/octet-stream", "s", 30,
                            stop.get_token());
    });
    ASSERT_TRUE(server_.waitForRequests("/ktrmm/ov/frame", 1));
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    const Api::Result result = call.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 300ms);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.failure, HttpFailure::abandoned);

    // Stopped before it began: nothing is sent.
    EXPECT_EQ(api_.post("/ktrmm/ov/poll", JsonObject::object(), "", 20, stop.get_token()).failure,
              HttpFailure::abandoned);
    EXPECT_TRUE(server_.requestsTo("/ktrmm/ov/poll").empty());
}

TEST_F(ApiTest, FailureKindsAreKeptBesideStatusZero) {
    test::TestPki stranger({"localhost"});
    test::FakeSupportServer untrusted(stranger);
    server_.reply("/big", ScriptedReply::raw(objectOfSize(Api::kBodyLimit)));
    server_.reply("/slow", ScriptedReply::silent(10s));
    struct Case {
        const char* name;
        std::string base;
        std::string path;
        int status;
        HttpFailure failure;
        double timeout;
    } const cases[] = {
        {"answered", server_.baseUrl(), "/unscripted", 404, HttpFailure::none, 5},
        {"plain http", "http://localhost:" + std::to_string(server_.port()), "/x", 0,
         HttpFailure::refusedUrl, 5},
        {"refused", "https://localhost:1", "/x", 0, HttpFailure::connect, 5},
        {"untrusted", untrusted.baseUrl(), "/x", 0, HttpFailure::tls, 5},
        {"silent", server_.baseUrl(), "/slow", 0, HttpFailure::timeout, 0.3},
        {"too large", server_.baseUrl(), "/big", 200, HttpFailure::tooLarge, 5},
    };
    for (const auto& c : cases) {
        const Api::Result result = Api(c.base).post(c.path, JsonObject::object(), "", c.timeout);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.failure, c.failure) << c.name;
        EXPECT_FALSE(result.ok()) << c.name;
    }
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(ApiTest, UnreachableOrUntrustedServerGivesStatusZero) {
    EXPECT_EQ(Api("https://localhost:1").post("/x").status, 0);
    server_.reply("/x", ScriptedReply::json({{"ok", true}}));
    ASSERT_TRUE(api_.post("/x").ok());
    test::TestPki stranger({"localhost"});
    test::trustTestCa(stranger);  // the fake's certificate is no longer trusted
    // Neither the open connection nor a resumed TLS session outlives the change of trust.
    EXPECT_EQ(api_.post("/x").status, 0);
}

TEST_F(ApiTest, EachSendingThreadKeepsItsOwnConnection) {
    server_.reply("/ktrmm/ov/poll", ScriptedReply::json({{"ok", true}}));
    ASSERT_TRUE(api_.post("/ktrmm/ov/poll").ok());
    std::async(std::launch::async, [&] {
        api_.post("/ktrmm/ov/poll");
        api_.post("/ktrmm/ov/poll");
    }).get();
    Api other(server_.baseUrl());
    other.post("/ktrmm/ov/poll");
    const auto requests = server_.requestsTo("/ktrmm/ov/poll");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[1].remotePort,
              requests[0].remotePort);  // another thread, another connection
    EXPECT_EQ(requests[2].remotePort, requests[1].remotePort);  // kept alive within that thread
    EXPECT_EQ(requests[3].remotePort,
              requests[0].remotePort);  // and within this one, whatever the Api
}

TEST_F(ApiTest, ConcurrentCallsDoNotSerialise) {
    // Each reply is held until all four requests are in flight at once, which
    // only happens when the calls do not wait for one another.
    constexpr int kCallers = 4;
    struct Meeting {
        std::mutex lock;
        std::condition_variable arrived;
        int inFlight = 0;
        int mostInFlight = 0;
    };
    auto meeting = std::make_shared<Meeting>();  // outlives the test if a handler lags
    server_.replyWith("/slow", [meeting](const test::RecordedRequest&) {
        std::unique_lock guard(meeting->lock);
        meeting->mostInFlight = std::max(meeting->mostInFlight, ++meeting->inFlight);
        meeting->arrived.notify_all();
        meeting->arrived.wait_for(guard, 10s, [&] { return meeting->mostInFlight == kCallers; });
        return ScriptedReply::json({{"ok", true}});
    });
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < kCallers; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return api_.post("/slow").ok(); }));
    for (auto& call : calls) EXPECT_TRUE(call.get());
    std::lock_guard guard(meeting->lock);
    EXPECT_EQ(meeting->mostInFlight, kCallers);
}

TEST_F(ApiTest, ConnectToMapsAHostOntoTheFakeServer) {
    EXPECT_EQ(TransportSettings::parseConnectTo(" a:443:127.0.0.1:8443 ,, b:443:c:1 "),
              (std::vector<std::string>{"a:443:127.0.0.1:8443", "b:443:c:1"}));
    test::trustTestCa(pki_,
                      {"support.fernwick.test:443:127.0.0.1:" + std::to_string(server_.port())});
    server_.reply("/ktrmm/ov/register", ScriptedReply::json({{"ok", true}}));
    EXPECT_TRUE(Api("https://support.fernwick.test").post("/ktrmm/ov/register").ok());
    EXPECT_EQ(server_.requestsTo("/ktrmm/ov/register").at(0).header("Host"),
              "support.fernwick.test");
}

}  // namespace
}  // namespace ov
