// The WebRTC signalling the server carries between the engineer's viewer and
// the agent's polls, over HTTPS against the real server, and the TURN
// credentials it mints.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "RtcSignalling.h"
#include "ServerFixture.h"

namespace ov::server::test {
namespace {

using namespace std::chrono_literals;

constexpr char kSecret[] = "orvela-turn-test-secret";

// Recorded with: printf '%s' "1800003600:Sam" | openssl dgst -sha1 -hmac "orvela-turn-test-secret"
// -binary | base64
TEST(TurnCredentialTest, MatchesTheSharedSecretScheme) {
    EXPECT_EQ(rtc::turnPassword(kSecret, "1800003600:Sam"), "XcfWaEIFuRDUvstf/OQlfF+Zvm0=");
    EXPECT_EQ(rtc::turnPassword(kSecret, "1800000600:Sam Okafor"), "6RjdOpIOhuyWW+x+O+QyCHf8Cfo=");

    IceSettings none;
    EXPECT_EQ(rtc::iceServers(none, "Sam", Time(Seconds(1'800'000'000))), json::array());
    IceSettings turnWithoutSecret;
    turnWithoutSecret.turnUrls = {"turn:turn.fernwick.test:3478"};
    EXPECT_EQ(rtc::iceServers(turnWithoutSecret, "Sam", Time(Seconds(1'800'000'000))),
              json::array());
}

SupportService::Options withIce() {
    SupportService::Options options = ServerFixture::defaults();
    options.ice.stunUrls = {"stun:turn.fernwick.test:3478"};
    options.ice.turnUrls = {"turn:turn.fernwick.test:3478?transport=udp",
                            "turns:turn.fernwick.test:5349"};
    options.ice.turnSecret = kSecret;
    options.ice.turnLifetime = Seconds(3600);
    return options;
}

class RtcSignallingTest : public ::testing::Test, public ServerFixture {
  protected:
    RtcSignallingTest() : ServerFixture(withIce()) {}

    static std::string description(const std::string& type, const std::string& sdp) {
        return json{{"type", type}, {"sdp", sdp}}.dump();
    }
    static json candidate(int n) {
        return {
            {"candidate", "candidate:" + std::to_string(n) + " 1 udp 2122260223 10.231.0.1 5000" +
                              std::to_string(n) + " typ host"},
            {"sdpMid", "0"},
            {"sdpMLineIndex", 0},
            {"usernameFragment", "abcd"}};
    }
    HttpReply offer(const Live& live, const std::string& sdp) const {
        return console("rtc/offer", live.cookie,
                       json{{"session", live.session}, {"offer", description("offer", sdp)}});
    }
    HttpReply answerFor(const Live& live, std::uint64_t generation) const {
        return console("rtc/answer?s=" + live.session + "&g=" + std::to_string(generation),
                       live.cookie);
    }
    json pollWith(const Live& live, const json& rtc) const {
        const HttpReply reply = agentPost("/ktrmm/ov/poll", {{"rtc", rtc}}, live.secret);
        EXPECT_EQ(reply.status, 200);
        return reply.body;
    }
};

TEST_F(RtcSignallingTest, OfferAndCandidatesReachTheAgentAndItsAnswerComesBack) {
    const Live live = makeLive();
    EXPECT_FALSE(poll(live.secret)["live"].contains("mode"));  // no offer yet: tiles only

    const HttpReply posted = offer(live, "v=0 first");
    ASSERT_EQ(posted.status, 200) << posted.body;
    const std::uint64_t first = posted.body["generation"];
    EXPECT_EQ(console("rtc/ice", live.cookie,
                      json{{"session", live.session},
                           {"generation", first},
                           {"candidates", {candidate(1), candidate(2)}}})
                  .status,
              200);
    EXPECT_EQ(console("rtc/ice", live.cookie,
                      json{{"session", live.session},
                           {"generation", first},
                           {"candidates", json::array({candidate(3)})}})
                  .status,
              200);
    EXPECT_EQ(answerFor(live, first).body["delivered"], false);

    const json agentLive = poll(live.secret)["live"];
    EXPECT_EQ(agentLive["mode"], "webrtc");
    EXPECT_EQ(agentLive["offer"], description("offer", "v=0 first"));
    EXPECT_EQ(agentLive["control"], false);
    ASSERT_EQ(agentLive["b_ice"].size(),
              3u);  // the whole list so far, rebuilt from the known members
    EXPECT_EQ(
        agentLive["b_ice"][2],
        (json{{"candidate", candidate(3)["candidate"]}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}));
    // Credentials minted now for this engineer: "<expiry>:<engineer>", HMAC-SHA1 under the secret.
    const json& servers = agentLive["ice_servers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], (json{{"urls", {"stun:turn.fernwick.test:3478"}}}));
    const std::string user = std::to_string(unixSeconds(clock_.now()) + 3600) + ":Sam";
    EXPECT_EQ(servers[1]["username"], user);
    EXPECT_EQ(servers[1]["credential"], rtc::turnPassword(kSecret, user));
    EXPECT_EQ(console("rtc/ice-servers?s=" + live.session, live.cookie).body["ice_servers"],
              servers);

    // An "rtc" naming another live session is ignored; the right one is kept for the viewer.
    pollWith(live, {{"session", "not-" + live.liveId},
                    {"answer", description("answer", "v=0 stray")},
                    {"ice", json::array({candidate(9)})}});
    HttpReply fetched = answerFor(live, first);
    EXPECT_EQ(fetched.body["delivered"], true);
    EXPECT_TRUE(fetched.body["answer"].is_null());
    EXPECT_EQ(fetched.body["ice"], json::array());
    pollWith(live, {{"session", live.liveId},
                    {"answer", description("answer", "v=0 agent")},
                    {"ice", {candidate(7), {{"candidate", 5}}}}});
    fetched = answerFor(live, first);
    EXPECT_EQ(fetched.body["answer"], description("answer", "v=0 agent"));
    ASSERT_EQ(fetched.body["ice"].size(), 1u);  // the malformed entry is dropped
    EXPECT_EQ(fetched.body["ice"][0]["candidate"], candidate(7)["candidate"]);

    // Control switched in the console reaches the agent's WebRTC path.
    EXPECT_EQ(console("control", live.cookie, json{{"session", live.session}, {"on", true}}).status,
              200);
    EXPECT_EQ(poll(live.secret)["live"]["control"], true);
}

TEST_F(RtcSignallingTest, ANewOfferReplacesTheOldOneAndItsLateAnswer) {
    const Live live = makeLive();
    const std::uint64_t first = offer(live, "v=0 first").body["generation"];
    console("rtc/ice", live.cookie,
            json{{"session", live.session},
                 {"generation", first},
                 {"candidates", json::array({candidate(1)})}});
    poll(live.secret);  // the agent now holds the first offer

    const std::uint64_t second = offer(live, "v=0 second").body["generation"];
    EXPECT_GT(second, first);
    EXPECT_EQ(answerFor(live, first).status, 409);
    EXPECT_EQ(console("rtc/ice", live.cookie,
                      json{{"session", live.session},
                           {"generation", first},
                           {"candidates", json::array({candidate(2)})}})
                  .status,
              409);

    // The agent's answer to the first offer arrives after the second was made: not taken.
    const json reply = pollWith(
        live, {{"session", live.liveId}, {"answer", description("answer", "v=0 to the first")}});
    EXPECT_EQ(reply["live"]["offer"], description("offer", "v=0 second"));
    EXPECT_EQ(reply["live"]["b_ice"], json::array());  // nothing of the first offer carried over
    EXPECT_TRUE(answerFor(live, second).body["answer"].is_null());
    pollWith(live,
             {{"session", live.liveId}, {"answer", description("answer", "v=0 to the second")}});
    EXPECT_EQ(answerFor(live, second).body["answer"], description("answer", "v=0 to the second"));
}

TEST_F(RtcSignallingTest, OnlyTheClaimingEngineerOfALiveSessionSignals) {
    const Live live = makeLive();
    const std::string kit = signIn("Kit");
    const json body = {{"session", live.session}, {"offer", description("offer", "v=0")}};
    EXPECT_EQ(console("rtc/offer", kit, body).status, 404);
    EXPECT_EQ(console("rtc/offer", "", body).status, 401);
    EXPECT_EQ(console("rtc/ice-servers?s=" + live.session, kit).status, 404);
    EXPECT_EQ(console("rtc/answer?s=" + live.session + "&g=1", kit).status, 404);
    EXPECT_EQ(request("POST", "/console/api/rtc/offer", body.dump(),
                      {{"Cookie", live.cookie}, {"Origin", "https://evil.example.test"}})
                  .status,
              403);

    // Before consent there is nothing to offer to, and no TURN credential to hand out; after the
    // end neither.
    const auto waiting = registerAgent();
    const std::string other = attach(live.cookie, waiting.code);
    EXPECT_EQ(console("rtc/offer", live.cookie,
                      json{{"session", other}, {"offer", description("offer", "v=0")}})
                  .status,
              409);
    const HttpReply beforeConsent = console("rtc/ice-servers?s=" + other, live.cookie);
    EXPECT_EQ(beforeConsent.status, 409);
    EXPECT_FALSE(beforeConsent.body.contains("ice_servers"));
    EXPECT_EQ(console("rtc/ice-servers?s=" + live.session, live.cookie).status, 200);
    ASSERT_EQ(console("end", live.cookie, json{{"session", live.session}}).status, 200);
    EXPECT_EQ(console("rtc/ice-servers?s=" + live.session, live.cookie).status, 409)
        << "an ended session";
}

TEST_F(RtcSignallingTest, SizesAndCountsAreBounded) {
    const Live live = makeLive();
    const std::uint64_t generation = offer(live, "v=0").body["generation"];
    auto ice = [&](const json& candidates) {
        return console("rtc/ice", live.cookie,
                       json{{"session", live.session},
                            {"generation", generation},
                            {"candidates", candidates}})
            .status;
    };
    json tooLong = candidate(1);
    tooLong["candidate"] = std::string(rtc::kMaxCandidate + 1, 'c');
    const struct {
        const char* what;
        int status;
        int expected;
    } cases[] = {
        {"offer over the cap", offer(live, std::string(rtc::kMaxDescription, 's')).status, 413},
        {"offer not a description",
         console("rtc/offer", live.cookie, json{{"session", live.session}, {"offer", "v=0"}})
             .status,
         400},
        {"answer given as offer",
         console("rtc/offer", live.cookie,
                 json{{"session", live.session}, {"offer", description("answer", "v=0")}})
             .status,
         400},
        {"candidate over the cap", ice(json::array({tooLong})), 413},
        {"candidate without a line", ice({{{"sdpMid", "0"}}}), 400},
        {"candidate index out of range",
         ice({{{"candidate", "candidate:1"}, {"sdpMLineIndex", 300}}}), 400},
        {"no candidates", ice(json::array()), 400},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;

    json batch = json::array();
    for (std::size_t i = 0; i < rtc::kMaxCandidates - 1; ++i)
        batch.push_back(candidate(static_cast<int>(i)));
    EXPECT_EQ(ice(batch), 200);
    EXPECT_EQ(ice({candidate(100), candidate(101)}), 429);  // past the cap: none of the two is kept
    EXPECT_EQ(ice(json::array({candidate(100)})), 200);
    EXPECT_EQ(poll(live.secret)["live"]["b_ice"].size(), rtc::kMaxCandidates);

    // The agent's side is capped the same way, silently.
    json agentIce = json::array();
    for (std::size_t i = 0; i < rtc::kMaxCandidates + 10; ++i)
        agentIce.push_back(candidate(static_cast<int>(i)));
    pollWith(live, {{"session", live.liveId},
                    {"ice", agentIce},
                    {"answer", description("answer", std::string(rtc::kMaxDescription, 'a'))}});
    const HttpReply fetched = answerFor(live, generation);
    EXPECT_EQ(fetched.body["ice"].size(), rtc::kMaxCandidates);
    EXPECT_TRUE(fetched.body["answer"].is_null());  // over the cap: not kept
}

// The agent's poll that asks to wait ("wait_ms") while live, and what the
// engineer does meanwhile; likewise the viewer's poll for the agent's answer.
class HeldPollTest : public RtcSignallingTest {
  protected:
    std::future<HttpReply> pollAsking(const std::string& secret, int waitMs,
                                      json extra = json::object()) {
        extra["wait_ms"] = waitMs;
        return std::async(std::launch::async, [this, secret, extra] {
            return agentPost("/ktrmm/ov/poll", extra, secret);
        });
    }
    // The viewer's poll, saying whether it has the answer and how many
    // candidates it took.
    std::future<HttpReply> answerAsking(const Live& live, std::uint64_t generation, bool answered,
                                        int taken, int waitMs) {
        const std::string path = "rtc/answer?s=" + live.session +
                                 "&g=" + std::to_string(generation) +
                                 "&a=" + (answered ? "1" : "0") + "&i=" + std::to_string(taken) +
                                 "&wait_ms=" + std::to_string(waitMs);
        return std::async(std::launch::async,
                          [this, path, cookie = live.cookie] { return console(path, cookie); });
    }
    bool heldCount(int count, const std::string& metric = "orvela_held_agent_polls") {
        const std::string line = metric + " " + std::to_string(count) + "\n";
        for (int i = 0; i < 500; ++i) {
            if (server_->metricsText().find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(HeldPollTest, TheOfferEndsTheHoldAndRidesInThatReply) {
    const Live live = makeLive();
    auto held = pollAsking(live.secret, 60'000);  // the server's own cap holds it 5 s at most
    ASSERT_TRUE(heldCount(1));
    const auto posted = std::chrono::steady_clock::now();
    ASSERT_EQ(offer(live, "v=0 held").status, 200);
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 2500ms) << "woken, not timed out";
    const HttpReply reply = held.get();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["held"], true);
    EXPECT_EQ(reply.body["live"]["offer"], description("offer", "v=0 held"));
    EXPECT_TRUE(heldCount(0));
}

TEST_F(HeldPollTest, HeldUntilItsWaitOrTheDrainWithNothingNew) {
    const Live live = makeLive();
    const HttpReply timedOut = pollAsking(live.secret, 50).get();
    ASSERT_EQ(timedOut.status, 200);
    EXPECT_EQ(timedOut.body["held"], true);
    EXPECT_EQ(timedOut.body["state"], "live");

    auto draining = pollAsking(live.secret, 60'000);
    ASSERT_TRUE(heldCount(1));
    const auto drained = std::chrono::steady_clock::now();
    server_->drain();
    ASSERT_EQ(draining.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - drained, 2500ms);
    EXPECT_EQ(draining.get().body["held"], true);
}

TEST_F(HeldPollTest, AnsweredAtOnceWhenThereIsNewsOrSomethingToDeliver) {
    const Live live = makeLive();
    const std::uint64_t generation = offer(live, "v=0 waiting").body["generation"];
    const json answer = {{"session", live.liveId}, {"answer", description("answer", "v=0 a")}};
    const json onlySession = {{"session", live.liveId}};
    Registration waiting = registerAgent();
    const struct {
        const char* why;
        std::string secret;
        json body;
    } cases[] = {
        {"an offer the agent has yet to receive", live.secret, json::object()},
        {"the agent's answer to deliver", live.secret, {{"rtc", answer}}},
        {"a session that is not live", waiting.secret, json::object()},
    };
    for (const auto& c : cases) {
        const HttpReply reply = pollAsking(c.secret, 60'000, c.body).get();
        EXPECT_EQ(reply.status, 200) << c.why;
        EXPECT_FALSE(reply.body.contains("held")) << c.why;
    }
    EXPECT_EQ(answerFor(live, generation).body["answer"], description("answer", "v=0 a"));
    // Nothing new and only the session named: held.
    EXPECT_EQ(pollAsking(live.secret, 50, {{"rtc", onlySession}}).get().body["held"], true);
}

TEST_F(HeldPollTest, TheViewersAnswerPollIsHeldUntilTheAgentDeliversWhatItLacks) {
    const Live live = makeLive();
    const std::uint64_t generation = offer(live, "v=0 offer").body["generation"];
    poll(live.secret);  // the agent now holds the offer
    const auto deliver = [&](const json& rtc) {
        const auto sent = std::chrono::steady_clock::now();
        pollWith(live, rtc);
        return sent;
    };
    const auto wokenBy = [&](std::future<HttpReply>& held,
                             std::chrono::steady_clock::time_point sent) {
        EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2500ms) << "woken, not timed out";
        return held.get();
    };

    // Whatever the agent delivers ends the hold.
    auto held = answerAsking(live, generation, false, 0, 60'000);
    ASSERT_TRUE(heldCount(1, "orvela_held_answer_polls"));
    HttpReply reply =
        wokenBy(held, deliver({{"session", live.liveId}, {"ice", json::array({candidate(1)})}}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body["answer"].is_null());
    EXPECT_EQ(reply.body["ice"].size(), 1u);
    // Candidates alone are no news before the answer (they cannot be added
    // yet): held again, until the answer comes.
    held = answerAsking(live, generation, false, 0, 60'000);
    ASSERT_TRUE(heldCount(1, "orvela_held_answer_polls"));
    reply = wokenBy(
        held, deliver({{"session", live.liveId}, {"answer", description("answer", "v=0 a")}}));
    EXPECT_EQ(reply.body["answer"], description("answer", "v=0 a"));
    EXPECT_EQ(reply.body["ice"].size(), 1u);

    // With the answer and that candidate taken, the next candidate ends the hold.
    held = answerAsking(live, generation, true, 1, 60'000);
    ASSERT_TRUE(heldCount(1, "orvela_held_answer_polls"));
    reply =
        wokenBy(held, deliver({{"session", live.liveId}, {"ice", json::array({candidate(2)})}}));
    EXPECT_EQ(reply.body["ice"].size(), 2u);
    EXPECT_TRUE(heldCount(0, "orvela_held_answer_polls"));

    // Answered at once: something not seen yet, a poll that does not ask to
    // wait, an offer replaced. Held to its wait with nothing new.
    const struct {
        const char* why;
        bool answered;
        int taken;
        int waitMs;
    } atOnce[] = {
        {"the answer not yet seen", false, 2, 60'000},
        {"a candidate not yet taken", true, 1, 60'000},
        {"no wait asked for", true, 2, 0},
    };
    for (const auto& c : atOnce) {
        reply = answerAsking(live, generation, c.answered, c.taken, c.waitMs).get();
        EXPECT_EQ(reply.status, 200) << c.why;
        EXPECT_EQ(reply.body["ice"].size(), 2u) << c.why;
    }
    EXPECT_EQ(answerAsking(live, generation, true, 2, 50).get().body["ice"].size(), 2u);
    ASSERT_EQ(offer(live, "v=0 again").status, 200);
    EXPECT_EQ(answerAsking(live, generation, true, 2, 60'000).get().status, 409);
}

// The TURN secret never comes from a flag: a file or the environment.
TEST(RtcSettingsTest, TurnNeedsItsSecretFromAFileOrTheEnvironment) {
    auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"orvela-server", "--cert", "c.pem", "--key", "k.pem", "--provider-host",
                     "support.fernwick.test", "--accounts", "a.txt"});
        std::vector<const char*> argv;
        for (const auto& arg : args) argv.push_back(arg.c_str());
        return parseArguments(static_cast<int>(argv.size()), argv.data());
    };
    ::unsetenv("ORVELA_TURN_SECRET");
    EXPECT_NE(parse({"--turn-url", "turn:t.fernwick.test:3478"}).error, "");
    EXPECT_NE(parse({"--turn-url", "http://t.fernwick.test"}).error, "");
    EXPECT_NE(parse({"--stun-url", "t.fernwick.test:3478"}).error, "");
    EXPECT_NE(parse({"--turn-secret", "x"}).error, "");  // no such flag

    const std::string file = ::testing::TempDir() + "/turn-secret";
    std::ofstream(file) << "from-file\n";
    ParsedArguments parsed =
        parse({"--turn-url", "turn:t.fernwick.test:3478", "--turn-secret-file", file,
               "--turn-lifetime-s", "600", "--stun-url", "stun:t.fernwick.test:3478"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.settings.session.ice.turnSecret, "from-file");
    EXPECT_EQ(parsed.settings.session.ice.turnLifetime, Seconds(600));
    EXPECT_EQ(parsed.settings.session.ice.stunUrls,
              std::vector<std::string>{"stun:t.fernwick.test:3478"});
    EXPECT_NE(
        parse({"--turn-url", "turn:t.fernwick.test:3478", "--turn-secret-file", file + ".missing"})
            .error,
        "");

    ::setenv("ORVELA_TURN_SECRET", "from-env", 1);
    parsed = parse({"--turn-url", "turn:t.fernwick.test:3478"});
    ::unsetenv("ORVELA_TURN_SECRET");
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.settings.session.ice.turnSecret, "from-env");
}

}  // namespace
}  // namespace ov::server::test
