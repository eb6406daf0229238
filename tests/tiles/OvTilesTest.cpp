#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "BundleReader.h"
#include "ChildProcess.h"
#include "FakeScreenSource.h"
#include "FakeSupportServer.h"
#include "RecordingSignaller.h"
#include "TestPki.h"
#include "TrustTestCa.h"
#include "tiles/JpegEncoder.h"
#include "tiles/OvTiles.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::FakeScreenSource;
using test::FakeSupportServer;
using test::RecordedRequest;
using test::ScriptedReply;
using Ms = std::chrono::milliseconds;

const std::string kFramePath = "/ktrmm/ov/frame";
const std::string kPerfPath = "/ktrmm/ov/perf";

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A 640 x 384 screen (5 x 3 tiles) of one colour with a lighter square at
// (x, y); each call is a new frame.
FramePtr picture(std::uint64_t sequence, int squareX = 0, int squareY = 0) {
    return test::makeFrame(640, 384, sequence, [=](int x, int y) {
        const bool inSquare = x >= squareX && x < squareX + 40 && y >= squareY && y < squareY + 40;
        return inSquare ? 0xffe0e0e0u : 0xff204060u;
    });
}

// The streamer against the fake support server and a fake screen. Time is a
// fake clock that only the test moves forward; each pause is recorded and
// lasts a hundredth of its length in real time, or, while holdPauses_ is set,
// until its token asks it to end.
class TilesTest : public ::testing::Test {
  protected:
    TilesTest() : pki_({"localhost"}), server_(pki_) {
        test::trustTestCa(pki_);
        server_.reply(kFramePath, ScriptedReply::json({{"ok", true}}));
        server_.reply(kPerfPath, ScriptedReply::json({{"ok", true}}));
    }

    ~TilesTest() override { tiles_.reset(); }

    void start(const std::string& sessionId = "live-1") {
        OvTiles::Environment environment;
        environment.screen = screen_;
        environment.now = [this] {
            return OvTiles::Clock::time_point{} + 1000h + Ms(clockMs_.load());
        };
        environment.pause = [this](Ms duration, std::stop_token stop) {
            bool hold = false;
            {
                // Read with the recording, so that a test that sees this pause
                // counted knows whether it is held.
                std::lock_guard guard(lock_);
                hold = holdPauses_;
                pauses_.push_back(duration);
            }
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock guard(mutex);
            if (hold) {
                woken.wait(guard, stop, [] { return false; });
                return;
            }
            woken.wait_for(guard, stop, std::max(Ms(1), duration / 100), [] { return false; });
        };
        environment.perfReport = [] { return JsonObject{{"cores", 2}, {"cpu", 12.5}}; };
        environment.signaller = signaller_;
        tiles_ = std::make_unique<OvTiles>(
            Api(server_.baseUrl()), "sec-1", sessionId, OwnWindows{{0x2a00007}},
            [this] { return allowed_.load(); },
            [this](const std::vector<JsonObject>& events) {
                std::lock_guard guard(lock_);
                inputs_.push_back(events);
            },
            environment);
        tiles_->start();
    }

    // The bundles posted so far, read back.
    std::vector<test::ParsedBundle> bundles() const {
        std::vector<test::ParsedBundle> parsed;
        for (const RecordedRequest& request : server_.requestsTo(kFramePath)) {
            auto bundle = test::parseBundle(request.body);
            EXPECT_TRUE(bundle);
            if (bundle) parsed.push_back(std::move(*bundle));
        }
        return parsed;
    }

    std::vector<Ms> pausesOf(Ms atLeast) const {
        std::lock_guard guard(lock_);
        std::vector<Ms> found;
        for (const Ms pause : pauses_)
            if (pause >= atLeast) found.push_back(pause);
        return found;
    }

    std::size_t pauseCount() const {
        std::lock_guard guard(lock_);
        return pauses_.size();
    }

    std::vector<std::vector<JsonObject>> inputs() const {
        std::lock_guard guard(lock_);
        return inputs_;
    }

    // The loop has ended: it let go of the capture.
    bool loopEnded() {
        return eventually([this] { return screen_->activeSubscriptions() == 0; });
    }

