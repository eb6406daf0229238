// What operators see and do: metrics, health, the JSON log and draining.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <map>
#include <sstream>

#include "ServerFixture.h"

namespace ov::server::test {
namespace {

using namespace std::chrono_literals;

// The server with its operators' listener on a free port.
class OpsTest : public testing::Test {
  protected:
    explicit OpsTest(LogFormat format = LogFormat::text)
        : server_(ServerFixture::defaults(), [format](ServerSettings& settings) {
              settings.metricsPort = 0;
              settings.logFormat = format;
          }) {
        opsPort_ = server_.server_->bindOps();
        if (opsPort_ <= 0) throw std::runtime_error("the operators' listener did not start");
    }

    httplib::Result opsGet(const std::string& path) {
        httplib::Client client("127.0.0.1", opsPort_);
        return client.Get(path.c_str());
    }

    // Every sample of the exposition by its series ("name{labels}"); a
    // line that is neither a comment nor "series value" fails the test.
    std::map<std::string, double> metrics() {
        auto result = opsGet("/metrics");
        EXPECT_TRUE(result && result->status == 200);
        if (!result) return {};
        EXPECT_NE(result->get_header_value("Content-Type").find("text/plain; version=0.0.4"),
                  std::string::npos);
        text_ = result->body;
        std::map<std::string, double> samples;
        std::istringstream lines(text_);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
            const auto space = line.rfind(' ');
            EXPECT_NE(space, std::string::npos) << line;
            if (space == std::string::npos) continue;
            samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
        }
        return samples;
    }

