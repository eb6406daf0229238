#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ServerFixture.h"

namespace ov::server::test {
namespace {

using namespace std::chrono_literals;

class ServerTest : public ::testing::Test, public ServerFixture {};

// --- Registration and codes ------------------------------------------------

TEST_F(ServerTest, RegistrationHandsOutACodeASecretAndTheExpiry) {
    const HttpReply reply = request(
        "POST", "/ktrmm/ov/register",
        json{{"host", "ws-14"}, {"user", "Ada"}, {"os", "Linux 6.1.0"}, {"version", "1.0.2"}}
            .dump());
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["ok"], true);
    const std::string code = reply.body["code"];
    EXPECT_EQ(code.size(), 9u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit));
    EXPECT_EQ(reply.body["poll_ms"], 2000);
    EXPECT_EQ(reply.body["expires"], unixSeconds(clock_.now()) + 20 * 60);

    // At least 128 bits after the public part, and kept only as a digest.
    const std::string secret = reply.body["secret"];
    const std::string id = secret.substr(0, secret.find('.'));
    EXPECT_GE(secret.size() - id.size() - 1, 22u);
    auto stored = store_.find(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(crypto::sameDigest(stored->secretHash, crypto::sha256(secret)));
    EXPECT_EQ(stored->code, code);
    EXPECT_EQ(stored->agent.user, "Ada");
    EXPECT_EQ(stored->state, SessionState::Waiting);
    EXPECT_EQ(poll(secret), (json{{"ok", true}, {"state", "waiting"}, {"hot", false}}));
}

TEST_F(ServerTest, LiveCodesAreDistinct) {
    std::set<std::string> codes;
    for (int i = 0; i < 60; ++i) {
        clock_.advance(10min);  // keeps under the rate limit; older codes stay stored
        codes.insert(registerAgent().code);
    }
    EXPECT_EQ(codes.size(), 60u);
}

TEST_F(ServerTest, CodeCanBeClaimedUntilItExpiresThenTheAgentHearsEnded) {
    const auto early = registerAgent();
    const auto late = registerAgent();
    const std::string cookie = signIn("Sam");

    clock_.advance(20min - 1s);
    EXPECT_EQ(console("attach", cookie, json{{"code", early.code}}).status, 200);
    clock_.advance(1s);
    const HttpReply expired = console("attach", cookie, json{{"code", late.code}});
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.body["ok"], false);
    EXPECT_FALSE(expired.body["error"].get<std::string>().empty());

    EXPECT_EQ(poll(late.secret)["state"], "ended");
    EXPECT_EQ(poll(early.secret)["state"], "waiting")
        << "a claimed code does not expire under its engineer";
    EXPECT_EQ(console("attach", cookie, json{{"code", late.code}}).status, 404)
        << "an expired code is gone";
}

TEST_F(ServerTest, UnclaimedCodeExpiresOnItsOwn) {
    const auto agent = registerAgent();
    clock_.advance(20min - 1s);
    EXPECT_EQ(poll(agent.secret)["state"], "waiting");
    clock_.advance(1s);
    EXPECT_EQ(poll(agent.secret)["state"], "ended");
    EXPECT_EQ(store_.find(agent.id)->endedBy, "expiry");
}

TEST_F(ServerTest, ACodeServesOneEngineerOnly) {
    const auto agent = registerAgent();
    const std::string sam = signIn("Sam");
    const std::string kit = signIn("Kit");
    const std::string id = attach(sam, agent.code);

    const HttpReply other = console("attach", kit, json{{"code", agent.code}});
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(console("session?s=" + id, kit).status, 404) << "another engineer sees nothing of it";
    EXPECT_EQ(console("ask", kit, json{{"session", id}}).status, 404);
    EXPECT_EQ(store_.find(id)->engineerName, "Sam");
    EXPECT_EQ(console("attach", sam,
                      json{{"code", "  " + agent.code.substr(0, 3) + " " + agent.code.substr(3)}})
                  .status,
              200)
        << "the same engineer may enter it again, spaces and all";

    ASSERT_EQ(console("end", sam, json{{"session", id}}).status, 200);
    EXPECT_EQ(console("attach", sam, json{{"code", agent.code}}).status, 404)
        << "an ended session's code is gone";
}

TEST_F(ServerTest, RegistrationsAreRateLimitedPerAddress) {
    for (int i = 0; i < 3; ++i) registerAgent();
    const HttpReply refused = request("POST", "/ktrmm/ov/register", "{}");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body["ok"], false);
    EXPECT_FALSE(refused.body["error"].get<std::string>().empty());

    EXPECT_EQ(service_.registerAgent("192.0.2.7", json::object()).status, 200)
        << "another address is not held back";
    clock_.advance(10min);
    EXPECT_EQ(request("POST", "/ktrmm/ov/register", "{}").status, 200);
}