    // Pushes a frame and waits for the frame request it causes and for its
    // reply to be handled: the loop pauses again (no pause can happen while a
    // request is in flight) or has ended.
    void exchange(const FramePtr& frame, std::size_t requestNumber) {
        screen_->push(frame);
        ASSERT_TRUE(server_.waitForRequests(kFramePath, requestNumber))
            << "request " << requestNumber;
        const std::size_t pauses = pauseCount();
        ASSERT_TRUE(eventually(
            [&] { return pauseCount() > pauses || screen_->activeSubscriptions() == 0; }));
    }

    test::TestPki pki_;
    FakeSupportServer server_;
    std::shared_ptr<FakeScreenSource> screen_ = std::make_shared<FakeScreenSource>();
    std::atomic<bool> allowed_{true};
    std::shared_ptr<ProcessSignaller> signaller_;  // none: the system's
    std::atomic<bool> holdPauses_{false};
    std::atomic<std::int64_t> clockMs_{0};  // the fake clock's reading
    void advance(Ms by) { clockMs_ += by.count(); }
    mutable std::mutex lock_;
    std::vector<Ms> pauses_;
    std::vector<std::vector<JsonObject>> inputs_;
    std::unique_ptr<OvTiles> tiles_;
};

TEST_F(TilesTest, PostsACompleteFirstFrameThenNothingWhileTheScreenStandsStill) {
    start("live 1&x=é/+");
    EXPECT_EQ(screen_->activeSubscriptions(), 1);
    EXPECT_EQ(screen_->excludedWindows(), OwnWindows{{0x2a00007}});
    exchange(picture(1), 1);

    const RecordedRequest request = server_.requestsTo(kFramePath).at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.params.at("s"), "live 1&x=é/+") << "the id is one encoded query value";
    EXPECT_EQ(request.params.size(), 1u);
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.header("Authorization"), "Bearer sec-1");
    const auto bundle = bundles().at(0);
    EXPECT_EQ(bundle.headerText.substr(0, bundle.headerText.find("\"tiles\"")),
              "{\"w\":640,\"h\":384,\"t\":128,\"full\":true,\"whole\":true,");
    const auto image = test::decodeJpeg(bundle.images.at(0).jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 640);
    EXPECT_NEAR(image->at(300, 300)[2], 0x60, 4);

    // The still screen: the loop goes on waiting for a frame, with nothing to send.
    const std::size_t before = pauseCount();
    ASSERT_TRUE(eventually([&] { return pauseCount() > before + 20; }));
    EXPECT_EQ(server_.requestsTo(kFramePath).size(), 1u);
    EXPECT_EQ(pausesOf(Ms(0)).back(), OvTiles::kIdleWait);

    // A change sends only its tiles: the square left tile 0 for tile 6 (row 1, column 1).
    exchange(picture(2, 200, 140), 2);
    const auto second = bundles().at(1);
    EXPECT_EQ(second.header["full"], false);
    ASSERT_EQ(second.images.size(), 2u);
    EXPECT_EQ(second.images[0].index, 0);
    EXPECT_EQ(second.images[1].index, 6);
}

// Pauses here end only when something wakes them, so a send that waited out a
// fixed pause would never come.
TEST_F(TilesTest, AChangeAfterAQuietSpellGoesOutWhenItArrivesButNotWithinThePeriod) {
    holdPauses_ = true;
    std::atomic<Ms> exchangeTime{OvTiles::kFramePeriod};
    server_.replyWith(kFramePath, [&](const RecordedRequest&) {
        advance(exchangeTime.load());
        return ScriptedReply::json({{"ok", true}});
    });
    start();
    // The loop is waiting for a first frame; its arrival ends the wait.
    ASSERT_TRUE(eventually([&] { return pauseCount() == 1; }));
    screen_->push(picture(1));
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 1));
    // That exchange took a whole period: no pause after it, then a quiet spell
    // in which the loop waits for the next frame.
    ASSERT_TRUE(eventually([&] { return pauseCount() == 2; }));
    EXPECT_EQ(pausesOf(Ms(0)).back(), OvTiles::kIdleWait);
    exchangeTime = Ms(30);
    screen_->push(picture(2, 200, 140));
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 2));
    EXPECT_EQ(bundles().at(1).images.size(), 2u);
    // This exchange took 30 ms: the rest of its period is waited out, and a
    // frame arriving meanwhile does not cut it short.
    ASSERT_TRUE(eventually([&] { return pauseCount() == 3; }));
    EXPECT_EQ(pausesOf(Ms(0)).back(), OvTiles::kFramePeriod - Ms(30));
    screen_->push(picture(3, 400));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server_.requestsTo(kFramePath).size(), 2u);
}

