#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "FrameLog.h"
#include "WaylandFixture.h"
#include "capture/ScreenSource.h"

// The real program on the headless sway: its window opens through Qt's
// wayland platform, and the screen capture shows it (on Wayland the agent
// cannot leave its own window out of the picture).

namespace ov {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// sway's tree of windows, or null when swaymsg could not ask.
json swayTree() {
    FILE* pipe = popen("swaymsg -t get_tree -r", "r");
    if (pipe == nullptr) return nullptr;
    std::string text;
    char buffer[4096];
    while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, read);
    pclose(pipe);
    return json::parse(text, nullptr, false);
}

// The window titled `name` anywhere in the tree.
std::optional<json> findView(const json& node, const std::string& name) {
    if (!node.is_object()) return std::nullopt;
    if (node.value("name", json()).is_string() && node["name"] == name && node.contains("shell"))
        return node;
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (!node.contains(children)) continue;
        for (const json& child : node[children])
            if (auto found = findView(child, name)) return found;
    }
    return std::nullopt;
}

class WaylandAppTest : public test::WaylandFixture {};

TEST_F(WaylandAppTest, TheWindowOpensThroughQtsWaylandPlatformAndShowsInTheCapture) {
    auto orvela = session_->startClient({ORVELA_BINARY, "--ui-test"}, "orvela");
    std::optional<json> view;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!view && std::chrono::steady_clock::now() < until) {
        view = findView(swayTree(), "Fernwick IT Orvela");
        if (!view) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(view) << test::readFileText(session_->logPath("orvela"));
    EXPECT_EQ((*view)["shell"], "xdg_shell") << "a Wayland client, not an X11 one";
    const json& rect = (*view)["rect"];
    EXPECT_EQ(rect["width"], 460);
    EXPECT_EQ(rect["height"], 360);

    std::shared_ptr<ScreenSource> source = ScreenSource::shared();
    ASSERT_NE(source, nullptr);
    FrameLog log;
    auto subscription = source->subscribe(log.callback(), {});
    const int left = rect["x"];
    const int top = rect["y"];
    // The navy header with the indigo strip under it, where sway put the window.
    FramePtr shown = log.waitFor([&](const Frame& f) {
        return rgbAt(f, left + 5, top + 5) == 0x1b2740 && rgbAt(f, left + 5, top + 74) == 0x5856d6;
    });
    EXPECT_NE(shown, nullptr) << test::readFileText(session_->logPath("orvela"));
}

}  // namespace
}  // namespace ov