TEST_F(ServerTest, RegistrationsAreRateLimitedPerNetwork) {
    // Five per /24 or /64 in the fixture, whichever addresses they come from.
    struct Case {
        std::vector<std::string> filling;
        std::string sameNetwork, otherNetwork;
    };
    // Eight per /16 or /48, one from each of its /24s or /64s.
    const std::vector<Case> cases = {
        {{"10.1.2.1", "10.1.2.2", "10.1.2.3", "10.1.2.4", "10.1.2.5"}, "10.1.2.200", "10.1.3.1"},
        {{"2001:db8::1", "2001:db8::2", "2001:db8::3:4", "2001:db8::ff:1", "2001:db8:0:0:1::"},
         "2001:db8::ffff:ffff",
         "2001:db8:0:1::1"},
        {{"10.8.1.1", "10.8.2.1", "10.8.3.1", "10.8.4.1", "10.8.5.1", "10.8.6.1", "10.8.7.1",
          "10.8.8.1"},
         "10.8.9.1",
         "10.9.0.1"},
        {{"2001:db9:0:1::1", "2001:db9:0:2::1", "2001:db9:0:3::1", "2001:db9:0:4::1",
          "2001:db9:0:5::1", "2001:db9:0:6::1", "2001:db9:0:7::1", "2001:db9:0:8::1"},
         "2001:db9:0:9::1",
         "2001:db9:1::1"},
    };
    for (const Case& c : cases) {
        for (const auto& address : c.filling)
            EXPECT_EQ(service_.registerAgent(address, json::object()).status, 200) << address;
        EXPECT_EQ(service_.registerAgent(c.sameNetwork, json::object()).status, 429)
            << c.sameNetwork;
        EXPECT_EQ(service_.registerAgent(c.otherNetwork, json::object()).status, 200)
            << c.otherNetwork;
    }
}

TEST(ServerCapTest, UnclaimedSessionsAreCapped) {
    SupportService::Options options = ServerFixture::defaults();
    options.maxWaiting = 2;
    ServerFixture fixture(options);
    const auto first = fixture.registerAgent();
    fixture.registerAgent();
    const HttpReply full = fixture.request("POST", "/ktrmm/ov/register", "{}");
    EXPECT_EQ(full.status, 503);
    EXPECT_FALSE(full.body["error"].get<std::string>().empty());
    // A claimed session no longer counts as waiting.
    fixture.attach(fixture.signIn("Sam"), first.code);
    EXPECT_EQ(fixture.request("POST", "/ktrmm/ov/register", "{}").status, 200);
}

TEST(ServerCapTest, OnlyPeopleWhoseAgentStillPollsCount) {
    SupportService::Options options = ServerFixture::defaults();
    options.maxWaiting = 2;
    ServerFixture fixture(options);
    const auto polling = fixture.registerAgent();
    const auto silent = fixture.registerAgent();
    EXPECT_EQ(fixture.request("POST", "/ktrmm/ov/register", "{}").status, 503);
    fixture.clock_.advance(45s);
    fixture.poll(polling.secret);
    fixture.clock_.advance(30s);  // the second agent has said nothing for 75 s, the first for 30 s
    const std::string cookie = fixture.signIn("Sam");
    EXPECT_EQ(fixture.console("waiting", cookie).body["sessions"].size(), 1u)
        << "the silent one leaves the list at once";
    EXPECT_EQ(fixture.request("POST", "/ktrmm/ov/register", "{}").status, 200)
        << "and stops counting";
    EXPECT_FALSE(fixture.store_.find(silent.id));
    EXPECT_TRUE(fixture.store_.find(polling.id));
    EXPECT_EQ(fixture.console("waiting", cookie).body["sessions"].size(), 2u);
}

TEST(ServerCapTest, AFloodOverOneAddressFamilyLeavesRoomForTheOther) {
    SupportService::Options options = ServerFixture::defaults();
    options.registerFamilyLimit = 4;
    options.maxWaiting = 6;
    ServerFixture fixture(options);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(fixture.service_.registerAgent("10." + std::to_string(i) + ".0.1", json::object())
                      .status,
                  200)
            << i;
    EXPECT_EQ(fixture.service_.registerAgent("10.5.0.1", json::object()).status, 429)
        << "IPv4 has had its share";
    EXPECT_EQ(fixture.service_.registerAgent("2001:db8::1", json::object()).status, 200)
        << "IPv6 has room";
}

