// The WebRTC path on a Wayland desktop, in Debian's headless Chromium: the
// page must decode the headless sway's output as the portal casts it, see the
// test client's colours change, move the client's pointer only while control
// is allowed, share the clipboard with the desktop's other programs, and get
// nothing more once the session is halted. Runs in a
// network namespace of its own, entered before the run in the session.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BrowserHarness.h"
#include "TestNetwork.h"
#include "ViewedDesktop.h"
#include "WaylandFixture.h"
#include "capture/ScreenSource.h"
#include "input/OvInput.h"
#include "webrtc/wayland/DataControlClipboard.h"

namespace ov {
namespace {

// The test client's window, which fills the output. It shows one of its two
// sets of colours; its pointer is where it last saw it.
class TestClientDesktop : public test::ViewedDesktop {
  public:
    // The client's top-left colour in each set (see WaylandTestClient.cpp).
    static constexpr std::uint32_t kTopLeft[2] = {0xd02020, 0x20b040};

    TestClientDesktop(const test::WaylandFixture& fixture, pid_t client)
        : fixture_(fixture), client_(client) {}

    // Only the two sets' colours can be shown.
    void fillScreen(std::uint32_t rgb) override {
        if (rgb != kTopLeft[0] && rgb != kTopLeft[1]) {
            ADD_FAILURE() << "the test client cannot show " << std::hex << rgb;
            return;
        }
        if (rgb != kTopLeft[swaps_ % 2]) swap();
    }

    // Each step shows the other set: every quadrant changes colour.
    void stripes(int) override { swap(); }

    std::pair<int, int> pointer() override {
        std::istringstream lines(fixture_.clientOutput());
        std::pair<int, int> at{-1, -1};
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string kind;
            if (fields >> kind && kind == "motion") fields >> at.first >> at.second;
        }
        return at;
    }

  private:
    void swap() {
        kill(client_, SIGUSR1);
        ++swaps_;
        EXPECT_TRUE(fixture_.waitForClientLine("swapped " + std::to_string(swaps_)));
    }

    const test::WaylandFixture& fixture_;
    const pid_t client_;
    int swaps_ = 0;  // the harness paints one call at a time
};

class WaylandBrowserTest : public test::WaylandFixture {};

TEST_F(WaylandBrowserTest, ViewerSeesTheClientAndControlsItsPointerOnlyWhileAllowed) {
    if (!test::privateNetworkProblem().empty()) GTEST_SKIP() << test::privateNetworkProblem();
    ASSERT_NO_FATAL_FAILURE(startClient());
    // The session's own source and sink: the portal's capture, the virtual pointer.
    std::shared_ptr<ScreenSource> screen = ScreenSource::shared();
    ASSERT_NE(screen, nullptr) << session_->logs();
    OvInput input;
    std::shared_ptr<Clipboard> clipboard = DataControlClipboard::connect();
    ASSERT_NE(clipboard, nullptr) << "sway offers data-control";
    TestClientDesktop desktop(*this, client_->pid());
    test::BrowserHarness harness(
        [&](OvStreamer::InputCallback record) {
            return std::make_unique<OvStreamer>(
                [&input, record](const std::vector<JsonObject>& events) {
                    input.apply(decodeInputEvents(events));
                    record(events);
                },
                screen, clipboard);
        },
        desktop);
    ASSERT_FALSE(harness.baseUrl().empty());

    const JsonObject result = test::runBrowserScenario(harness.baseUrl(), "wayland-session",
                                                       session_->logPath("browser"));
    ASSERT_FALSE(result.contains("error")) << result["error"].get<std::string>() << "\n"
                                           << session_->logs();

    const JsonObject& connected = result["connected"];
    EXPECT_EQ(connected["started"], true);
    EXPECT_EQ(connected["width"], test::WaylandSession::kWidth) << connected;
    EXPECT_EQ(connected["height"], test::WaylandSession::kHeight) << connected;
    EXPECT_GT(result["redSeenAt"].get<double>(), 0) << "the page never showed the first colours";
    EXPECT_GT(result["greenSeenAt"].get<double>(), 0) << "the page never showed the swap";

    EXPECT_EQ(result["inputs"], JsonObject::parse(R"([{"kind":"move","x":0.75,"y":0.5}])"))
        << "input before control was allowed must be dropped";
    EXPECT_EQ(result["pointer"], JsonObject::parse(R"({"x":960,"y":400})")) << clientOutput();

    EXPECT_EQ(result["clipSet"], JsonObject::parse(R"({"op":"clip_set","id":3,"ok":true})"));
    EXPECT_EQ(result["clipGet"],
              JsonObject::parse(
                  R"({"op":"clip_get","id":4,"ok":true,"text":"Grüße ✓ from the engineer"})"));
    EXPECT_EQ(pasteText(), "Grüße ✓ from the engineer")
        << "another program pastes what the engineer put on the clipboard";

    EXPECT_LE(result["framesAfterHalt"].get<int>(), 2) << "the video went on";
    EXPECT_EQ(result["clipGetAfterHalt"], nullptr) << "the clipboard was served";
    EXPECT_EQ(result["pointerAfterHalt"], JsonObject::parse(R"({"x":960,"y":400})"))
        << "a move on the input channel reached the pointer";
}

}  // namespace
}  // namespace ov

int main(int argc, char** argv) {
    // Entered here, as root, before the run in the session (as an unprivileged
    // user) starts: that run inherits it.
    ov::test::enterPrivateNetwork();
    if (const auto status = ov::test::WaylandSession::relaunchInSession(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
