// The HTTP engine under hostile or unusual clients: too many or too large
// headers, a header sent slowly, a client that never finishes its TLS
// handshake, too many connections from one address, pipelined requests.
#include <gtest/gtest.h>

#include "RawTlsClient.h"
#include "ServerFixture.h"

namespace ov::server::test {
namespace {

using namespace std::chrono_literals;

// Deadlines short enough for a test, caps small enough to reach.
void tightLimits(ServerSettings& settings) {
    settings.http.handshakeTimeout = 300ms;
    settings.http.headerTimeout = 300ms;
    settings.http.idleTimeout = 5s;
    settings.http.maxHeaderCount = 20;
    settings.http.maxHeaderBytes = 4096;
    settings.http.maxConnectionsPerAddress = 3;
}

class EngineTest : public ::testing::Test, public ServerFixture {
  protected:
    EngineTest() : ServerFixture(defaults(), tightLimits) {}

    std::unique_ptr<RawTlsClient> connect(const std::string& source = "127.0.0.1") const {
        auto client = std::make_unique<RawTlsClient>(port_, pki_.caFile(), source);
        if (!client->handshake()) throw std::runtime_error("handshake failed");
        return client;
    }

    static std::string brandRequest(const std::string& extra = "") {
        return "GET /ktrmm/ov/brand HTTP/1.1\r\nHost: support.fernwick.test\r\n" + extra + "\r\n";
    }

    // The server still answers a plain request on a new connection.
    bool stillServing() const { return request("GET", "/ktrmm/ov/brand").status == 200; }
};

TEST_F(EngineTest, TooManyOrTooLargeHeadersAreRefused) {
    std::string many;
    for (int i = 0; i < 30; ++i) many += "X-Filler-" + std::to_string(i) + ": x\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"30 headers", many},
        {"one 8 KB header", "X-Big: " + std::string(8192, 'a') + "\r\n"},
    };
    for (const auto& [name, headers] : cases) {
        auto client = connect("127.0.0.2");
        ASSERT_TRUE(client->send(brandRequest(headers))) << name;
        const std::string answer = client->receive();
        EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << name << ": " << answer.substr(0, 80);
        EXPECT_NE(answer.find("\"ok\":false"), std::string::npos) << name;
        EXPECT_TRUE(client->closed()) << name << ": the connection stays open after a refusal";
    }
    auto fine = connect("127.0.0.3");
    fine->send(brandRequest(many.substr(0, many.find("X-Filler-10"))));
    EXPECT_EQ(fine->receive("\"ok\":true").rfind("HTTP/1.1 200", 0), 0u)
        << "ten headers are within the cap";
}

TEST_F(EngineTest, AmbiguousFramingIsRefused) {
    const std::string body = R"({"host":"ws-1"})";
    const std::string chunked = "f\r\n" + body + "\r\n0\r\n\r\n";
    auto post = [&](const std::string& headers, const std::string& payload) {
        return "POST /ktrmm/ov/register HTTP/1.1\r\nHost: support.fernwick.test\r\nContent-Type: "
               "application/json\r\n" +
               headers + "\r\n" + payload;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", chunked)},
        {"identity", post("Transfer-Encoding: identity\r\nContent-Length: 15\r\n", body)},
        {"two codings headers",
         post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked)},
        {"chunked and a length",
         post("Transfer-Encoding: chunked\r\nContent-Length: 15\r\n", chunked)},
        {"two Host headers",
         "GET /ktrmm/ov/brand HTTP/1.1\r\nHost: support.fernwick.test\r\nHost: "
         "orvela.brenmoor.com\r\n\r\n"},
    };
    for (const auto& [name, text] : cases) {
        auto client = connect("127.0.0.7");
        ASSERT_TRUE(client->send(text)) << name;
        const std::string answer = client->receive();
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << name << ": " << answer.substr(0, 80);
        EXPECT_TRUE(client->closed()) << name;
    }
    auto plain = connect("127.0.0.8");
    ASSERT_TRUE(plain->send(post("Transfer-Encoding: chunked\r\n", chunked)));
    EXPECT_EQ(plain->receive("\"code\":").rfind("HTTP/1.1 200", 0), 0u) << "plain chunked is fine";
}