TEST_F(TilesTest, InputIsAppliedOnlyWithControlAndConsent) {
    const JsonObject events = JsonObject::array({{{"kind", "move"}, {"x", 5}, {"y", 6}}});
    struct Case {
        const char* name;
        JsonObject reply;
        bool allowed;
        bool applied;
    };
    const Case cases[] = {
        {"control and consent", {{"ok", true}, {"control", true}, {"input", events}}, true, true},
        {"no control", {{"ok", true}, {"control", false}, {"input", events}}, true, false},
        {"no consent", {{"ok", true}, {"control", true}, {"input", events}}, false, false},
        {"empty input",
         {{"ok", true}, {"control", true}, {"input", JsonObject::array()}},
         true,
         false},
        {"stop wins",
         {{"ok", true}, {"stop", true}, {"control", true}, {"input", events}},
         true,
         false},
    };
    start();
    std::size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        allowed_ = c.allowed;
        server_.replyOnce(kFramePath, ScriptedReply::json(c.reply));
        const std::size_t before = inputs().size();
        ++requests;
        exchange(picture(requests, static_cast<int>(requests % 5) * 128), requests);
        ASSERT_EQ(inputs().size(), before + (c.applied ? 1 : 0));
        if (c.applied) {
            EXPECT_EQ(inputs().back(), events.get<std::vector<JsonObject>>());
        }
    }
    // "stop" ended the loop: the capture is let go, and changes send nothing.
    ASSERT_TRUE(loopEnded());
    screen_->push(picture(99, 300, 300));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server_.requestsTo(kFramePath).size(), requests);
    EXPECT_EQ(inputs().size(), 1u);
}