TEST_F(ServerTest, TheWaitingListComesInPagesNewestFirstAndCanBeSearched) {
    for (int i = 0; i < 7; ++i) {
        const json agent = {{"host", "ws-" + std::to_string(i)},
                            {"user", i % 2 ? "Ada Byrne" : "Bo Lind"}};
        ASSERT_EQ(service_.registerAgent("10.9." + std::to_string(i) + ".1", agent).status, 200);
        clock_.advance(1s);
    }
    const std::string cookie = signIn("Sam");
    auto hosts = [&](const std::string& query, const json& expected, std::size_t total) {
        const HttpReply page = console("waiting" + query, cookie);
        ASSERT_EQ(page.status, 200) << query;
        json seen = json::array();
        for (const json& entry : page.body["sessions"]) seen.push_back(entry["host"]);
        EXPECT_EQ(seen, expected) << query;
        EXPECT_EQ(page.body["total"], total) << query;
    };
    hosts("", {"ws-6", "ws-5", "ws-4", "ws-3", "ws-2", "ws-1", "ws-0"}, 7);
    hosts("?limit=3", {"ws-6", "ws-5", "ws-4"}, 7);
    hosts("?limit=3&offset=3", {"ws-3", "ws-2", "ws-1"}, 7);
    hosts("?limit=3&offset=6", {"ws-0"}, 7);
    hosts("?offset=9", json::array(), 7);
    hosts("?q=ada%20BYRNE", {"ws-5", "ws-3", "ws-1"}, 3);
    hosts("?q=WS-4", {"ws-4"}, 1);
    hosts("?q=nobody", json::array(), 0);
    EXPECT_EQ(console("waiting?limit=5000", cookie).body["limit"], 100) << "a page has at most 100";
    for (const char* bad : {"?limit=-1", "?offset=x", "?limit=", "?offset=1e3"})
        EXPECT_EQ(console(std::string("waiting") + bad, cookie).status, 400) << bad;
}

TEST_F(ServerTest, WaitingListShowsWhoWaitsButNoCode) {
    const auto first = registerAgent(
        {{"host", "ws-14"}, {"user", "Ada Byrne"}, {"os", "Linux 6.1.0"}, {"version", "1.0.2"}});
    clock_.advance(50s);
    poll(first.secret);
    clock_.advance(40s);
    const auto second = registerAgent(
        {{"host", "ws-15"}, {"user", "Bo Lind"}, {"os", "Linux 6.1.0"}, {"version", "1.0.2"}});
    const std::string cookie = signIn("Sam");
    const HttpReply waiting = console("waiting", cookie);
    ASSERT_EQ(waiting.status, 200);
    const json& list = waiting.body["sessions"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["user"], "Ada Byrne");
    EXPECT_EQ(list[1]["waitingSeconds"], 90);
    EXPECT_EQ(list[0]["host"], "ws-15") << "newest first";
    for (const json& entry : list) {
        EXPECT_FALSE(entry.contains("code")) << entry.dump();
        EXPECT_FALSE(entry.contains("id")) << entry.dump();
    }
    for (const std::string& secret : {first.code, second.code, first.id, second.id})
        EXPECT_EQ(waiting.body.dump().find(secret), std::string::npos) << secret;
}

// --- The session's states --------------------------------------------------

