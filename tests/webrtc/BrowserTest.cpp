// The whole WebRTC path in Debian's headless Chromium: a viewer page offers,
// the harness carries the signalling, and the page must decode the Xvfb
// screen, see what the test paints, move the pointer only while control is
// allowed, and round-trip text through the X clipboard. Runs in a network
// namespace of its own with a Qt main thread owning the clipboard.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "BrowserHarness.h"
#include "TestNetwork.h"
#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/x11/X11ScreenSource.h"
#include "input/OvInput.h"
#include "ui/QtMainDispatcher.h"
#include "webrtc/QtClipboard.h"

namespace ov {
namespace {

std::string gDisplay;  // the private Xvfb's, set before the tests run

TEST(BrowserSession, ViewerSeesTheScreenControlsThePointerAndSharesTheClipboard) {
    if (!test::privateNetworkProblem().empty()) GTEST_SKIP() << test::privateNetworkProblem();
    ASSERT_FALSE(gDisplay.empty()) << "Xvfb did not start";
    test::XPainter painter(gDisplay);
    ASSERT_TRUE(painter.connected());
    painter.fillScreen(0x000000);
    std::shared_ptr<ScreenSource> screen = makeX11ScreenSource(gDisplay);
    ASSERT_TRUE(screen);
    auto clipboard = std::make_shared<QtClipboard>(std::make_shared<QtMainDispatcher>());
    OvInput input;
    std::mutex carriesLock;
    std::vector<bool> videoCarries;  // what the streamer told, in order
    test::BrowserHarness harness(
        [&](OvStreamer::InputCallback record) {
            OvStreamer::Options options;
            options.onVideoCarries = [&](bool carries) {
                std::lock_guard guard(carriesLock);
                videoCarries.push_back(carries);
            };
            return std::make_unique<OvStreamer>(
                [&input, record](const std::vector<JsonObject>& events) {
                    // Applied before it is recorded: the page reads the
                    // pointer as soon as it sees the record.
                    input.apply(decodeInputEvents(events));
                    record(events);
                },
                screen, clipboard, std::move(options));
        },
        painter);
    ASSERT_FALSE(harness.baseUrl().empty());

    const JsonObject result = test::runBrowserScenario(
        harness.baseUrl(), "session", testing::TempDir() + "webrtc-browser-session.log");
    ASSERT_FALSE(result.contains("error")) << result["error"].get<std::string>();

    const JsonObject& connected = result["connected"];
    EXPECT_EQ(connected["started"], true);
    EXPECT_EQ(connected["width"], 1280) << connected;
    EXPECT_EQ(connected["height"], 720) << connected;
    EXPECT_EQ(connected["codec"], "video/H264") << "constrained baseline H.264 is preferred";
    EXPECT_GT(result["redSeenAt"].get<double>(), 0) << "the page never showed the red screen";
    EXPECT_GT(result["greenSeenAt"].get<double>(), 0) << "the page never showed the green screen";

    EXPECT_EQ(result["unknownOp"],
              JsonObject::parse(
                  R"({"op":"put_file","id":1,"ok":false,"error":"Not available in Orvela yet."})"));
    EXPECT_EQ(result["inputs"], JsonObject::parse(R"([{"kind":"move","x":0.75,"y":0.5}])"))
        << "input before control was allowed must be dropped";
    EXPECT_EQ(result["pointer"], JsonObject::parse(R"({"x":960,"y":360})"));

    EXPECT_EQ(result["clipSet"], JsonObject::parse(R"({"op":"clip_set","id":3,"ok":true})"));
    EXPECT_EQ(result["clipGet"],
              JsonObject::parse(
                  R"({"op":"clip_get","id":4,"ok":true,"text":"Grüße ✓ from the engineer"})"));
    EXPECT_EQ(result["repliesAreText"], true);
    EXPECT_EQ(clipboard->text(), "Grüße ✓ from the engineer");
    EXPECT_EQ(result["clipGetWithoutControl"],
              JsonObject::parse(R"({"op":"clip_get","id":2,"ok":false,"error":)"
                                R"("The clipboard is shared only while you control this computer. )"
                                R"(Switch control on first."})"))
        << "a view-only engineer read the clipboard";

    // Halted as when the person's consent ends: nothing more flows either way.
    EXPECT_LE(result["framesAfterHalt"].get<int>(), 2) << "the video went on";
    EXPECT_EQ(result["clipGetAfterHalt"], nullptr) << "the clipboard was served";
    EXPECT_EQ(result["pointerAfterHalt"], JsonObject::parse(R"({"x":960,"y":360})"))
        << "a move on the input channel reached the pointer";

    // The browser is gone now: the streamer must notice the silence and
    // close itself within its 5 s limit (plus the watch's tick).
    bool closedByItself = false;
    const auto gone = std::chrono::steady_clock::now();
    while (!closedByItself && std::chrono::steady_clock::now() - gone < std::chrono::seconds(8)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        harness.withStreamer(
            [&](OvStreamer* streamer) { closedByItself = streamer && streamer->closed(); });
    }
    EXPECT_TRUE(closedByItself) << "still streaming 8 s after the viewer vanished";
    {
        // The tile path rests while the video plays and comes back with the halt.
        std::lock_guard guard(carriesLock);
        EXPECT_EQ(videoCarries, (std::vector<bool>{true, false}));
    }
    harness.withStreamer([](OvStreamer* streamer) {
        ASSERT_NE(streamer, nullptr);
        streamer->close();
        EXPECT_TRUE(streamer->closed());
    });
}

}  // namespace
}  // namespace ov

int main(int argc, char** argv) {
    ov::test::enterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    ov::test::XvfbServer xvfb("1280x720x24");
    ov::gDisplay = xvfb.display();
    if (ov::gDisplay.empty()) return RUN_ALL_TESTS();  // the test reports it
    setenv("DISPLAY", ov::gDisplay.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The clipboard belongs to the Qt main thread, as in the agent; the tests
    // run beside it.
    QGuiApplication app(argc, argv);
    int status = 1;
    std::thread tests([&] {
        status = RUN_ALL_TESTS();
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    tests.join();
    return status;
}