// The engineer's input and the perf requests only come in replies, so a still
// screen keeps exchanging (one tile again) while the last reply wants either.
TEST_F(TilesTest, AStillScreenExchangesOnlyWhileTheEngineerControlsOrWatchesPerformance) {
    const JsonObject noInput = JsonObject::array();
    struct Case {
        const char* name;
        JsonObject reply;
        bool allowed;
        Ms keepAlive;  // 0: a still screen sends nothing
    };
    const Case cases[] = {
        {"control",
         {{"ok", true}, {"control", true}, {"input", noInput}},
         true,
         OvTiles::kControlKeepAlive},
        {"control without consent",
         {{"ok", true}, {"control", true}, {"input", noInput}},
         false,
         Ms(0)},
        {"performance", {{"ok", true}, {"want_perf", true}}, true, OvTiles::kPerfInterval},
        {"neither", {{"ok", true}}, true, Ms(0)},
    };
    start();
    std::size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        allowed_ = c.allowed;
        server_.reply(kFramePath, ScriptedReply::json(c.reply));
        ++requests;
        exchange(picture(requests, static_cast<int>(requests % 5) * 128, 256), requests);
        const Ms quiet = c.keepAlive > Ms(0) ? c.keepAlive - Ms(1) : Ms(60'000);
        advance(quiet);
        std::this_thread::sleep_for(40ms);
        ASSERT_EQ(server_.requestsTo(kFramePath).size(), requests);
        if (c.keepAlive == Ms(0)) continue;
        advance(Ms(1));
        ASSERT_TRUE(server_.waitForRequests(kFramePath, ++requests));
        const auto again = bundles().back();
        EXPECT_EQ(again.header["full"], false);
        EXPECT_EQ(again.header["whole"], false);
        ASSERT_EQ(again.images.size(), 1u);
        EXPECT_EQ(again.images[0].index, 0);
        const auto image = test::decodeJpeg(again.images[0].jpeg);
        ASSERT_TRUE(image);
        EXPECT_NEAR(image->at(64, 64)[2], 0x60, 4) << "tile 0 as the screen shows it";
    }

    // The session's poll says the engineer switched control on: exchanges
    // resume before any reply said so, and end when the switch goes off.
    tiles_->setEngineerHoldsControl(true);
    advance(OvTiles::kControlKeepAlive);
    ASSERT_TRUE(server_.waitForRequests(kFramePath, ++requests));
    allowed_ = false;  // the person is asked again
    advance(Ms(60'000));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(server_.requestsTo(kFramePath).size(), requests);
    tiles_->setEngineerHoldsControl(false);
    allowed_ = true;
    advance(Ms(60'000));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(server_.requestsTo(kFramePath).size(), requests);

    // Input queued while the screen stood still arrives with the next keep-alive.
    const JsonObject events = JsonObject::array({{{"kind", "move"}, {"x", 5}, {"y", 6}}});
    server_.reply(kFramePath,
                  ScriptedReply::json({{"ok", true}, {"control", true}, {"input", noInput}}));
    ++requests;
    exchange(picture(requests, 0, 0), requests);
    server_.reply(kFramePath,
                  ScriptedReply::json({{"ok", true}, {"control", true}, {"input", events}}));
    advance(OvTiles::kControlKeepAlive);
    ASSERT_TRUE(eventually([&] { return inputs().size() == 1; }));
    EXPECT_EQ(inputs().back(), events.get<std::vector<JsonObject>>());
}

TEST_F(TilesTest, WhileTheVideoCarriesTheScreenOnlyTheKeepAliveGoesThenAWholeFrame) {
    start();
    FramePtr sent = picture(1);
    const std::weak_ptr<const Frame> lastSent = sent;
    exchange(sent, 1);
    sent.reset();
    tiles_->setVideoCarriesScreen(true);
    // Changes under the video send nothing until the keep-alive is due.
    for (int i = 2; i <= 5; ++i) screen_->push(picture(i, (i % 5) * 128, 256));
    advance(OvTiles::kVideoKeepAlive - Ms(1));
    std::this_thread::sleep_for(40ms);
    ASSERT_EQ(server_.requestsTo(kFramePath).size(), 1u);
    advance(Ms(1));
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 2));
    const auto keepAlive = bundles().back();
    EXPECT_EQ(keepAlive.header["full"], false);
    ASSERT_EQ(keepAlive.images.size(), 1u);
    EXPECT_EQ(keepAlive.images[0].index, 0);
    EXPECT_TRUE(lastSent.expired()) << "no picture kept for bundles while the video carries";
    advance(OvTiles::kVideoKeepAlive);
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 3));
    EXPECT_EQ(bundles().back().images.at(0).jpeg, keepAlive.images[0].jpeg)
        << "the same keep-alive";

    // The video stops: the screen as it is now goes whole, without waiting
    // for a change or the keep-alive.
    tiles_->setVideoCarriesScreen(false);
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 4));
    const auto whole = bundles().back();
    EXPECT_EQ(whole.header["full"], true);
    EXPECT_EQ(whole.header["whole"], true);
    const auto image = test::decodeJpeg(whole.images.at(0).jpeg);
    ASSERT_TRUE(image);
    EXPECT_NEAR(image->at(20, 276)[2], 0xe0, 8) << "the last change's square";

    // Tile 0 as it was under the video, then again at the session's quality
    // as a held control's keep-alive sends it: the video's hidden keep-alive
    // tile costs less.
    screen_->push(picture(6));
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 5));
    tiles_->setEngineerHoldsControl(true);
    advance(OvTiles::kControlKeepAlive);
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 6));
    const auto controlKeepAlive = bundles().back();
    ASSERT_EQ(controlKeepAlive.images.size(), 1u);
    EXPECT_EQ(controlKeepAlive.images[0].index, 0);
    EXPECT_LT(keepAlive.images[0].jpeg.size(), controlKeepAlive.images[0].jpeg.size());
}

TEST_F(TilesTest, ServerAsksForCompleteFramesAndWidths) {
    start();
    server_.replyOnce(kFramePath, ScriptedReply::json({{"ok", true}, {"full", true}}));
    server_.replyOnce(kFramePath, ScriptedReply::json({{"ok", true}, {"want_width", 320}}));
    server_.replyOnce(kFramePath, ScriptedReply::json({{"ok", true}, {"want_width", 320}}));
    exchange(picture(1), 1);
    // Asked for a complete frame: sent although nothing changed.
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 2));
    // Asked for 320 wide: the next one is complete, at half size.
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 3));
    auto parsed = bundles();
    EXPECT_EQ(parsed[1].header["full"], true);
    EXPECT_EQ(parsed[1].header["w"], 640);
    EXPECT_EQ(parsed[2].header["full"], true);
    EXPECT_EQ(parsed[2].header["w"], 320);
    EXPECT_EQ(parsed[2].header["h"], 192);
    // The same width again changes nothing: the next bundle waits for a change.
    const std::size_t before = pauseCount();
    ASSERT_TRUE(eventually([&] { return pauseCount() > before + 10; }));
    EXPECT_EQ(server_.requestsTo(kFramePath).size(), 3u);
    exchange(picture(2, 600, 0), 4);
    parsed = bundles();
    EXPECT_EQ(parsed[3].header["full"], false);
    EXPECT_EQ(parsed[3].header["w"], 320);
}