    ServerFixture server_;
    int opsPort_ = 0;
    std::string text_;  // the last exposition
};

TEST_F(OpsTest, MetricsCountKnownTrafficAndNameNoSecret) {
    const auto first = server_.registerAgent();
    const auto second = server_.registerAgent();
    for (int i = 0; i < 3; ++i) server_.poll(first.secret);
    EXPECT_EQ(server_.request("GET", "/no/such/route").status, 404);
    const std::string cookie = server_.signIn("Sam");
    server_.attach(cookie, second.code);

    auto samples = metrics();
    const std::map<std::string, double> expected = {
        {"orvela_registrations_total", 2},
        {"orvela_polls_total", 3},
        {R"(orvela_http_responses_total{family="agent",code="2xx"})", 5},
        {R"(orvela_http_responses_total{family="unknown",code="4xx"})", 1},
        {R"(orvela_http_responses_total{family="signin",code="2xx"})", 1},
        {R"(orvela_http_responses_total{family="console",code="2xx"})", 1},
        {R"(orvela_http_request_duration_seconds_count{family="agent"})", 5},
        {R"(orvela_http_request_duration_seconds_bucket{family="agent",le="+Inf"})", 5},
        {R"(orvela_session_changes_total{state="waiting"})", 2},
        {"orvela_sessions_waiting", 1},  // the claimed one waits no longer
        {"orvela_requests_in_flight", 0},
        {"orvela_held_long_polls", 0},
        {"orvela_held_agent_polls", 0},
        {"orvela_held_answer_polls", 0},
        {"orvela_http_unavailable_total", 0},
        {"orvela_ready", 1},
    };
    for (const auto& [series, value] : expected) {
        ASSERT_TRUE(samples.count(series)) << series << " missing in\n" << text_;
        EXPECT_EQ(samples[series], value) << series;
    }
    EXPECT_GE(samples["orvela_tls_handshakes_total"], 7);
    EXPECT_GT(samples["process_resident_memory_bytes"], 1e6);
    EXPECT_GT(samples["process_cpu_seconds_total"], 0);
    // Buckets are cumulative and end at the count.
    EXPECT_LE(samples[R"(orvela_http_request_duration_seconds_bucket{family="agent",le="0.0005"})"],
              samples[R"(orvela_http_request_duration_seconds_bucket{family="agent",le="30"})"]);
    for (const std::string& secret :
         {first.secret, first.code, second.code, first.id, std::string("Sam"), cookie})
        EXPECT_EQ(text_.find(secret), std::string::npos) << "the metrics name " << secret;
}

TEST_F(OpsTest, HealthAndDrainWakeHeldLongPollsAndRefuseNewConnections) {
    EXPECT_EQ(opsGet("/healthz")->status, 200);
    EXPECT_EQ(opsGet("/readyz")->status, 200);
    EXPECT_EQ(server_.request("GET", "/readyz").status, 200) << "on the main listener too";
    EXPECT_EQ(opsGet("/nothing")->status, 404);

    const auto live = server_.makeLive();
    // No picture yet: the viewer's poll is held (for 20 s unless something wakes it).
    auto held = std::async(std::launch::async, [&] {
        auto client = server_.client();
        client->set_read_timeout(30, 0);
        const auto start = std::chrono::steady_clock::now();
        auto result = client->Get(("/console/api/frame?s=" + live.session + "&after=0").c_str(),
                                  {{"Cookie", live.cookie}});
        return std::make_pair(result ? result->status : -1,
                              std::chrono::steady_clock::now() - start);
    });
    for (int i = 0; i < 200 && metrics()["orvela_held_long_polls"] < 1; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(metrics()["orvela_held_long_polls"], 1);
    EXPECT_FALSE(server_.server_->idle(0ms)) << "a request is in flight";

    server_.server_->drain();
    const auto [status, waited] = held.get();
    EXPECT_EQ(status, 204) << "the held poll gets its normal empty answer";
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(opsGet("/readyz")->status, 503);
    EXPECT_EQ(opsGet("/healthz")->status, 200) << "the process still serves";
    EXPECT_EQ(metrics()["orvela_ready"], 0);
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = server_.request("GET", "/healthz").status == 0;
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused) << "new connections are no longer accepted";
    EXPECT_TRUE(server_.server_->idle(0ms));
}

class JsonLogTest : public OpsTest {
  protected:
    JsonLogTest() : OpsTest(LogFormat::json) {}
};

TEST_F(JsonLogTest, EachLineIsAnObjectWithoutSecrets) {
    const auto agent = server_.registerAgent();
    server_.poll(agent.secret);
    const std::string cookie = server_.signIn("Sam");
    server_.attach(cookie, agent.code);
    const std::string log = server_.stopAndReadLog();

    std::istringstream lines(log);
    std::vector<json> access, audit;
    for (std::string line; std::getline(lines, line);) {
        const json entry = json::parse(line, nullptr, false);
        ASSERT_TRUE(entry.is_object()) << line;
        for (const char* key : {"time", "level", "event"})
            EXPECT_TRUE(entry.contains(key) && entry[key].is_string()) << key << " in " << line;
        (entry["event"] == "audit" ? audit : access).push_back(entry);
    }
    const auto registered = std::find_if(access.begin(), access.end(), [](const json& e) {
        return e.value("path", "") == "/ktrmm/ov/register";
    });
    ASSERT_NE(registered, access.end()) << log;
    EXPECT_EQ((*registered)["event"], "access");
    EXPECT_EQ((*registered)["method"], "POST");
    EXPECT_EQ((*registered)["status"], 200) << "a number, not text";
    EXPECT_EQ((*registered)["address"], "127.0.0.1");
    ASSERT_EQ(audit.size(), 1u) << log;
    EXPECT_EQ(audit[0]["action"], "claim");
    EXPECT_EQ(audit[0]["engineer"], "Sam");
    EXPECT_EQ(audit[0]["session"], agent.id);
    for (const std::string& secret :
         {agent.secret, agent.code, std::string(ServerFixture::kPassword), cookie})
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
}

// Whatever a field holds, a JSON line stays one line of valid JSON.
TEST(ServerLogTest, JsonEscapesControlCharactersAndBytesThatAreNotUtf8) {
    std::ostringstream out;
    ServerLog log(&out, LogFormat::json);
    log.write("info", "access", "unused in JSON",
              {{"path", "/a\x01\nb\x1b[31m\xff"}, {"status", "404", true}});
    const std::string text = out.str();
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    for (char raw : {'\x01', '\x1b', '\xff'}) EXPECT_EQ(text.find(raw), std::string::npos) << text;
    const json entry = json::parse(text);
    EXPECT_EQ(entry["path"], "/a\x01\nb\x1b[31m\xef\xbf\xbd");
    EXPECT_EQ(entry["status"], 404);
    EXPECT_EQ(entry["event"], "access");

    std::ostringstream plain;
    ServerLog textLog(&plain, LogFormat::text);
    textLog.write("info", "access", "127.0.0.1 GET / 200", {{"status", "200", true}});
    EXPECT_EQ(plain.str(), "127.0.0.1 GET / 200\n");
}

}  // namespace
}  // namespace ov::server::test
