// The live media endpoints against the real server over HTTPS: the agent's
// frames and reports, and the engineer's screen, input, control and process
// ending; with media kept in memory and in Redis, and across two server
// nodes sharing one Redis.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

#include "RedisMediaRelay.h"
#include "RedisProcess.h"
#include "ServerFixture.h"

namespace ov::server::test {
namespace {

class MediaFixture : public ServerFixture {
  public:
    explicit MediaFixture(std::unique_ptr<MediaRelay> relay = nullptr)
        : ServerFixture(defaults(), {}, std::move(relay)) {}

  protected:
    // A bundle laid out as the agent writes it; images are opaque bytes here.
    static std::string bundle(int w, int h, bool whole,
                              const std::vector<std::pair<int, std::string>>& images,
                              std::string header = "") {
        if (header.empty()) {
            header = "{\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
                     ",\"t\":128,\"full\":" + (whole ? "true" : "false") +
                     ",\"whole\":" + (whole ? "true" : "false") + ",\"tiles\":[";
            for (std::size_t i = 0; i < images.size(); ++i)
                header += (i ? "," : "") + ("[" + std::to_string(images[i].first) + "," +
                                            std::to_string(images[i].second.size()) + "]");
            header += "]}";
        }
        std::string out;
        const auto n = static_cast<std::uint32_t>(header.size());
        for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
        out += header;
        for (const auto& [index, bytes] : images) out += bytes;
        return out;
    }

    HttpReply frame(const std::string& liveId, const std::string& body,
                    const std::string& secret) const {
        return request("POST", "/ktrmm/ov/frame?s=" + liveId, body,
                       {{"Authorization", "Bearer " + secret}}, "application/octet-stream");
    }

    // The viewer's screen request: status, sequence number and bytes.
    struct Screen {
        int status = 0;
        std::uint64_t seq = 0;
        std::string body;
    };
    Screen screen(const std::string& cookie, const std::string& session, std::uint64_t after,
                  const std::string& extra = "", int port = 0) const {
        auto c = client();
        if (port) c = clientOn(port);
        c->set_read_timeout(30, 0);
        auto result = c->Get(
            ("/console/api/frame?s=" + session + "&after=" + std::to_string(after) + extra).c_str(),
            {{"Cookie", cookie}});
        Screen out;
        if (!result) return out;
        out.status = result->status;
        out.body = result->body;
        if (result->has_header("X-Orvela-Seq"))
            out.seq = std::stoull(result->get_header_value("X-Orvela-Seq"));
        return out;
    }

    std::unique_ptr<httplib::SSLClient> clientOn(int port) const {
        auto c = std::make_unique<httplib::SSLClient>("localhost", port);
        c->set_ca_cert_path(pki_.caFile().c_str());
        c->enable_server_certificate_verification(true);
        c->set_read_timeout(10, 0);
        return c;
    }
};

class MediaTest : public ::testing::Test, public MediaFixture {};

// A redis-server of the suite's own, with nothing kept between runs.
class WithRedis {
  public:
    static void startRedis() {
        char directory[] = "/tmp/orvela-redis-XXXXXX";
        if (!mkdtemp(directory)) throw std::runtime_error("mkdtemp failed");
        redis_ = std::make_unique<RedisProcess>(directory);
    }
    static void stopRedis() {
        const std::string directory = redis_ ? redis_->directory() : "";
        redis_.reset();
        if (!directory.empty()) std::filesystem::remove_all(directory);
    }
    static std::unique_ptr<RedisMediaRelay> redisRelay(MediaLimits limits = {}) {
        RedisEndpoint endpoint;
        endpoint.port = redis_->port();
        return std::make_unique<RedisMediaRelay>(endpoint, limits);
    }
    static inline std::unique_ptr<RedisProcess> redis_;
};

// The same behaviour from the in-memory form and the Redis form.
enum class Form { Memory, Redis };

class RelayTest : public ::testing::TestWithParam<Form>, public WithRedis, public MediaFixture {
  public:
    static constexpr std::size_t kKeptBundles = 8;  // small, so that a test reaches it

    RelayTest() : MediaFixture(relay(GetParam())) {}
    static void SetUpTestSuite() { startRedis(); }
    static void TearDownTestSuite() { stopRedis(); }