// The head of a POST that declares a body and sends none of it yet.
std::string postHead(const std::string& target, std::size_t length, const std::string& extra = "") {
    return "POST " + target +
           " HTTP/1.1\r\nHost: support.fernwick.test\r\nContent-Type: application/json\r\n" +
           extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(EngineTest, BodiesAreReadOnlyForAKnownRouteWithItsAuthority) {
    const Live live = makeLive();
    const std::string frame = "/ktrmm/ov/frame?s=" + live.liveId;
    const std::string bearer = "Authorization: Bearer " + live.secret + "\r\n";
    struct Case {
        std::string name, head;
        int status;
    };
    const std::vector<Case> cases = {
        {"an unknown route", postHead("/nowhere", 1 << 20), 404},
        {"a frame without the session secret", postHead(frame, 4 << 20), 401},
        {"a frame with a wrong secret",
         postHead(frame, 4 << 20, "Authorization: Bearer " + live.session + ".wrong\r\n"), 401},
        {"a console call without a sign-in", postHead("/console/api/attach", 60'000), 401},
        {"a JSON route past its cap", postHead("/ktrmm/ov/register", 64 * 1024 + 1), 413},
        {"a console call past the JSON cap",
         postHead("/console/api/attach", 64 * 1024 + 1, "Cookie: " + live.cookie + "\r\n"), 413},
        {"a frame past its cap", postHead(frame, (4 << 20) + 1, bearer), 413},
    };
    for (const Case& c : cases) {
        auto client = connect("127.0.0.10");
        ASSERT_TRUE(client->send(c.head)) << c.name;
        const std::string answer = client->receive();
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u)
            << c.name << ": " << answer.substr(0, 60);
    }
}

void smallBodyBudget(ServerSettings& settings) { settings.http.bodyBudgetBytes = 1 << 20; }

class BodyBudgetTest : public ::testing::Test, public ServerFixture {
  protected:
    BodyBudgetTest() : ServerFixture(defaults(), smallBodyBudget) {}
};

TEST_F(BodyBudgetTest, BodiesInFlightAreBoundedForTheWholeServer) {
    const Live live = makeLive();
    const std::string frameHead = postHead("/ktrmm/ov/frame?s=" + live.liveId, 700'000,
                                           "Authorization: Bearer " + live.secret + "\r\n");
    RawTlsClient holding(port_, pki_.caFile(), "127.0.0.11");
    ASSERT_TRUE(holding.handshake());
    ASSERT_TRUE(
        holding.send(frameHead + std::string(1000, 'x')));  // most of its body still to come

    RawTlsClient over(port_, pki_.caFile(), "127.0.0.12");
    ASSERT_TRUE(over.handshake());
    ASSERT_TRUE(over.send(frameHead));
    EXPECT_EQ(over.receive().rfind("HTTP/1.1 503", 0), 0u) << "a second large body past the budget";
    EXPECT_EQ(request("POST", "/ktrmm/ov/register", "{}").status, 200) << "a small one still fits";

    // Once the first body is in, its share comes back.
    ASSERT_TRUE(holding.send(std::string(700'000 - 1000, 'x')));
    EXPECT_EQ(holding.receive("\"ok\":false").rfind("HTTP/1.1 400", 0), 0u)
        << "not a bundle, but read and answered";
    RawTlsClient again(port_, pki_.caFile(), "127.0.0.12");
    ASSERT_TRUE(again.handshake());
    ASSERT_TRUE(again.send(frameHead + std::string(700'000, 'x')));
    EXPECT_EQ(again.receive("\"ok\":false").rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(EngineTest, ASlowHeaderIsCutOffWhileOthersAreServed) {
    auto slow = connect();
    ASSERT_TRUE(slow->send("GET /ktrmm/ov/brand HTTP/1.1\r\nHo"));
    EXPECT_TRUE(stillServing());
    slow->send("s");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow->closedByServer())
        << "a header sent slowly holds its connection past the deadline";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

    // The header deadline starts with a request's first byte: a kept-alive
    // connection may stay quiet for longer than that between requests.
    auto idle = connect();
    idle->send(brandRequest());
    ASSERT_EQ(idle->receive("\"ok\":true").rfind("HTTP/1.1 200", 0), 0u);
    std::this_thread::sleep_for(600ms);  // twice the header deadline, well under the idle one
    ASSERT_TRUE(idle->send(brandRequest()));
    EXPECT_EQ(idle->receive("\"ok\":true").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(EngineTest, TlsTwelveNeedsForwardSecrecyAndAnAeadSuite) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"ECDHE-ECDSA-AES128-SHA", false},     // CBC with SHA-1
        {"ECDHE-ECDSA-AES256-SHA384", false},  // CBC
        {"AES128-GCM-SHA256", false},          // no forward secrecy
    };
    for (const auto& [suite, accepted] : cases) {
        RawTlsClient client(port_, pki_.caFile(), "127.0.0.9");
        client.offerOnly(suite);
        EXPECT_EQ(client.handshake(), accepted) << suite;
    }
    EXPECT_TRUE(connect("127.0.0.9")) << "TLS 1.3 as it is";
}

TEST_F(EngineTest, AClientThatNeverShakesHandsIsDropped) {
    RawTlsClient bare(port_, pki_.caFile());
    EXPECT_TRUE(bare.closedByServer());
    EXPECT_TRUE(stillServing());
}

TEST_F(EngineTest, ConnectionsPerAddressAreCapped) {
    std::vector<std::unique_ptr<RawTlsClient>> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect("127.0.0.5"));
    RawTlsClient fourth(port_, pki_.caFile(), "127.0.0.5");
    EXPECT_FALSE(fourth.handshake()) << "a fourth connection from one address";
    EXPECT_TRUE(connect("127.0.0.6")) << "another address is not held back";

    // A connection that closes gives its place back.
    held.pop_back();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool admitted = false;
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        RawTlsClient again(port_, pki_.caFile(), "127.0.0.5");
        admitted = again.handshake();
        if (!admitted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted);
}

TEST_F(EngineTest, PipelinedRequestsAreAnsweredInOrder) {
    auto client = connect();
    const std::string registration =
        R"({"host":"ws-1","user":"Ada","os":"Linux 6.1.0","version":"1.0.2"})";
    ASSERT_TRUE(client->send(
        brandRequest() +
        "POST /ktrmm/ov/register HTTP/1.1\r\nHost: support.fernwick.test\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(registration.size()) + "\r\n\r\n" + registration +
        "GET /ktrmm/ov/vouch?host=plain.example.test HTTP/1.1\r\nHost: "
        "orvela.brenmoor.com\r\n\r\n" +
        "GET /nowhere HTTP/1.1\r\nHost: support.fernwick.test\r\n\r\n"));
    const std::string answers = client->receive("\"Not found.\"");
    const auto brand = answers.find("\"available\":true");
    const auto code = answers.find("\"code\":");
    const auto vouched = answers.find("\"vouched\":true");
    const auto missing = answers.find("HTTP/1.1 404");
    ASSERT_NE(brand, std::string::npos) << answers;
    ASSERT_NE(code, std::string::npos) << answers;
    ASSERT_NE(vouched, std::string::npos) << answers;
    ASSERT_NE(missing, std::string::npos) << answers;
    EXPECT_LT(brand, code);
    EXPECT_LT(code, vouched);
    EXPECT_LT(vouched, missing);
    EXPECT_FALSE(client->closed()) << "the connection is kept alive";
}

}  // namespace
}  // namespace ov::server::test
