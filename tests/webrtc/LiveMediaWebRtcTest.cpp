// The WebRTC half of the session's live media: one streamer per offer, the
// answer and candidates in the poll body, replacement, failure and endings.
// Runs in the streamer tests' network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "RecordingUi.h"
#include "ScriptedScreen.h"
#include "TestNetwork.h"
#include "TestOffers.h"
#include "input/OvInput.h"
#include "session/LiveMedia.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// An input sink that is never ready: batches are dropped, nothing is posted.
class IdleSink : public InputSink {
  public:
    bool ready() override { return false; }
    ScreenRect mainDisplay() override { return {}; }
    void movePointer(int, int) override {}
    void setButton(int, bool) override {}
    void setKey(std::uint32_t, bool) override {}
    void typeKey(std::uint32_t) override {}
    void endBatch() override {}
};

class LiveMediaWebRtcTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::privateNetworkProblem().empty()) GTEST_SKIP() << test::privateNetworkProblem();
        LiveMedia::Context context;
        context.secret = [] {
            return std::string();
        };  // no secret: no tile streamer in these tests
        context.allowed = [] { return true; };
        context.tech = [] { return std::string("Ada"); };
        context.onMain = [this](std::uint64_t, std::function<void(OvUI&)> call) { call(ui); };
        context.ownWindows = [] { return OwnWindows{{0x3c00007}}; };
        context.tiles.screen = screen;
        context.pollNow = [this] { ++pollNowCalls; };
        media = std::make_unique<LiveMedia>(
            context, std::make_unique<OvInput>(std::make_unique<IdleSink>()));
        media->stopAll(1);  // registration 1 is the current one
    }
    static JsonObject live(const std::string& offer, const std::string& id = "L1") {
        return {{"id", id},
                {"mode", "webrtc"},
                {"offer", offer},
                {"control", true},
                {"b_ice", JsonObject::array()}};
    }
    std::shared_ptr<test::ScriptedScreen> screen = std::make_shared<test::ScriptedScreen>();
    test::RecordingUi ui;
    std::unique_ptr<LiveMedia> media;
    std::atomic<std::size_t> pollNowCalls{0};
};

TEST_F(LiveMediaWebRtcTest, AnswerGoesOutOnceThenTheSameOfferKeepsTheStreamer) {
    EXPECT_FALSE(media->signalsWaiting());
    EXPECT_FALSE(media->viewerComingUp());
    media->handleLive(live(test::offerWithVp8Only()), 1);
    EXPECT_TRUE(media->signalsWaiting()) << "answered before handleLive returned";
    EXPECT_TRUE(media->viewerComingUp()) << "no viewer has connected yet: candidates go faster";
    const JsonObject first = media->pollBody();
    ASSERT_TRUE(first.contains("rtc")) << first;
    EXPECT_EQ(first["rtc"]["session"], "L1");
    const JsonObject answer = Json::parse(first["rtc"]["answer"].get<std::string>());
    EXPECT_EQ(answer["type"], "answer");
    EXPECT_NE(answer["sdp"].get<std::string>().find("a=group:BUNDLE"), std::string::npos);
    // The viewer knows the video track by its id.
    EXPECT_NE(answer["sdp"].get<std::string>().find("a=msid:- ktscreen\r\n"), std::string::npos)
        << answer["sdp"].get<std::string>();
    EXPECT_EQ(screen->lastExcluded(), (OwnWindows{{0x3c00007}})) << "own window left out";

    media->handleLive(live(test::offerWithVp8Only()), 1);
    const JsonObject second = media->pollBody();
    EXPECT_EQ(second["rtc"]["session"], "L1");
    EXPECT_FALSE(second["rtc"].contains("answer")) << "same offer: same streamer, no new answer";
    EXPECT_EQ(screen->subscriptionsEver(), 1);

    // A new offer replaces the streamer and answers again, under the new id.
    media->handleLive(live(test::offerWithH264AndVp8(), "L2"), 1);
    const JsonObject third = media->pollBody();
    EXPECT_EQ(third["rtc"]["session"], "L2");
    EXPECT_TRUE(third["rtc"].contains("answer"));
    EXPECT_EQ(screen->subscribers(), 1) << "the old streamer's capture was stopped";

    media->stopAll(2);
    EXPECT_EQ(media->pollBody(), JsonObject::object());
    EXPECT_FALSE(media->viewerComingUp());
    media->finishTeardown();  // the capture goes with the streamer, behind the caller
    EXPECT_EQ(screen->subscribers(), 0);
    EXPECT_EQ(ui.calls(),
              (std::vector<std::string>{"showLive: Ada", "showLive: Ada", "showLive: Ada"}));
}

TEST_F(LiveMediaWebRtcTest, EachOfOurCandidatesAsksForAPollNowAndWaitsForIt) {
    media->handleLive(live(test::offerWithVp8Only()), 1);
    // The candidates come on GStreamer's threads, before or after the answer
    // is handed over. Each is in the outbox before it asks for a poll.
    std::size_t handedOver = 0;
    for (int i = 0; i < 100 && (handedOver == 0 || media->signalsWaiting()); ++i) {
        if (pollNowCalls > handedOver) {
            EXPECT_TRUE(media->signalsWaiting())
                << "a candidate waits for the poll that carries it";
        }
        const JsonObject body = media->pollBody();
        if (body.contains("rtc") && body["rtc"].contains("ice"))
            handedOver += body["rtc"]["ice"].size();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(handedOver, 0u);
    EXPECT_GE(pollNowCalls, handedOver) << "each candidate asked for a poll now";
}

TEST_F(LiveMediaWebRtcTest, AnOfferThatCannotBeAnsweredIsRetriedOnTheNextReply) {
    media->handleLive(live("{not an offer"), 1);
    EXPECT_EQ(media->pollBody(), JsonObject::object());
    media->handleLive(live(test::offerWithVp8Only()), 1);
    EXPECT_TRUE(media->pollBody()["rtc"].contains("answer"));
    EXPECT_EQ(ui.calls(),
              (std::vector<std::string>{
                  "setStatus: Your engineer’s viewer could not be answered. They can try again.",
                  "showLive: Ada", "showLive: Ada"}));
}

}  // namespace
}  // namespace ov