TEST_F(TilesTest, ATinyWantedWidthStillSendsAndALaterWidthBringsFullFramesBack) {
    start();
    server_.replyOnce(kFramePath, ScriptedReply::json({{"ok", true}, {"want_width", 1}}));
    server_.replyOnce(kFramePath, ScriptedReply::json({{"ok", true}, {"want_width", 640}}));
    exchange(picture(1), 1);
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 3)) << "the stream stopped after a width of 1";
    const auto parsed = bundles();
    EXPECT_EQ(parsed[1].header["full"], true);
    EXPECT_EQ(parsed[1].header["h"], 16);  // the smallest side
    EXPECT_EQ(parsed[2].header["full"], true);
    EXPECT_EQ(parsed[2].header["w"], 640);
}

TEST_F(TilesTest, PerformanceReportsAtMostEveryTwoSeconds) {
    start("live/7");
    server_.reply(kFramePath, ScriptedReply::json({{"ok", true}, {"want_perf", true}}));
    exchange(picture(1), 1);
    ASSERT_TRUE(server_.waitForRequests(kPerfPath, 1));
    advance(1999ms);
    exchange(picture(2, 200), 2);  // too soon
    advance(1ms);
    exchange(picture(3, 400), 3);
    ASSERT_TRUE(server_.waitForRequests(kPerfPath, 2));
    std::this_thread::sleep_for(20ms);
    const auto reports = server_.requestsTo(kPerfPath);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].params.at("s"), "live/7");
    EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reports[0].header("Authorization"), "Bearer sec-1");
    EXPECT_EQ(reports[0].json(), (JsonObject{{"cores", 2}, {"cpu", 12.5}}));
}

TEST_F(TilesTest, EndsListedProcessesOnlyWithControlAndConsent) {
    const auto sleeper = [] {
        return std::make_unique<test::ChildProcess>(std::vector<std::string>{"/bin/sleep", "30"},
                                                    std::vector<std::string>{}, "/dev/null");
    };
    auto target = sleeper(), bystander = sleeper();
    const std::int64_t pid = target->pid(), other = bystander->pid();
    start();
    // Without consent, or without control, nothing is signalled.
    allowed_ = false;
    server_.replyOnce(kFramePath,
                      ScriptedReply::json({{"ok", true}, {"control", true}, {"kill_pid", {pid}}}));
    exchange(picture(1), 1);
    allowed_ = true;
    server_.replyOnce(kFramePath,
                      ScriptedReply::json({{"ok", true}, {"control", false}, {"kill_pid", {pid}}}));
    exchange(picture(2, 200), 2);
    // Values that are no process id are skipped; 2^32 + pid would reach the
    // bystander if it were cut down to 32 bits.
    server_.replyOnce(kFramePath,
                      ScriptedReply::json({{"ok", true},
                                           {"control", true},
                                           {"kill_pid",
                                            {0, -5, "x", (std::int64_t{1} << 32) + other,
                                             2147483648.0, true, pid + 0.7}}}));
    exchange(picture(3, 400), 3);
    const auto status = target->waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_FALSE(bystander->waitExit(50ms)) << "the bystander was signalled";
}

TEST_F(TilesTest, NeverEndsTheAgentItselfOrInit) {
    auto signaller = std::make_shared<test::RecordingSignaller>();
    signaller_ = signaller;
    test::ChildProcess child({"/bin/sleep", "30"}, {}, "/dev/null");
    start();
    server_.replyOnce(kFramePath, ScriptedReply::json({{"ok", true},
                                                       {"control", true},
                                                       {"kill_pid", {1, getpid(), child.pid()}}}));
    exchange(picture(1), 1);
    ASSERT_TRUE(eventually([&] { return !signaller->ended().empty(); }));
    EXPECT_EQ(signaller->ended(), (std::vector<pid_t>{static_cast<pid_t>(child.pid())}));
}