TEST_F(ServerTest, SessionWalksThroughEveryState) {
    const auto agent = registerAgent();
    const std::string cookie = signIn("Sam Okafor");
    const std::string id = attach(cookie, agent.code);
    const json waiting = poll(agent.secret);
    EXPECT_EQ(waiting["state"], "waiting");
    EXPECT_EQ(waiting["hot"], true) << "an engineer is attached";

    // Ask, and the person declines.
    HttpReply view = console("ask", cookie, json{{"session", id}});
    ASSERT_EQ(view.status, 200);
    EXPECT_EQ(view.body["session"]["state"], "asking");
    json asking = poll(agent.secret);
    EXPECT_EQ(asking["state"], "asking");
    const std::string firstId = asking["consent"]["id"];
    EXPECT_FALSE(firstId.empty());
    EXPECT_EQ(asking["consent"]["tech"], "Sam Okafor");
    EXPECT_EQ(console("session?s=" + id, cookie).body["session"]["consent"]["delivered"], true);
    ASSERT_EQ(
        agentPost("/ktrmm/ov/decide", json{{"id", firstId}, {"decision", "deny"}}, agent.secret)
            .status,
        200);
    EXPECT_EQ(console("session?s=" + id, cookie).body["session"]["state"], "declined");
    EXPECT_EQ(poll(agent.secret)["state"], "waiting");

    // Ask again, then withdraw: the agent sees waiting, and an answer that
    // comes too late changes nothing.
    ASSERT_EQ(console("ask", cookie, json{{"session", id}}).status, 200);
    const std::string secondId = poll(agent.secret)["consent"]["id"];
    EXPECT_NE(secondId, firstId);
    ASSERT_EQ(console("cancel", cookie, json{{"session", id}}).body["session"]["state"],
              "withdrawn");
    EXPECT_EQ(poll(agent.secret)["state"], "waiting");
    EXPECT_EQ(
        agentPost("/ktrmm/ov/decide", json{{"id", secondId}, {"decision", "allow"}}, agent.secret)
            .status,
        404);
    EXPECT_EQ(store_.find(id)->state, SessionState::Withdrawn);

    // Ask a third time; an answer to an old request is refused, the current one goes live.
    ASSERT_EQ(console("ask", cookie, json{{"session", id}}).status, 200);
    const std::string thirdId = poll(agent.secret)["consent"]["id"];
    EXPECT_EQ(
        agentPost("/ktrmm/ov/decide", json{{"id", firstId}, {"decision", "allow"}}, agent.secret)
            .status,
        404);
    EXPECT_EQ(store_.find(id)->state, SessionState::Asking);
    ASSERT_EQ(
        agentPost("/ktrmm/ov/decide", json{{"id", thirdId}, {"decision", "allow"}}, agent.secret)
            .status,
        200);
    const json live = poll(agent.secret);
    EXPECT_EQ(live["state"], "live");
    EXPECT_EQ(live["hot"], true);
    EXPECT_EQ(live["consent"]["tech"], "Sam Okafor");
    const std::string liveId = live["live"]["id"];
    EXPECT_GE(liveId.size(), 16u);
    view = console("session?s=" + id, cookie);
    EXPECT_EQ(view.body["session"]["state"], "live");
    EXPECT_EQ(view.body["session"]["live"]["id"], liveId);
    EXPECT_EQ(console("ask", cookie, json{{"session", id}}).status, 409) << "no asking while live";

    // The engineer ends it.
    ASSERT_EQ(console("end", cookie, json{{"session", id}}).body["session"]["state"], "ended");
    EXPECT_EQ(console("session?s=" + id, cookie).body["session"]["endDelivered"], false);
    const json ended = poll(agent.secret);
    EXPECT_EQ(ended["state"], "ended");
    EXPECT_EQ(ended["hot"], false);
    view = console("session?s=" + id, cookie);
    EXPECT_EQ(view.body["session"]["endDelivered"], true);
    EXPECT_EQ(view.body["session"]["endedBy"], "engineer");
    EXPECT_EQ(console("end", cookie, json{{"session", id}}).status, 409);
}

TEST_F(ServerTest, ThePersonEndingIsSeenByTheEngineer) {
    const auto agent = registerAgent();
    const std::string cookie = signIn("Sam");
    const std::string id = attach(cookie, agent.code);
    ASSERT_EQ(agentPost("/ktrmm/ov/end", json::object(), agent.secret).status, 200);
    const HttpReply view = console("session?s=" + id, cookie);
    EXPECT_EQ(view.body["session"]["state"], "ended");
    EXPECT_EQ(view.body["session"]["endedBy"], "person");
    EXPECT_EQ(console("ask", cookie, json{{"session", id}}).status, 409);
}

TEST_F(ServerTest, HotOnlyWhileTheEngineersConsoleKeepsLooking) {
    const auto agent = registerAgent();
    const std::string cookie = signIn("Sam");
    const std::string id = attach(cookie, agent.code);
    clock_.advance(30s);
    EXPECT_EQ(poll(agent.secret)["hot"], true);
    clock_.advance(1s);
    EXPECT_EQ(poll(agent.secret)["hot"], false);
    console("session?s=" + id, cookie);
    EXPECT_EQ(poll(agent.secret)["hot"], true);
}

TEST_F(ServerTest, TheSessionsListHoldsTheSignInsOwnUnendedClaims) {
    const auto first = registerAgent();
    clock_.advance(1s);  // listed oldest first
    const auto second = registerAgent({{"host", "ws-15"}, {"user", "Bo"}});
    const auto others = registerAgent({{"host", "ws-16"}, {"user", "Cy"}});
    const std::string sam = signIn("Sam"), kit = signIn("Kit");
    const std::string a = attach(sam, first.code), b = attach(sam, second.code);
    attach(kit, others.code);
    auto listed = [&](const std::string& cookie) {
        const HttpReply reply = console("sessions", cookie);
        EXPECT_EQ(reply.status, 200);
        std::vector<std::string> ids;
        for (const auto& s : reply.body["sessions"]) ids.push_back(s["id"]);
        return ids;
    };
    EXPECT_EQ(listed(sam), (std::vector<std::string>{a, b}));
    const json entry = console("sessions", sam).body["sessions"][0];
    EXPECT_EQ(entry["host"], "ws-14");
    EXPECT_EQ(entry["state"], "waiting");
    EXPECT_FALSE(entry.contains("code")) << "returning never needs the code again";
    EXPECT_EQ(listed(kit).size(), 1u) << "another engineer's claims are not listed";

    ASSERT_EQ(console("end", sam, json{{"session", a}}).status, 200);
    EXPECT_EQ(listed(sam), (std::vector<std::string>{b}))
        << "an ended session has nothing to return to";
    EXPECT_EQ(console("sessions", "").status, 401);
    // The list is no look at the session: an open start page keeps no viewer alive.
    clock_.advance(31s);
    listed(sam);
    EXPECT_EQ(poll(second.secret)["hot"], false);
}

