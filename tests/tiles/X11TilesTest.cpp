#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "BundleReader.h"
#include "FakeSupportServer.h"
#include "TestPki.h"
#include "TrustTestCa.h"
#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/x11/X11ScreenSource.h"
#include "tiles/OvTiles.h"

// The tile streamer on a private Xvfb with the real X11 capture, posting to
// the fake support server: what a test client draws arrives as JPEG tiles.

namespace ov {
namespace {

using namespace std::chrono_literals;

const std::string kFramePath = "/ktrmm/ov/frame";

TEST(X11TilesTest, PostsWhatIsOnTheScreenAndThenWhatChanged) {
    test::XvfbServer xvfb("1280x800x24");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    test::XPainter desktop(xvfb.display());
    ASSERT_TRUE(desktop.connected());
    const std::uint32_t red = 0xd02020, green = 0x20b040, blue = 0x2040d0;
    desktop.window(0, 0, 1280, 800, blue);
    const std::uint32_t shown = desktop.window(256, 128, 256, 256, red);
    const std::uint32_t own = desktop.window(768, 384, 256, 256, green);

    test::TestPki pki({"localhost"});
    test::FakeSupportServer server(pki);
    test::trustTestCa(pki);
    server.reply(kFramePath, test::ScriptedReply::json({{"ok", true}}));
    OvTiles::Environment environment;
    environment.screen = makeX11ScreenSource(xvfb.display());
    ASSERT_TRUE(environment.screen);
    OvTiles tiles(
        Api(server.baseUrl()), "sec-1", "live-9", OwnWindows{{own}}, [] { return true; },
        [](const std::vector<JsonObject>&) {}, environment);
    tiles.start();

    ASSERT_TRUE(server.waitForRequests(kFramePath, 1));
    auto first = test::parseBundle(server.requestsTo(kFramePath)[0].body);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header["w"], 1280);
    EXPECT_EQ(first->header["h"], 800);
    EXPECT_EQ(first->header["whole"], true);
    const auto screen = test::decodeJpeg(first->images.at(0).jpeg);
    ASSERT_TRUE(screen);
    EXPECT_TRUE(test::nearColour(screen->rgb(384, 256), red)) << std::hex << screen->rgb(384, 256);
    EXPECT_TRUE(test::nearColour(screen->rgb(100, 700), blue)) << std::hex << screen->rgb(100, 700);
    // The agent's own window is kept out of the picture.
    EXPECT_FALSE(test::nearColour(screen->rgb(896, 512), green, 60))
        << std::hex << screen->rgb(896, 512);

    // The red window turns green: only its four tiles (columns 2-3, rows 1-2) travel.
    desktop.fill(shown, green);
    std::optional<test::ParsedBundle> change;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (std::size_t count = 2; !change && std::chrono::steady_clock::now() < until; ++count) {
        ASSERT_TRUE(server.waitForRequests(kFramePath, count));
        auto bundle = test::parseBundle(server.requestsTo(kFramePath)[count - 1].body);
        ASSERT_TRUE(bundle);
        // A pointer drawn into the frame may show up first; wait for the window's tiles.
        for (const auto& image : bundle->images)
            if (image.index == 12) change = bundle;
    }
    ASSERT_TRUE(change);
    EXPECT_EQ(change->header["whole"], false);
    for (const auto& image : change->images) {
        if (image.index != 12 && image.index != 13 && image.index != 22 && image.index != 23)
            continue;
        const auto tile = test::decodeJpeg(image.jpeg);
        ASSERT_TRUE(tile);
        EXPECT_TRUE(test::nearColour(tile->rgb(64, 64), green)) << "tile " << image.index;
    }
    tiles.stop();
}

}  // namespace
}  // namespace ov