  private:
    static std::unique_ptr<MediaRelay> relay(Form form) {
        MediaLimits limits;
        limits.maxKeptBundles = kKeptBundles;
        if (form == Form::Redis) return redisRelay(limits);
        return std::make_unique<MemoryMediaRelay>(limits);
    }
};

TEST_F(MediaTest, BadBundlesAreRefusedAndNothingIsKept) {
    const Live live = makeLive();
    const std::string jpeg(100, 'j');
    std::string shortLength = bundle(256, 128, true, {{0, jpeg}});
    shortLength[0] = static_cast<char>(0xff);  // header length past the body
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"three bytes", "abc"},
        {"header length past the body", shortLength},
        {"header not JSON", bundle(0, 0, false, {{0, jpeg}}, "{not json")},
        {"width as text",
         bundle(0, 0, false, {{0, jpeg}},
                R"({"w":"256","h":128,"t":128,"full":true,"whole":true,"tiles":[[0,100]]})")},
        {"whole missing", bundle(0, 0, false, {{0, jpeg}},
                                 R"({"w":256,"h":128,"t":128,"full":true,"tiles":[[0,100]]})")},
        {"lengths one short",
         bundle(0, 0, false, {{0, jpeg}},
                R"({"w":256,"h":128,"t":128,"full":true,"whole":true,"tiles":[[0,99]]})")},
        {"lengths one over",
         bundle(0, 0, false, {{0, jpeg}},
                R"({"w":256,"h":128,"t":128,"full":true,"whole":true,"tiles":[[0,101]]})")},
        {"tile index past the grid", bundle(256, 128, false, {{2, jpeg}})},
        {"whole frame at index 1",
         bundle(0, 0, false, {{0, jpeg}},
                R"({"w":256,"h":128,"t":128,"full":true,"whole":true,"tiles":[[1,100]]})")},
        {"entry of three numbers",
         bundle(0, 0, false, {{0, jpeg}},
                R"({"w":256,"h":128,"t":128,"full":true,"whole":true,"tiles":[[0,100,1]]})")},
        {"width past the cap", bundle(20000, 128, true, {{0, jpeg}})},
        {"a whole frame of 16384 by 16384", bundle(16384, 16384, true, {{0, jpeg}})},
        {"height one past the cap", bundle(256, 8193, true, {{0, jpeg}})},
    };
    for (const auto& [name, body] : bad)
        EXPECT_EQ(frame(live.liveId, body, live.secret).status, 400) << name;
    EXPECT_EQ(console("media?s=" + live.session, live.cookie).body["picture"], false);
    EXPECT_EQ(frame(live.liveId, bundle(8192, 8192, true, {{0, jpeg}}), live.secret).status, 200)
        << "the largest screen";
    EXPECT_EQ(frame(live.liveId, bundle(256, 128, true, {{0, std::string(4 * 1024 * 1024, 'j')}}),
                    live.secret)
                  .status,
              413);
}

TEST_F(MediaTest, FramesNeedTheSecretAndThatSessionsLiveId) {
    const Live live = makeLive();
    const Live other = makeLive();
    const std::string good = bundle(256, 128, true, {{0, "jpeg"}});
    EXPECT_EQ(frame(live.liveId, good, "").status, 401);
    EXPECT_EQ(frame(live.liveId, good, live.secret + "x").status, 401);
    EXPECT_EQ(frame(other.liveId, good, live.secret).status, 404) << "another session's live id";
    EXPECT_EQ(frame("", good, live.secret).status, 404);
    EXPECT_EQ(request("POST", "/ktrmm/ov/perf?s=" + other.liveId, "{}",
                      {{"Authorization", "Bearer " + live.secret}})
                  .status,
              404);
    EXPECT_EQ(frame(live.liveId, good, live.secret).status, 200);
}