TEST_F(ServerTest, SilentSessionsAreForgottenAndTheirSecretStopsWorking) {
    const auto agent = registerAgent();
    clock_.advance(20min + 15min);
    service_.sweep();
    EXPECT_FALSE(store_.find(agent.id));
    EXPECT_EQ(agentPost("/ktrmm/ov/poll", json::object(), agent.secret).status, 401);
}

// --- Who may do what -------------------------------------------------------

TEST_F(ServerTest, EveryAgentEndpointChecksTheBearerSecret) {
    const auto agent = registerAgent();
    const std::string cookie = signIn("Sam");
    attach(cookie, agent.code);
    console("ask", cookie, json{{"session", agent.id}});
    const std::string consentId = store_.find(agent.id)->consentId;
    const std::uint64_t revision = store_.find(agent.id)->revision;

    std::string tampered = agent.secret;
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    const std::vector<std::pair<std::string, httplib::Headers>> wrong = {
        {"missing", {}},
        {"empty bearer", {{"Authorization", "Bearer "}}},
        {"other scheme", {{"Authorization", "Basic " + agent.secret}}},
        {"last character changed", {{"Authorization", "Bearer " + tampered}}},
        {"public part only", {{"Authorization", "Bearer " + agent.id + "."}}},
        {"unknown session",
         {{"Authorization", "Bearer 0123." + agent.secret.substr(agent.id.size() + 1)}}},
    };
    const json decide = {{"id", consentId}, {"decision", "allow"}};
    for (const char* path : {"/ktrmm/ov/poll", "/ktrmm/ov/decide", "/ktrmm/ov/end"}) {
        for (const auto& [name, headers] : wrong) {
            const HttpReply reply = request("POST", path, decide.dump(), headers);
            EXPECT_EQ(reply.status, 401) << path << ", " << name;
            EXPECT_EQ(reply.body["ok"], false) << path << ", " << name;
        }
    }
    EXPECT_EQ(store_.find(agent.id)->revision, revision) << "a refused request changed the session";
    EXPECT_EQ(store_.find(agent.id)->state, SessionState::Asking);
}

TEST_F(ServerTest, EveryConsoleCallNeedsASignedInEngineer) {
    const auto agent = registerAgent();
    const std::string cookie = signIn("Sam");
    const std::string id = attach(cookie, agent.code);
    const std::uint64_t revision = store_.find(id)->revision;

    const std::string signedOut = signIn("Kit");
    ASSERT_EQ(console("signout", signedOut, json::object()).status, 200);
    std::string forged = cookie;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    const std::vector<std::pair<std::string, std::string>> cookies = {
        {"no cookie", ""},
        {"forged", forged},
        {"signed out", signedOut},
        {"other name", "session=" + cookie}};
    const json body = {{"session", id}, {"code", agent.code}};
    for (const auto& [name, value] : cookies) {
        for (const char* path : {"me", "waiting", "session?s="})
            EXPECT_EQ(console(path + (path[0] == 's' ? id : ""), value).status, 401)
                << path << ", " << name;
        for (const char* path : {"attach", "ask", "cancel", "end"}) {
            const HttpReply reply = console(path, value, body);
            EXPECT_EQ(reply.status, 401) << path << ", " << name;
            EXPECT_EQ(reply.body["ok"], false);
        }
    }
    EXPECT_EQ(store_.find(id)->revision, revision);

    clock_.advance(12h);
    EXPECT_EQ(console("me", cookie).status, 401) << "a sign-in lasts twelve hours";
}

