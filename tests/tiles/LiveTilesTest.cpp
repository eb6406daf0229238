#include <atomic>

#include "FakeScreenSource.h"
#include "RecordingInputSink.h"
#include "SessionFixture.h"
#include "input/OvInput.h"

// The session keeps one tile streamer per live-session id once the person has
// allowed, and every ending or new code stops it.

namespace ov::test {
namespace {

const std::string kPollPath = "/ktrmm/ov/poll";
const std::string kFramePath = "/ktrmm/ov/frame";

FramePtr picture(std::uint64_t sequence) {
    return makeFrame(256, 128, sequence, [=](int x, int) {
        return x < static_cast<int>(sequence % 2 ? 128 : 64) ? 0xff102030u : 0xffa0b0c0u;
    });
}

class LiveTilesTest : public SessionFixture {
  protected:
    LiveTilesTest() {
        baseOptions_.tiles.screen = screen_;
        baseOptions_.makeInput = [this] {
            return std::make_unique<OvInput>(std::make_unique<RecordingInputSink>(recording_));
        };
        server_.reply("/ktrmm/ov/register", ScriptedReply::json(registered("sec-1")));
        server_.reply("/ktrmm/ov/decide", ScriptedReply::json({{"ok", true}}));
        server_.reply("/ktrmm/ov/end", ScriptedReply::json({{"ok", true}}));
        server_.reply(kFramePath, ScriptedReply::json({{"ok", true}}));
    }

    static JsonObject live(const std::string& id) {
        return {{"ok", true}, {"state", "live"}, {"live", {{"id", id}, {"mode", "tiles"}}}};
    }

    // Registers, is asked, sees "live" change nothing before the answer, allows,
    // and waits until the tile streamer for "L1" runs.
    void reachStreaming() {
        server_.replyOnce(kPollPath,
                          ScriptedReply::json({{"ok", true},
                                               {"state", "asking"},
                                               {"consent", {{"id", "c1"}, {"tech", "Milo"}}}}));
        server_.reply(kPollPath, ScriptedReply::json(live("L1")));
        start();
        ASSERT_TRUE(ui_->waitFor("showAsking: Milo"));
        const std::size_t polls = server_.requestsTo(kPollPath).size();
        ASSERT_TRUE(server_.waitForRequests(kPollPath, polls + 2));
        EXPECT_EQ(screen_->subscriptionsMade(), 0) << "streaming before the person allowed";
        onMainThread([](OvSession& s) { s.decide(true); });
        ASSERT_TRUE(eventually([&] { return screen_->activeSubscriptions() == 1; }));
    }

    template <typename Condition>
    static bool eventually(Condition condition) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::shared_ptr<FakeScreenSource> screen_ = std::make_shared<FakeScreenSource>();
    InputRecording recording_;
};

TEST_F(LiveTilesTest, OneStreamerPerLiveSessionIdShowingConnecting) {
    reachStreaming();
    EXPECT_TRUE(ui_->waitFor("showConnecting: Milo"));
    screen_->push(picture(1));
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 1));
    const RecordedRequest first = server_.requestsTo(kFramePath)[0];
    EXPECT_EQ(first.params.at("s"), "L1");
    EXPECT_EQ(first.header("Authorization"), "Bearer sec-1");

    // Repeated replies with the same id keep the one streamer.
    const std::size_t polls = server_.requestsTo(kPollPath).size();
    ASSERT_TRUE(server_.waitForRequests(kPollPath, polls + 3));
    EXPECT_EQ(screen_->subscriptionsMade(), 1);

    // Input in a frame reply reaches the session's injector.
    server_.replyOnce(
        kFramePath, ScriptedReply::json({{"ok", true},
                                         {"control", true},
                                         {"input", {{{"kind", "move"}, {"x", 0.5}, {"y", 0.5}}}}}));
    screen_->push(picture(2));
    ASSERT_TRUE(eventually([&] {
        const auto entries = recording_.entries();
        return std::find(entries.begin(), entries.end(), "move 500 250") != entries.end();
    })) << ::testing::PrintToString(recording_.entries())
        << " after " << server_.requestsTo(kFramePath).size() << " frames";

    // A new id replaces the streamer.
    server_.reply(kPollPath, ScriptedReply::json(live("L2")));
    ASSERT_TRUE(eventually([&] { return screen_->subscriptionsMade() == 2; }));
    EXPECT_EQ(screen_->activeSubscriptions(), 1);
    const std::size_t frames = server_.requestsTo(kFramePath).size();
    screen_->push(picture(3));
    ASSERT_TRUE(server_.waitForRequests(kFramePath, frames + 1));
    EXPECT_EQ(server_.requestsTo(kFramePath).back().params.at("s"), "L2");
}