TEST_P(RelayTest, AJoiningViewerGetsTheWholeFrameThenEveryLaterTileBundle) {
    const Live live = makeLive();
    const std::string whole = bundle(256, 128, true, {{0, "whole-image"}});
    const std::string tiles1 = bundle(256, 128, false, {{1, "tile-one"}});
    const std::string tiles2 = bundle(256, 128, false, {{0, "tile-two"}, {1, "tile-three"}});
    const HttpReply first = frame(live.liveId, tiles1, live.secret);
    EXPECT_EQ(first.body["full"], true)
        << "tiles without a picture under them ask for a whole frame";
    ASSERT_EQ(frame(live.liveId, whole, live.secret).status, 200);
    ASSERT_EQ(frame(live.liveId, tiles1, live.secret).status, 200);

    const Screen joined = screen(live.cookie, live.session, 0, "&width=1280");
    ASSERT_EQ(joined.status, 200);
    EXPECT_EQ(joined.body, whole);
    const Screen next = screen(live.cookie, live.session, joined.seq);
    EXPECT_EQ(next.body, tiles1);

    // The agent hears that a viewer joined and the width it wants.
    const HttpReply reply = frame(live.liveId, tiles2, live.secret);
    EXPECT_EQ(reply.body["full"], true);
    EXPECT_EQ(reply.body["want_width"], 1280);
    EXPECT_FALSE(reply.body.contains("control"));
    EXPECT_EQ(screen(live.cookie, live.session, next.seq).body, tiles2);

    // A viewer that is up to date waits for the next bundle.
    auto waiting = std::async(std::launch::async,
                              [&] { return screen(live.cookie, live.session, next.seq + 1); });
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(frame(live.liveId, tiles1, live.secret).status, 200);
    const Screen woken = waiting.get();
    EXPECT_EQ(woken.body, tiles1);
    EXPECT_EQ(woken.seq, next.seq + 2);

    // A picture of another size restarts from its whole frame.
    const std::string resized = bundle(128, 128, true, {{0, "small"}});
    ASSERT_EQ(frame(live.liveId, resized, live.secret).status, 200);
    const Screen restarted = screen(live.cookie, live.session, woken.seq);
    EXPECT_EQ(restarted.body, resized);

    // A viewer still waiting when the session ends is answered, not left hanging.
    auto left = std::async(std::launch::async,
                           [&] { return screen(live.cookie, live.session, restarted.seq); });
    ASSERT_EQ(left.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(agentPost("/ktrmm/ov/end", json::object(), live.secret).status, 200);
    EXPECT_EQ(frame(live.liveId, tiles1, live.secret).body["stop"], true);
    EXPECT_EQ(left.get().status, 409);
}

TEST_P(RelayTest, TheSameTilesAgainAreKeptOnceSoKeepAlivesNeverFillTheCaps) {
    const Live live = makeLive();
    const std::string whole = bundle(256, 128, true, {{0, "whole-image"}});
    const std::string keepAlive = bundle(256, 128, false, {{0, "grey"}});
    ASSERT_EQ(frame(live.liveId, whole, live.secret).status, 200);
    for (std::size_t i = 0; i < 3 * kKeptBundles; ++i) {
        const HttpReply reply = frame(live.liveId, keepAlive, live.secret);
        ASSERT_EQ(reply.status, 200);
        ASSERT_FALSE(reply.body.value("full", false)) << "the picture is still kept, at " << i;
    }
    const Screen joined = screen(live.cookie, live.session, 0);
    EXPECT_EQ(joined.body, whole);
    const Screen next = screen(live.cookie, live.session, joined.seq);
    EXPECT_EQ(next.body, keepAlive);

    // Tiles that differ do fill them: the picture goes and a whole frame is asked for.
    bool askedForWhole = false;
    for (std::size_t i = 0; i < kKeptBundles && !askedForWhole; ++i) {
        const std::string tiles = bundle(256, 128, false, {{1, "tile-" + std::to_string(i)}});
        const HttpReply reply = frame(live.liveId, tiles, live.secret);
        if (i == 0) {
            EXPECT_EQ(screen(live.cookie, live.session, next.seq).body, tiles);
        }
        askedForWhole = reply.body.value("full", false);
    }
    EXPECT_TRUE(askedForWhole);
}

TEST_F(MediaTest, OnlyTheClaimingEngineerReachesTheSession) {
    const Live live = makeLive();
    const std::string kit = signIn("Kit");
    EXPECT_EQ(screen(kit, live.session, 0).status, 404);
    EXPECT_EQ(screen("", live.session, 0).status, 401);
    for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
             {"control", {{"session", live.session}, {"on", true}}},
             {"input",
              {{"session", live.session},
               {"events", {{{"kind", "move"}, {"x", 0.5}, {"y", 0.5}}}}}},
             {"kill", {{"session", live.session}, {"pid", 1234}}}})
        EXPECT_EQ(console(path, kit, body).status, 404) << path;
    EXPECT_EQ(console("perf?s=" + live.session, kit).status, 404);
    EXPECT_EQ(console("media?s=" + live.session, live.cookie).body["control"], false);
}