TEST_F(TilesTest, FailedExchangesBackOffAndTheTwentyFirstEndsTheLoop) {
    // Every frame request fails, and the screen changes each time.
    std::atomic<std::uint64_t> frames{1};
    server_.replyWith(kFramePath, [&](const RecordedRequest&) {
        const std::uint64_t next = ++frames;
        screen_->push(
            picture(next, static_cast<int>(next % 5) * 128, static_cast<int>(next % 3) * 128));
        return ScriptedReply::json({{"error", "busy"}}, 503);
    });
    // The first frame arrives while the loop waits for it (a wait woken by the
    // frame), so no wait for a later frame mixes with the back-off pauses.
    holdPauses_ = true;
    start();
    ASSERT_TRUE(eventually([&] { return pauseCount() == 1; }));
    holdPauses_ = false;
    screen_->push(picture(1));
    ASSERT_TRUE(loopEnded());
    EXPECT_EQ(server_.requestsTo(kFramePath).size(), 21u);
    std::vector<Ms> expected;
    for (int failure = 1; failure <= 20; ++failure)
        expected.push_back(std::min(Ms(500) * failure, Ms(5000)));
    EXPECT_EQ(pausesOf(Ms(500)), expected);
    // After a failure the next bundle carries only what changed.
    EXPECT_EQ(bundles().at(1).header["full"], false);
}

TEST_F(TilesTest, TooLargeBundlesLowerTheQualityDownToForty) {
    // Noise compresses badly: this screen is above 1.9 MB at every quality, 40 included.
    const int width = 3200, height = 2000;
    std::mt19937 random(3);
    auto frame = std::make_shared<Frame>();
    frame->width = width, frame->height = height, frame->stride = width * 4, frame->sequence = 1;
    std::shared_ptr<std::uint8_t[]> bgra(new std::uint8_t[std::size_t{4} * width * height]);
    std::vector<std::uint8_t> rgba(std::size_t{4} * width * height);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        const std::uint32_t value = random();
        bgra[i] = rgba[i + 2] = value & 0xff;
        bgra[i + 1] = rgba[i + 1] = (value >> 8) & 0xff;
        bgra[i + 2] = rgba[i] = (value >> 16) & 0xff;
        bgra[i + 3] = rgba[i + 3] = 255;
    }
    frame->pixels = std::move(bgra);
    start();
    screen_->push(frame);
    // Four encodings of 6.4 million pixels: slow under the sanitizers.
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 1, 120s));
    ASSERT_TRUE(eventually([&] { return pauseCount() > 0; }));
    ASSERT_EQ(server_.requestsTo(kFramePath).size(), 1u) << "only the bundle at quality 40 is sent";
    const auto bundle = bundles().at(0);
    EXPECT_EQ(bundle.header["full"], true);
    EXPECT_GT(server_.requestsTo(kFramePath)[0].body.size(), OvTiles::kLargestBundle);
    // It is the picture at quality 40, to the byte.
    JpegEncoder encoder;
    std::string atForty;
    ASSERT_TRUE(encoder.encode(rgba.data(), width, height, width * 4, 40, atForty));
    EXPECT_TRUE(bundle.images.at(0).jpeg == atForty);
}

TEST_F(TilesTest, EndsAtTheDeadlineWithoutAWordFromTheServer) {
    start();
    ASSERT_TRUE(eventually([&] { return pauseCount() > 3; }));
    advance(7199s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(screen_->activeSubscriptions(), 1) << "ended before two hours";
    advance(1s);
    ASSERT_TRUE(loopEnded());
    EXPECT_TRUE(server_.requestsTo(kFramePath).empty());
}

TEST_F(TilesTest, StopCutsAFramePostShort) {
    server_.reply(kFramePath, ScriptedReply::silent(25s));
    start();
    screen_->push(picture(1));
    ASSERT_TRUE(server_.waitForRequests(kFramePath, 1));
    const auto begin = std::chrono::steady_clock::now();
    tiles_->stop();
    EXPECT_EQ(screen_->activeSubscriptions(), 0);
    tiles_.reset();  // joins the tile thread
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(TilesQuery, SessionIdIsPercentEncoded) {
    EXPECT_EQ(OvTiles::sessionQuery("Ab9-_.~"), "s=Ab9-_.~");
    EXPECT_EQ(OvTiles::sessionQuery("a b&c=d+e/é?#%"), "s=a%20b%26c%3Dd%2Be%2F%C3%A9%3F%23%25");
    EXPECT_EQ(OvTiles::sessionQuery(""), "s=");
}

}  // namespace
}  // namespace ov
