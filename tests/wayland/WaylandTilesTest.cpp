#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "BundleReader.h"
#include "FakeSupportServer.h"
#include "TestPki.h"
#include "TrustTestCa.h"
#include "WaylandFixture.h"
#include "capture/ScreenSource.h"
#include "tiles/OvTiles.h"

// The tile streamer on the headless sway with the portal capture, posting to
// the fake support server: what a Wayland client paints arrives as JPEG tiles,
// and so does its change.

namespace ov {
namespace {

using namespace std::chrono_literals;

const std::string kFramePath = "/ktrmm/ov/frame";

class WaylandTilesTest : public test::WaylandFixture {};

TEST_F(WaylandTilesTest, PostsWhatAClientPaintsAndThenItsChange) {
    ASSERT_NO_FATAL_FAILURE(startClient());
    test::TestPki pki({"localhost"});
    test::FakeSupportServer server(pki);
    test::trustTestCa(pki);
    server.reply(kFramePath, test::ScriptedReply::json({{"ok", true}}));
    OvTiles::Environment environment;
    environment.screen = ScreenSource::shared();
    ASSERT_TRUE(environment.screen) << session_->logs();
    OvTiles tiles(
        Api(server.baseUrl()), "sec-1", "live-9", {}, [] { return true; },
        [](const std::vector<JsonObject>&) {}, environment);
    tiles.start();

    ASSERT_TRUE(server.waitForRequests(kFramePath, 1)) << session_->logs();
    auto first = test::parseBundle(server.requestsTo(kFramePath)[0].body);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header["w"], test::WaylandSession::kWidth);
    EXPECT_EQ(first->header["h"], test::WaylandSession::kHeight);
    EXPECT_EQ(first->header["whole"], true);
    const auto screen = test::decodeJpeg(first->images.at(0).jpeg);
    ASSERT_TRUE(screen);
    // The client's four quadrants: red, green / blue, yellow.
    EXPECT_TRUE(test::nearColour(screen->rgb(200, 150), 0xd02020))
        << std::hex << screen->rgb(200, 150);
    EXPECT_TRUE(test::nearColour(screen->rgb(1100, 150), 0x20b040));
    EXPECT_TRUE(test::nearColour(screen->rgb(200, 650), 0x2040d0));
    EXPECT_TRUE(test::nearColour(screen->rgb(1100, 650), 0xe0c020));

    // The swapped colours arrive: the top-left tile turns green.
    swapClientColours();
    std::optional<test::DecodedImage> topLeft;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (std::size_t count = 2; !topLeft && std::chrono::steady_clock::now() < until; ++count) {
        ASSERT_TRUE(server.waitForRequests(kFramePath, count)) << clientOutput();
        auto bundle = test::parseBundle(server.requestsTo(kFramePath)[count - 1].body);
        ASSERT_TRUE(bundle);
        for (const auto& image : bundle->images) {
            if (image.index != 0) continue;
            auto decoded = test::decodeJpeg(image.jpeg);
            if (decoded && test::nearColour(decoded->rgb(64, 64), 0x20b040))
                topLeft = std::move(decoded);
        }
    }
    EXPECT_TRUE(topLeft) << "no tile showed the change";
    tiles.stop();
}

}  // namespace
}  // namespace ov