TEST_P(RelayTest, InputAndKillNeedConsentAndControlAndReachTheAgentOnce) {
    const auto agent = registerAgent();
    const std::string cookie = signIn("Sam");
    const std::string session = attach(cookie, agent.code);
    EXPECT_EQ(console("control", cookie, json{{"session", session}, {"on", true}}).status, 409)
        << "before the person allowed";

    const Live live = makeLive();
    const json move = {{"kind", "move"}, {"x", 0.25}, {"y", 0.75}};
    const json input = {{"session", live.session}, {"events", {move}}};
    const json killBody = {{"session", live.session}, {"pid", 4321}};
    EXPECT_EQ(console("input", live.cookie, input).status, 409) << "control is off";
    EXPECT_EQ(console("kill", live.cookie, killBody).status, 409);
    EXPECT_EQ(poll(live.secret)["live"]["control"], false);

    // The agent's poll says so too, so that a still screen keeps exchanging.
    ASSERT_EQ(console("control", live.cookie, json{{"session", live.session}, {"on", true}}).status,
              200);
    EXPECT_EQ(poll(live.secret)["live"]["control"], true);
    const json typed = {{"kind", "text"}, {"text", "hunter2-typed"}};
    const json key = {{"kind", "key"}, {"code", 65}, {"mods", {"ctrl", "shift"}}};
    ASSERT_EQ(console("input", live.cookie,
                      json{{"session", live.session}, {"events", {move, typed, key}}})
                  .status,
              200);
    ASSERT_EQ(console("kill", live.cookie, killBody).status, 200);
    const HttpReply reply = frame(live.liveId, bundle(256, 128, true, {{0, "x"}}), live.secret);
    EXPECT_EQ(reply.body["control"], true);
    EXPECT_EQ(reply.body["input"], json({move, typed, key}));
    EXPECT_EQ(reply.body["kill_pid"], json({4321}));
    const HttpReply again = frame(live.liveId, bundle(256, 128, false, {{1, "y"}}), live.secret);
    EXPECT_EQ(again.body["input"], json::array()) << "each event goes out once";

    // Queued while the agent is away: input is dropped after 3 s, a kill after 10 s.
    ASSERT_EQ(console("input", live.cookie, input).status, 200);
    ASSERT_EQ(console("kill", live.cookie, killBody).status, 200);
    clock_.advance(std::chrono::seconds(4));
    const HttpReply late = frame(live.liveId, bundle(256, 128, false, {{1, "y"}}), live.secret);
    EXPECT_EQ(late.body["input"], json::array()) << "input queued 4 s before";
    EXPECT_EQ(late.body["kill_pid"], json({4321})) << "a kill queued 4 s before";
    ASSERT_EQ(console("kill", live.cookie, killBody).status, 200);
    clock_.advance(std::chrono::seconds(11));
    EXPECT_EQ(frame(live.liveId, bundle(256, 128, false, {{1, "y"}}), live.secret).body["kill_pid"],
              json::array())
        << "a kill queued 11 s before";

    // Switching control off drops what is queued.
    ASSERT_EQ(console("input", live.cookie, input).status, 200);
    ASSERT_EQ(
        console("control", live.cookie, json{{"session", live.session}, {"on", false}}).status,
        200);
    const HttpReply off = frame(live.liveId, bundle(256, 128, false, {{1, "z"}}), live.secret);
    EXPECT_FALSE(off.body.contains("control"));
    EXPECT_FALSE(off.body.contains("input"));
    EXPECT_EQ(poll(live.secret)["live"]["control"], false);

    // The person ends: the agent hears stop, and control cannot come back.
    ASSERT_EQ(agentPost("/ktrmm/ov/end", json::object(), live.secret).status, 200);
    EXPECT_EQ(frame(live.liveId, bundle(256, 128, false, {{1, "z"}}), live.secret).body["stop"],
              true);
    EXPECT_EQ(console("control", live.cookie, json{{"session", live.session}, {"on", true}}).status,
              409);

    const std::string log = stopAndReadLog();
    EXPECT_NE(log.find("engineer=\"Sam\" session=" + live.session + " action=control-on"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("action=kill pid=4321"), std::string::npos);
    // Counted per minute, not per post: the five events of the three posts fell
    // in one minute (15 s of it), closed by control off.
    EXPECT_NE(log.find("action=input events=5"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2-typed"), std::string::npos) << "typed text never reaches the log";
    EXPECT_EQ(log.find(live.secret.substr(live.secret.find('.') + 1)), std::string::npos);
}

TEST_P(RelayTest, InputIsCheckedAndItsQueuesAreBounded) {
    const Live live = makeLive();
    ASSERT_EQ(console("control", live.cookie, json{{"session", live.session}, {"on", true}}).status,
              200);
    const std::vector<std::pair<std::string, json>> bad = {
        {"unknown kind", {{"kind", "paste"}}},
        {"move without y", {{"kind", "move"}, {"x", 0.5}}},
        {"x as text", {{"kind", "move"}, {"x", "0.5"}, {"y", 0.5}}},
        {"unknown button", {{"kind", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", "fourth"}}},
        {"key code out of range", {{"kind", "key"}, {"code", 300}}},
        {"unknown modifier", {{"kind", "key"}, {"code", 65}, {"mods", {"hyper"}}}},
        {"text too long", {{"kind", "text"}, {"text", std::string(257, 'a')}}},
    };
    for (const auto& [name, event] : bad)
        EXPECT_EQ(
            console("input", live.cookie, json{{"session", live.session}, {"events", {event}}})
                .status,
            400)
            << name;
    EXPECT_EQ(
        console("input", live.cookie, json{{"session", live.session}, {"events", json::array()}})
            .status,
        400);

    const json move = {{"kind", "move"}, {"x", 0.5}, {"y", 0.5}};
    const json many = {{"session", live.session}, {"events", json(std::vector<json>(64, move))}};
    EXPECT_EQ(
        console("input", live.cookie,
                json{{"session", live.session}, {"events", json(std::vector<json>(65, move))}})
            .status,
        400);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(console("input", live.cookie, many).status, 200) << i;
    const HttpReply full =
        console("input", live.cookie, json{{"session", live.session}, {"events", {move}}});
    EXPECT_EQ(full.status, 429);
    EXPECT_EQ(full.body["ok"], false);

    for (const json& pid : {json(0), json(-5), json("12"), json(1.5), json(4294967296LL)})
        EXPECT_EQ(
            console("kill", live.cookie, json{{"session", live.session}, {"pid", pid}}).status, 400)
            << pid;
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(
            console("kill", live.cookie, json{{"session", live.session}, {"pid", 100 + i}}).status,
            200);
    EXPECT_EQ(console("kill", live.cookie, json{{"session", live.session}, {"pid", 200}}).status,
              429);
}

TEST_P(RelayTest, PerformanceReportsAreKeptAndAskedForWhileThePanelLooks) {
    const Live live = makeLive();
    const std::string whole = bundle(256, 128, true, {{0, "x"}});
    EXPECT_FALSE(frame(live.liveId, whole, live.secret).body.contains("want_perf"));
    const HttpReply none = console("perf?s=" + live.session, live.cookie);
    EXPECT_TRUE(none.body["latest"].is_null());
    EXPECT_EQ(frame(live.liveId, whole, live.secret).body["want_perf"], true);

    for (int cpu : {10, 20, 30}) {
        ASSERT_EQ(request("POST", "/ktrmm/ov/perf?s=" + live.liveId,
                          json{{"cores", 2}, {"cpu", cpu}}.dump(),
                          {{"Authorization", "Bearer " + live.secret}})
                      .status,
                  200);
    }
    const json padded = {{"cores", 2}, {"cpu", 40}, {"procs", std::string(8 * 1024, 'p')}};
    EXPECT_EQ(request("POST", "/ktrmm/ov/perf?s=" + live.liveId, padded.dump(),
                      {{"Authorization", "Bearer " + live.secret}})
                  .status,
              413)
        << "a report larger than any real one";
    const HttpReply reports = console("perf?s=" + live.session, live.cookie);
    EXPECT_EQ(reports.body["latest"]["report"]["cpu"], 30);
    ASSERT_EQ(reports.body["history"].size(), 3u);
    EXPECT_EQ(reports.body["history"][0]["report"]["cpu"], 10);

    clock_.advance(std::chrono::seconds(11));
    EXPECT_FALSE(frame(live.liveId, whole, live.secret).body.contains("want_perf"))
        << "the panel stopped looking";
}

TEST_P(RelayTest, EveryActionIsAuditedOnceWithoutContentAndShownOnlyToItsEngineer) {
    const Live live = makeLive();  // claim and ask by Sam
    const std::string session = live.session;
    auto post = [&](const std::string& path, json body) {
        body["session"] = session;
        return console(path, live.cookie, body).status;
    };
    ASSERT_EQ(frame(live.liveId, bundle(256, 128, true, {{0, "x"}}), live.secret).status, 200);
    ASSERT_EQ(screen(live.cookie, session, 0).status, 200);  // the view starts
    ASSERT_EQ(post("control", {{"on", true}}), 200);
    const json move = {{"kind", "move"}, {"x", 0.5}, {"y", 0.5}};
    ASSERT_EQ(post("input", {{"events", {move, move}}}), 200);
    clock_.advance(std::chrono::seconds(
        61));  // a later minute: the first one is written when the next input comes
    ASSERT_EQ(post("input", {{"events", {move}}}), 200);
    ASSERT_EQ(post("audit", {{"action", "input"}, {"count", 40}}),
              200);  // WebRTC input, as the console counts it
    ASSERT_EQ(post("audit", {{"action", "clipboard-get"}, {"length", 11}}), 200);
    ASSERT_EQ(post("audit", {{"action", "clipboard-send"}, {"length", 5}}), 200);
    ASSERT_EQ(post("kill", {{"pid", 4321}, {"name", "gedit\n audit forged"}}), 200);
    ASSERT_EQ(post("control", {{"on", false}}), 200);
    ASSERT_EQ(post("audit", {{"action", "view-end"}}), 200);
    ASSERT_EQ(post("end", json::object()), 200);

    // What the console cannot report: unknown actions, text, other engineers' sessions.
    EXPECT_EQ(post("audit", {{"action", "clipboard-send"}, {"text", "secret"}}), 400);
    EXPECT_EQ(post("audit", {{"action", "login"}}), 400);
    EXPECT_EQ(post("audit", {{"action", "input"}, {"count", -1}}), 400);
    const std::string kit = signIn("Kit");
    EXPECT_EQ(console("audit", kit, json{{"session", session}, {"action", "view-end"}}).status,
              404);

    // The second minute's input is written when control goes off.
    const std::vector<std::string> expected = {"claim",
                                               "ask",
                                               "view-start",
                                               "control-on",
                                               "input events=2",
                                               "clipboard-get length=11",
                                               "clipboard-send length=5",
                                               "kill pid=4321 name=\"gedit\\x0a audit forged\"",
                                               "input events=41",
                                               "control-off",
                                               "view-end",
                                               "end"};
    const HttpReply mine = console("audit", live.cookie);
    ASSERT_EQ(mine.status, 200);
    std::vector<std::string> actions;
    for (const auto& entry : mine.body["entries"]) {
        EXPECT_EQ(entry["session"], session);
        EXPECT_EQ(entry["at"].get<std::string>().size(), 20u) << entry;  // 2026-01-01T00:00:00Z
        actions.insert(actions.begin(), entry["action"].get<std::string>());  // newest first
    }
    EXPECT_EQ(actions, expected);
    EXPECT_EQ(console("audit", kit).body["entries"], json::array())
        << "another engineer sees none of it";

    const std::string log = stopAndReadLog();
    for (const auto& action : expected)
        EXPECT_NE(log.find("engineer=\"Sam\" session=" + session + " action=" + action + "\n"),
                  std::string::npos)
            << action << "\n"
            << log;
    EXPECT_EQ(log.find("\n audit forged"), std::string::npos) << "a name cannot forge a line";
}

TEST_F(MediaTest, MediaStopsWhileNoConsoleLooksAndResumesWithoutANewConsent) {
    const Live live = makeLive();
    const std::string whole = bundle(256, 128, true, {{0, "x"}});
    ASSERT_EQ(console("rtc/offer", live.cookie,
                      json{{"session", live.session},
                           {"offer", json{{"type", "offer"}, {"sdp", "v=0\r\n"}}.dump()}})
                  .status,
              200);
    const json watched = poll(live.secret);
    EXPECT_EQ(watched["live"]["id"], live.liveId);
    EXPECT_EQ(watched["live"]["mode"], "webrtc");

    clock_.advance(std::chrono::seconds(
        61));  // the console's tab is gone: nothing looked for longer than the setting
    const json paused = poll(live.secret);
    EXPECT_EQ(paused["state"], "live");
    EXPECT_EQ(paused["consent"]["tech"], "Sam") << "the consent stands";
    ASSERT_TRUE(paused["live"].is_object());
    EXPECT_FALSE(paused["live"].contains("id")) << paused;
    EXPECT_FALSE(paused["live"].contains("offer")) << paused;
    EXPECT_EQ(frame(live.liveId, whole, live.secret).body["stop"], true)
        << "an upload in flight is told to stop";

    // The engineer returns (a new tab, the same sign-in): no new consent, a
    // fresh live id for the agent's new media, and the old offer is gone:
    // the new console makes its own.
    ASSERT_EQ(console("session?s=" + live.session, live.cookie).status, 200);
    const json resumed = poll(live.secret);
    const std::string freshId = resumed["live"].value("id", "");
    EXPECT_FALSE(freshId.empty());
    EXPECT_NE(freshId, live.liveId);
    EXPECT_FALSE(resumed["live"].contains("offer"));
    EXPECT_EQ(resumed["consent"], paused["consent"]);
    EXPECT_EQ(frame(live.liveId, whole, live.secret).status, 404)
        << "the stopped media's id is over";
    const HttpReply flowing = frame(freshId, whole, live.secret);
    EXPECT_EQ(flowing.status, 200);
    EXPECT_FALSE(flowing.body.contains("stop"));
    EXPECT_EQ(screen(live.cookie, live.session, 0).status, 200)
        << "the returning viewer gets the picture";
}

TEST_F(MediaTest, ConsolePostsFromAnotherSiteAreRefused) {
    const Live live = makeLive();
    const json body = {{"session", live.session}, {"on", true}};
    const HttpReply foreign =
        request("POST", "/console/api/control", body.dump(),
                {{"Cookie", live.cookie}, {"Origin", "https://elsewhere.test"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(console("media?s=" + live.session, live.cookie).body["control"], false);
    const HttpReply same = request(
        "POST", "/console/api/control", body.dump(),
        {{"Cookie", live.cookie}, {"Origin", "https://localhost:" + std::to_string(port_)}});
    EXPECT_EQ(same.status, 200);
}

INSTANTIATE_TEST_SUITE_P(Forms, RelayTest, ::testing::Values(Form::Memory, Form::Redis),
                         [](const auto& info) {
                             return info.param == Form::Redis ? "Redis" : "Memory";
                         });

// The two nodes' relays, made before the fixture's server takes the first.
class NodeRelays : public WithRedis {
  public:
    static constexpr std::size_t kKeptBundles = 3;

    NodeRelays() : ownedA_(make(relayA_)), ownedB_(make(relayB_)) {}

  protected:
    static std::unique_ptr<MediaRelay> make(RedisMediaRelay*& keep) {
        MediaLimits limits;
        limits.maxKeptBundles = kKeptBundles;
        auto relay = redisRelay(limits);
        keep = relay.get();
        return relay;
    }

    RedisMediaRelay* relayA_ = nullptr;
    RedisMediaRelay* relayB_ = nullptr;
    std::unique_ptr<MediaRelay> ownedA_, ownedB_;  // handed to the nodes
};

// Two server nodes in front of one session store and one Redis: node A is
// the fixture's server, node B a second one. The agent talks to A, the
// engineer's viewer and controls to B.
class TwoNodeMediaTest : public ::testing::Test, public NodeRelays, public MediaFixture {
  public:
    TwoNodeMediaTest() : MediaFixture(std::move(ownedA_)) {
        nodeB_ = std::make_unique<SupportServer>(settings_, service_, &logB_, std::move(ownedB_));
        if (const std::string problem = nodeB_->load(); !problem.empty())
            throw std::runtime_error(problem);
        portB_ = nodeB_->bind();
        if (portB_ <= 0) throw std::runtime_error("bind failed");
        listenerB_ = std::thread([this] { nodeB_->run(); });
    }
    ~TwoNodeMediaTest() override {
        nodeB_->stop();
        listenerB_.join();
    }
    static void SetUpTestSuite() { startRedis(); }
    static void TearDownTestSuite() { stopRedis(); }

  protected:
    HttpReply consoleOnB(const std::string& path, const std::string& cookie,
                         const json& body) const {
        auto result = clientOn(portB_)->Post(("/console/api/" + path).c_str(), {{"Cookie", cookie}},
                                             body.dump(), "application/json");
        HttpReply reply;
        if (!result) return reply;
        reply.status = result->status;
        reply.body = json::parse(result->body, nullptr, false);
        return reply;
    }

    // Both nodes' subscribers are listening (they connect in the background).
    bool bothListening() const {
        for (int i = 0; i < 500; ++i) {
            if (relayA_->listening() && relayB_->listening()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::ostringstream logB_;
    std::unique_ptr<SupportServer> nodeB_;
    std::thread listenerB_;
    int portB_ = 0;
};

TEST_F(TwoNodeMediaTest, FramesReachViewersAndInputReachesTheAgentAcrossNodes) {
    const Live live = makeLive();
    ASSERT_TRUE(bothListening());
    const std::string whole = bundle(256, 128, true, {{0, "whole-image"}});
    const std::string tiles = bundle(256, 128, false, {{1, "tile-one"}});
    ASSERT_EQ(frame(live.liveId, whole, live.secret).status, 200);
    const Screen joined = screen(live.cookie, live.session, 0, "&width=960", portB_);
    ASSERT_EQ(joined.status, 200);
    EXPECT_EQ(joined.body, whole);

    // A viewer held on B is woken by a bundle the agent posts to A.
    auto waiting = std::async(std::launch::async, [&] {
        return screen(live.cookie, live.session, joined.seq, "", portB_);
    });
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    const HttpReply reply = frame(live.liveId, tiles, live.secret);
    EXPECT_EQ(reply.body["want_width"], 960) << "the viewer's wish on B reaches the agent on A";
    EXPECT_EQ(reply.body["full"], true);
    const Screen woken = waiting.get();
    EXPECT_EQ(woken.body, tiles);
    EXPECT_EQ(woken.seq, joined.seq + 1);

    // Control, input and a kill posted to B go out once in A's frame replies.
    const json move = {{"kind", "move"}, {"x", 0.25}, {"y", 0.75}};
    ASSERT_EQ(
        consoleOnB("control", live.cookie, json{{"session", live.session}, {"on", true}}).status,
        200);
    ASSERT_EQ(
        consoleOnB("input", live.cookie, json{{"session", live.session}, {"events", {move, move}}})
            .status,
        200);
    ASSERT_EQ(
        consoleOnB("kill", live.cookie, json{{"session", live.session}, {"pid", 4321}}).status,
        200);
    const HttpReply controlled = frame(live.liveId, tiles, live.secret);
    EXPECT_EQ(controlled.body["control"], true);
    EXPECT_EQ(controlled.body["input"], json({move, move}));
    EXPECT_EQ(controlled.body["kill_pid"], json({4321}));
    EXPECT_EQ(frame(live.liveId, tiles, live.secret).body["input"], json::array());
    EXPECT_EQ(console("media?s=" + live.session, live.cookie).body["control"], true)
        << "A sees control set on B";

    // What Redis holds for the session stays within the caps and expires.
    ASSERT_EQ(frame(live.liveId, whole, live.secret).status, 200);
    bool askedForWhole = false;
    for (int i = 0; i < 10; ++i)
        askedForWhole |=
            frame(live.liveId, bundle(256, 128, false, {{1, "tile-" + std::to_string(i)}}),
                  live.secret)
                .body.value("full", false);
    EXPECT_TRUE(askedForWhole) << "past the cap the agent is asked for a whole frame";
    const std::string key = "orvela:media:{" + live.session + "}";
    EXPECT_LE(redis_->integer({"LLEN", key + ":kept"}), static_cast<long long>(kKeptBundles));
    ASSERT_EQ(frame(live.liveId, whole, live.secret).status, 200);
    EXPECT_GT(redis_->integer({"TTL", key}), 0);
    EXPECT_GT(redis_->integer({"TTL", key + ":kept"}), 0);
    const Screen restarted = screen(live.cookie, live.session, woken.seq, "", portB_);
    EXPECT_EQ(restarted.body, whole)
        << "a viewer whose picture is gone starts again from the whole frame";

    // The session ends through A: a viewer held on B is answered.
    auto left = std::async(std::launch::async, [&] {
        return screen(live.cookie, live.session, restarted.seq, "", portB_);
    });
    ASSERT_EQ(left.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_EQ(agentPost("/ktrmm/ov/end", json::object(), live.secret).status, 200);
    EXPECT_EQ(frame(live.liveId, tiles, live.secret).body["stop"], true);
    EXPECT_EQ(left.get().status, 409);
    EXPECT_EQ(redis_->integer({"EXISTS", key, key + ":kept"}), 0);
}

TEST_F(TwoNodeMediaTest, WithoutRedisMediaAnswers503AndRecoversOnceItIsBack) {
    const Live live = makeLive();
    ASSERT_TRUE(bothListening());
    const std::string whole = bundle(256, 128, true, {{0, "whole-image"}});
    ASSERT_EQ(frame(live.liveId, whole, live.secret).status, 200);

    redis_->stop();
    const HttpReply refused = frame(live.liveId, whole, live.secret);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body["ok"], false);
    EXPECT_EQ(screen(live.cookie, live.session, 0, "", portB_).status, 503);
    EXPECT_EQ(
        consoleOnB("control", live.cookie, json{{"session", live.session}, {"on", true}}).status,
        503);
    EXPECT_EQ(console("media?s=" + live.session, live.cookie).status, 503);
    EXPECT_EQ(request("POST", "/ktrmm/ov/perf?s=" + live.liveId, "{}",
                      {{"Authorization", "Bearer " + live.secret}})
                  .status,
              503);

    redis_->start();
    // After a failed connect the store fails fast for a short while; within
    // a few seconds commands reconnect on their own.
    int status = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         status != 200 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        status = frame(live.liveId, whole, live.secret).status;
    ASSERT_EQ(status, 200) << "commands reconnect on their own";
    ASSERT_TRUE(bothListening()) << "so do the subscribers";
    const Screen joined = screen(live.cookie, live.session, 0, "", portB_);
    ASSERT_EQ(joined.status, 200);
    auto waiting = std::async(std::launch::async, [&] {
        return screen(live.cookie, live.session, joined.seq, "", portB_);
    });
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    const std::string tiles = bundle(256, 128, false, {{1, "tile-one"}});
    ASSERT_EQ(frame(live.liveId, tiles, live.secret).status, 200);
    EXPECT_EQ(waiting.get().body, tiles);
}

}  // namespace
}  // namespace ov::server::test