TEST_F(ServerTest, SignInSetsAStrictCookieAndRefusesWrongPasswords) {
    const HttpReply good = request("POST", "/console/api/signin",
                                   json{{"name", "  Sam  "}, {"password", kPassword}}.dump());
    ASSERT_EQ(good.status, 200);
    EXPECT_EQ(good.body["name"], "Sam");
    const std::string cookie = good.headers.find("Set-Cookie")->second;
    EXPECT_EQ(cookie.rfind("__Host-orvela-console=", 0), 0u);
    for (const char* attribute : {"; Secure", "; HttpOnly", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute;

    const std::vector<std::pair<std::string, json>> bad = {
        {"wrong password", {{"name", "Sam"}, {"password", "guess guess guess"}}},
        {"password one character short",
         {{"name", "Sam"}, {"password", std::string(kPassword).substr(1)}}},
        {"another account's name", {{"name", "Sam Okafor2"}, {"password", kPassword}}},
        {"name in another case", {{"name", "sam"}, {"password", kPassword}}},
        {"the old shared token field", {{"name", "Sam"}, {"token", kPassword}}},
    };
    for (const auto& [name, body] : bad) {
        const HttpReply reply = request("POST", "/console/api/signin", body.dump());
        EXPECT_EQ(reply.status, 401) << name;
        EXPECT_EQ(reply.headers.count("Set-Cookie"), 0u) << name;
    }
}

TEST_F(ServerTest, GuessingCodesIsHeldBackPerSignInPerAddressAndInTotal) {
    const auto agent = registerAgent();
    const std::string wrong = agent.code == "000000000" ? "000000001" : "000000000";
    auto guess = [&](const EngineerSignIn& engineer, const std::string& address,
                     const std::string& code) {
        return service_.attach(engineer, address, json{{"code", code}}).status;
    };
    auto engineer = [&](const std::string& name) {
        const std::string cookie = signIn(name);
        return *service_.engineer(cookie.substr(cookie.find('=') + 1));
    };

    // Per sign-in: three unknown codes, then even the right one waits.
    const std::string cookie = signIn("Sam");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(console("attach", cookie, json{{"code", wrong}}).status, 404);
    EXPECT_EQ(console("attach", cookie, json{{"code", agent.code}}).status, 429);
    EXPECT_TRUE(store_.find(agent.id)->engineerId.empty());

    // Per address: new sign-ins from the same address do not start afresh
    // (five in all from 127.0.0.1, three of them spent above).
    const EngineerSignIn kit = engineer("Kit");
    EXPECT_EQ(guess(kit, "127.0.0.1", wrong), 404);
    EXPECT_EQ(guess(kit, "127.0.0.1", wrong), 404);
    EXPECT_EQ(guess(kit, "127.0.0.1", agent.code), 429);

    // In total: seven across every address, then whoever guessed wrong waits;
    // past the total, a first unknown code is refused and counts too.
    const EngineerSignIn okafor = engineer("Sam Okafor");
    EXPECT_EQ(guess(okafor, "192.0.2.1", wrong), 404);
    EXPECT_EQ(guess(okafor, "192.0.2.2", wrong), 404);
    EXPECT_EQ(guess(okafor, "192.0.2.3", agent.code), 429);
    const EngineerSignIn fresh = engineer("Sam Okafor");
    EXPECT_EQ(guess(fresh, "192.0.2.4", wrong), 429);
    EXPECT_EQ(guess(fresh, "192.0.2.4", agent.code), 429);
    EXPECT_TRUE(store_.find(agent.id)->engineerId.empty());

    // An engineer who made no bad guess is never refused a right code, from
    // a busy address or past the total alike.
    for (const std::string address : {"127.0.0.1", "192.0.2.5"}) {
        const Reply waiting = service_.registerAgent(
            "198.51.100." + address.substr(address.rfind('.') + 1), json::object());
        ASSERT_EQ(waiting.status, 200);
        EXPECT_EQ(guess(engineer("Kit"), address, waiting.body["code"]), 200) << address;
    }
    EXPECT_EQ(guess(engineer("Kit"), "192.0.2.6", agent.code), 200);

    clock_.advance(10min);
    EXPECT_EQ(guess(okafor, "192.0.2.3", agent.code), 403)
        << "the window passed; another engineer holds it now";
}

// --- Bad input -------------------------------------------------------------

TEST_F(ServerTest, BadInputIsRefusedWithoutChangingAnything) {
    const auto agent = registerAgent();
    const std::string cookie = signIn("Sam");
    const std::string id = attach(cookie, agent.code);
    ASSERT_EQ(console("ask", cookie, json{{"session", id}}).status, 200);
    const std::string consentId = store_.find(id)->consentId;
    const std::uint64_t revision = store_.find(id)->revision;
    const httplib::Headers bearer = {{"Authorization", "Bearer " + agent.secret}};
    const httplib::Headers signedIn = {{"Cookie", cookie}};

    struct Case {
        const char* name;
        std::string path;
        std::string body;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"register, malformed JSON", "/ktrmm/ov/register", "{\"host\":", {}, 400},
        {"register, a list", "/ktrmm/ov/register", "[1,2]", {}, 400},
        {"register, host a number", "/ktrmm/ov/register", R"({"host":5})", {}, 400},
        {"register, user too long",
         "/ktrmm/ov/register",
         json{{"user", std::string(300, 'x')}}.dump(),
         {},
         400},
        {"register, body over the cap",
         "/ktrmm/ov/register",
         json{{"pad", std::string(70 * 1024, 'x')}}.dump(),
         {},
         413},
        {"register, body over the server's cap",
         "/ktrmm/ov/register",
         std::string(2 * 1024 * 1024, ' '),
         {},
         413},
        {"poll, malformed JSON", "/ktrmm/ov/poll", "{", bearer, 400},
        {"decide, malformed JSON", "/ktrmm/ov/decide", "nope", bearer, 400},
        {"decide, id a number", "/ktrmm/ov/decide", R"({"id":7,"decision":"allow"})", bearer, 400},
        {"decide, unknown decision", "/ktrmm/ov/decide",
         json{{"id", consentId}, {"decision", "maybe"}}.dump(), bearer, 400},
        {"decide, decision missing", "/ktrmm/ov/decide", json{{"id", consentId}}.dump(), bearer,
         400},
        {"decide, unknown request", "/ktrmm/ov/decide",
         json{{"id", "ffff"}, {"decision", "allow"}}.dump(), bearer, 404},
        {"attach, letters", "/console/api/attach", R"({"code":"12345678a"})", signedIn, 400},
        {"attach, eight digits", "/console/api/attach", R"({"code":"12345678"})", signedIn, 400},
        {"attach, code a number", "/console/api/attach", R"({"code":123456789})", signedIn, 400},
        {"ask, unknown session", "/console/api/ask", R"({"session":"nope"})", signedIn, 404},
        {"end, session a list", "/console/api/end", R"({"session":[1]})", signedIn, 404},
        {"end, malformed JSON", "/console/api/end", "{", signedIn, 400},
        {"sign-in, name missing",
         "/console/api/signin",
         json{{"password", kPassword}}.dump(),
         {},
         400},
        {"sign-in, name a control character",
         "/console/api/signin",
         json{{"name", "\x07"}, {"password", kPassword}}.dump(),
         {},
         400},
        {"sign-in, password a number",
         "/console/api/signin",
         json{{"name", "Sam"}, {"password", 7}}.dump(),
         {},
         400},
    };
    for (const Case& c : cases) {
        const HttpReply reply = request("POST", c.path, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body["ok"], false) << c.name;
        EXPECT_TRUE(reply.body["error"].is_string()) << c.name;
    }
    // A form post (no JSON type) to the console is refused: no cross-site forms.
    EXPECT_EQ(
        request("POST", "/console/api/end", json{{"session", id}}.dump(), signedIn, "text/plain")
            .status,
        415);

    EXPECT_EQ(store_.find(id)->revision, revision);
    EXPECT_EQ(store_.find(id)->state, SessionState::Asking);
    EXPECT_EQ(request("GET", "/ktrmm/ov/nothing").status, 404);
}

TEST_F(ServerTest, NoSecretTokenOrCodeReachesTheLog) {
    const auto agent = registerAgent();
    const std::string cookie = signIn("Sam");
    const std::string id = attach(cookie, agent.code);
    console("ask", cookie, json{{"session", id}});
    agentPost("/ktrmm/ov/decide", json{{"id", store_.find(id)->consentId}, {"decision", "allow"}},
              agent.secret);
    poll(agent.secret);
    request("POST", "/console/api/signin",
            json{{"name", "Sam"}, {"password", "wrong-password-xyz"}}.dump());
    const std::string log = stopAndReadLog();
    EXPECT_NE(log.find("POST /ktrmm/ov/poll 200"), std::string::npos) << log;
    for (const std::string& secret :
         {agent.secret, agent.secret.substr(agent.id.size() + 1), agent.code,
          std::string(kPassword), std::string("wrong-password-xyz"),
          cookie.substr(cookie.find('=') + 1)})
        EXPECT_EQ(log.find(secret), std::string::npos) << "logged: " << secret;
}

TEST(LogTest, ControlCharactersAreEscaped) {
    EXPECT_EQ(escapedForLog("/a b/c.js"), "/a b/c.js");
    EXPECT_EQ(escapedForLog("/x\n127.0.0.1 GET /admin 200"), "/x\\x0a127.0.0.1 GET /admin 200");
    EXPECT_EQ(escapedForLog(std::string("\x1b[2J\r\t\x7f\\\xc3\xa9\0", 11)),
              "\\x1b[2J\\x0d\\x09\\x7f\\x5c\\xc3\\xa9\\x00");
}

TEST_F(ServerTest, AForgedLineBreakInAPathStaysOnItsLine) {
    request("GET", "/x%0a127.0.0.1%20GET%20/console/%20200");
    request("GET", "/ktrmm/ov/vouch?host=a%0ab");
    const std::string log = stopAndReadLog();
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(log.substr(at, end - at));
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_EQ(lines[0], "127.0.0.1 GET /x%0a127.0.0.1%20GET%20/console/%20200 404");
    EXPECT_EQ(lines[1], "127.0.0.1 GET /ktrmm/ov/vouch 200");
}

// --- Origin and brand ------------------------------------------------------

TEST_F(ServerTest, OriginVouchesForListedHostsOnly) {
    struct Case {
        std::string host;
        json expected;
    };
    const std::vector<Case> cases = {
        {"support.fernwick.test", {{"ok", true}, {"vouched", true}, {"company", "Fernwick IT"}}},
        {"SUPPORT.Fernwick.TEST", {{"ok", true}, {"vouched", true}, {"company", "Fernwick IT"}}},
        {"plain.example.test", {{"ok", true}, {"vouched", true}}},
        {"evil.example.test", {{"ok", true}, {"vouched", false}}},
        {"", {{"ok", true}, {"vouched", false}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(request("GET", "/ktrmm/ov/vouch?host=" + c.host).body, c.expected) << c.host;
    EXPECT_EQ(request("GET", "/ktrmm/ov/vouch").status, 400);
}

TEST_F(ServerTest, BrandAnswersPerRoleByHostName) {
    EXPECT_EQ(request("GET", "/ktrmm/ov/brand", "", {{"Host", "orvela.brenmoor.com"}}).body,
              (json{{"ok", true}, {"available", true}}));
    EXPECT_EQ(request("GET", "/ktrmm/ov/brand", "", {{"Host", "support.fernwick.test"}}).body,
              (json{{"ok", true}, {"available", true}}));
}

TEST(ServerBrandTest, CustomBrandAndItsLogo) {
    const std::string logoFile = std::filesystem::temp_directory_path() / "orvela-test-logo.png";
    const std::string logo = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
    std::ofstream(logoFile, std::ios::binary) << logo;
    ServerFixture fixture(ServerFixture::defaults(), [&](ServerSettings& s) {
        s.customBrand = true;
        s.brandCompany = "Fernwick IT Services";
        s.brandAccent = "#1a7f5a";
        s.brandPhone = "+44 20 7946 0000";
        s.brandLogoFile = logoFile;
        s.providerAvailable = false;
        s.originAvailable = false;
    });
    const HttpReply brand =
        fixture.request("GET", "/ktrmm/ov/brand", "", {{"Host", "support.fernwick.test:443"}});
    ASSERT_EQ(brand.status, 200);
    EXPECT_EQ(brand.body["available"], false);
    const json& b = brand.body["brand"];
    EXPECT_EQ(b["custom"], true);
    EXPECT_EQ(b["company"], "Fernwick IT Services");
    EXPECT_EQ(b["accent"], "#1a7f5a");
    EXPECT_EQ(b["phone"], "+44 20 7946 0000");
    const std::string version = b["logo_ver"];
    EXPECT_EQ(b["logo_url"], "https://support.fernwick.test/ktrmm/ov/logo?v=" + version);
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(fixture.request("GET", "/ktrmm/ov/brand", "", {{"Host", "orvela.brenmoor.com"}}).body,
              (json{{"ok", true}, {"available", false}}));

    auto result = fixture.client()->Get(("/ktrmm/ov/logo?v=" + version).c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, logo);
    EXPECT_EQ(result->get_header_value("Content-Type"), "image/png");
    std::filesystem::remove(logoFile);
}

TEST_F(ServerTest, ConsoleFilesComeWithAStrictPolicy) {
    auto result = client()->Get("/console/");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_NE(result->body.find("console.js"), std::string::npos);
    const std::string policy = result->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(result->get_header_value("Strict-Transport-Security"), "max-age=31536000");
    // Every file of the folder under its own name and type, and nothing else.
    const std::pair<const char*, const char*> files[] = {
        {"/console/console.js", "text/javascript; charset=utf-8"},
        {"/console/viewer.js", "text/javascript; charset=utf-8"},
        {"/console/console.css", "text/css; charset=utf-8"},
        {"/console/index.html", "text/html; charset=utf-8"}};
    for (const auto& [file, type] : files) {
        auto asset = client()->Get(file);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->status, 200) << file;
        EXPECT_EQ(asset->get_header_value("Content-Type"), type) << file;
        EXPECT_FALSE(asset->body.empty()) << file;
        EXPECT_NE(asset->get_header_value("Content-Security-Policy").find("default-src 'none'"),
                  std::string::npos)
            << file;
    }
    for (const char* path : {"/console/../../etc/passwd", "/console/missing.js",
                             "/console/%2e%2e/CMakeLists.txt", "/console//console.js"})
        EXPECT_EQ(client()->Get(path)->status, 404) << path;
}

}  // namespace
}  // namespace ov::server::test