TEST_F(LiveTilesTest, TheEngineersControlKeepsAStillScreenExchanging) {
    reachStreaming();
    screen_->push(picture(1));
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 1));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(server_.requestsTo(kFramePath).size(), 1u) << "a still screen sends nothing";
    JsonObject controlled = live("L1");
    controlled["live"]["control"] = true;
    server_.reply(kPollPath, ScriptedReply::json(controlled));
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 3));
}

TEST_F(LiveTilesTest, PersonEndingStopsTheStreamer) {
    reachStreaming();
    server_.reply(kPollPath, ScriptedReply::json({{"ok", true}, {"state", "waiting"}}));
    onMainThread([](OvSession& s) { s.endByUser(); });
    // At once, or (when the streamer was still starting) as soon as its start sees the ending.
    EXPECT_TRUE(eventually([&] { return screen_->activeSubscriptions() == 0; }));
}

TEST_F(LiveTilesTest, ServerEndingStopsTheStreamer) {
    reachStreaming();
    server_.reply(kPollPath, ScriptedReply::json({{"ok", true}, {"state", "ended"}}));
    ASSERT_TRUE(ui_->waitFor("showEnded: This session has ended."));
    EXPECT_TRUE(eventually([&] { return screen_->activeSubscriptions() == 0; }));
}

TEST_F(LiveTilesTest, NewCodeStopsTheStreamer) {
    reachStreaming();
    server_.reply(kPollPath, ScriptedReply::json({{"ok", true}, {"state", "waiting"}}));
    server_.reply("/ktrmm/ov/register", ScriptedReply::json(registered("sec-2", "111222333")));
    onMainThread([](OvSession& s) { s.newCode(); });
    ASSERT_TRUE(ui_->waitFor("setCode: 111222333 expires 4102444800"));
    EXPECT_TRUE(eventually([&] { return screen_->activeSubscriptions() == 0; }));
}

TEST_F(LiveTilesTest, AskingAgainStopsTheStreamerUntilThePersonAllowsAgain) {
    reachStreaming();
    server_.replyOnce(
        kPollPath,
        ScriptedReply::json(
            {{"ok", true}, {"state", "asking"}, {"consent", {{"id", "c2"}, {"tech", "Milo"}}}}));
    ASSERT_TRUE(ui_->waitFor("showAsking: Milo", 2));
    // Within the poll that asked: nothing is captured or sent any more.
    EXPECT_TRUE(eventually([&] { return screen_->activeSubscriptions() == 0; }));
    // "live" replies before the answer start nothing.
    const std::size_t polls = server_.requestsTo(kPollPath).size();
    ASSERT_TRUE(server_.waitForRequests(kPollPath, polls + 2));
    EXPECT_EQ(screen_->subscriptionsMade(), 1);

    // Allowed again: the next live session (the server gives it a new id) streams.
    server_.reply(kPollPath, ScriptedReply::json(live("L3")));
    const std::size_t beforeAnswer = server_.requestsTo(kPollPath).size();
    ASSERT_TRUE(server_.waitForRequests(kPollPath, beforeAnswer + 2));  // no "L1" reply still out
    onMainThread([](OvSession& s) { s.decide(true); });
    ASSERT_TRUE(eventually([&] { return screen_->activeSubscriptions() == 1; }));
    EXPECT_EQ(screen_->subscriptionsMade(), 2);
    screen_->push(picture(5));
    ASSERT_TRUE(eventually([&] {
        const auto frames = server_.requestsTo(kFramePath);
        return !frames.empty() && frames.back().params.at("s") == "L3";
    }));
}

TEST_F(LiveTilesTest, ALiveDescriptionWithoutAnIdHoldsTheMediaBack) {
    reachStreaming();
    const std::size_t connecting = ui_->count("showConnecting: Milo");
    server_.reply(kPollPath, ScriptedReply::json(
                                 {{"ok", true}, {"state", "live"}, {"live", {{"control", true}}}}));
    EXPECT_TRUE(eventually([&] { return screen_->activeSubscriptions() == 0; }));
    EXPECT_TRUE(ui_->waitFor("showConnecting: Milo", connecting + 1));
    // The viewer is back: the media resumes without asking the person again.
    server_.reply(kPollPath, ScriptedReply::json(live("L4")));
    EXPECT_TRUE(eventually([&] { return screen_->activeSubscriptions() == 1; }));
}

}  // namespace
}  // namespace ov::test
