#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "WaylandFixture.h"

// The console's tile view of the headless sway, end to end: the script
// (tests/e2e/console-wayland.js) runs inside this test's session, starts the
// server, the agent and the test client there, and drives the console in
// headless Chromium.

namespace ov {
namespace {

class WaylandConsoleTest : public test::WaylandFixture {};

TEST_F(WaylandConsoleTest, TheConsoleSeesAndControlsAWaylandClient) {
    const auto script =
        session_->startClient({ORVELA_NODE, ORVELA_CONSOLE_WAYLAND_SCRIPT, ORVELA_SERVER_BINARY,
                               ORVELA_BINARY, ORVELA_WAYLAND_TEST_CLIENT,
                               testing::TempDir() + "orvela-console-wayland", ORVELA_ORIGIN_HOST},
                              "console");
    const auto status = script->waitExit(std::chrono::seconds(150));
    ASSERT_TRUE(status) << "the script did not end\n" << session_->logs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << test::readFileText(session_->logPath("console")) << "\n"
        << session_->logs();
}

}  // namespace
}  // namespace ov
