#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/DesktopSession.h"

// Which desktop the agent serves, from the session's variables.

namespace ov {
namespace {

struct SessionCase {
    std::optional<std::string> waylandDisplay;
    std::optional<std::string> sessionType;
    std::optional<std::string> display;
    DesktopSession expected;
};

class DesktopSessionTest : public ::testing::TestWithParam<SessionCase> {
  protected:
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
};

TEST_P(DesktopSessionTest, PicksTheSessionsKind) {
    const SessionCase& c = GetParam();
    set("WAYLAND_DISPLAY", c.waylandDisplay);
    set("XDG_SESSION_TYPE", c.sessionType);
    set("DISPLAY", c.display);
    EXPECT_EQ(currentDesktopSession(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, DesktopSessionTest,
    ::testing::Values(
        // A Wayland session also runs XWayland: WAYLAND_DISPLAY wins over DISPLAY.
        SessionCase{"wayland-0", "wayland", ":0", DesktopSession::wayland},
        SessionCase{"wayland-1", std::nullopt, std::nullopt, DesktopSession::wayland},
        SessionCase{std::nullopt, "wayland", std::nullopt, DesktopSession::wayland},
        SessionCase{std::nullopt, "x11", ":0", DesktopSession::x11},
        // An empty WAYLAND_DISPLAY names no compositor.
        SessionCase{"", "x11", ":1", DesktopSession::x11},
        SessionCase{std::nullopt, "tty", std::nullopt, DesktopSession::x11},
        SessionCase{std::nullopt, std::nullopt, std::nullopt, DesktopSession::x11}));

}  // namespace
}  // namespace ov
