// Injected input as an X client receives it, on a private Xvfb: pointer
// placement on the main monitor, buttons, wheel, keys with modifiers, text
// outside the keymap, another layout, and a lost display connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "X11TestWindow.h"
#include "XvfbServer.h"
#include "input/OvInput.h"
#include "input/x11/X11InputSink.h"

#include <X11/keysym.h>

namespace ov::test {
namespace {

using namespace std::chrono_literals;
using Type = X11TestWindow::Type;
using Events = X11TestWindow::Events;
using Lines = std::vector<std::string>;

JsonObject at(const char* kKind, double x, double y) {
    return {{"kind", kKind}, {"x", x}, {"y", y}};
}

// Button events as "press B X Y" / "release B X Y".
Lines buttons(const Events& events) {
    Lines lines;
    for (const auto& e : events) {
        if (e.type == Type::ButtonPress || e.type == Type::ButtonRelease) {
            lines.push_back((e.type == Type::ButtonPress ? "press " : "release ") +
                            std::to_string(e.detail) + " " + std::to_string(e.x) + " " +
                            std::to_string(e.y));
        }
    }
    return lines;
}

// Key events as "down SYM" / "up SYM" with the keysym in hex.
Lines keys(const Events& events) {
    Lines lines;
    for (const auto& e : events) {
        if (e.type != Type::KeyPress && e.type != Type::KeyRelease) continue;
        char sym[16];
        std::snprintf(sym, sizeof sym, "%x", e.keysym);
        lines.push_back((e.type == Type::KeyPress ? "down " : "up ") + std::string(sym));
    }
    return lines;
}

std::string down(std::uint32_t keysym) {
    return "down " + (std::ostringstream() << std::hex << keysym).str();
}
std::string up(std::uint32_t keysym) {
    return "up " + (std::ostringstream() << std::hex << keysym).str();
}

class X11InputTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(window.ok()) << "test window not focused";
    }

    // Applies the batch and waits until the window has `count` events of the kinds `keep` counts.
    Events applyAndWait(const std::vector<JsonObject>& batch, std::size_t count,
                        bool (*keep)(const X11TestWindow::Event&)) {
        window.clear();
        input.apply(decodeInputEvents(batch));
        auto counted = [&](const Events& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), keep));
        };
        window.waitFor([&](const Events& events) { return counted(events) >= count; });
        // Anything beyond the expected events would show up in this short extra wait.
        window.waitFor([&](const Events& events) { return counted(events) > count; }, 50ms);
        Events kept;
        for (const auto& e : window.events()) {
            if (keep(e)) kept.push_back(e);
        }
        return kept;
    }
    Events keysOf(const std::vector<JsonObject>& batch, std::size_t count) {
        return applyAndWait(batch, count, [](const X11TestWindow::Event& e) {
            return e.type == Type::KeyPress || e.type == Type::KeyRelease;
        });
    }

    // The pointer's position once the window has seen it move there.
    bool pointerArrives(const JsonObject& move, int x, int y) {
        window.clear();
        input.apply(decodeInputEvents({move}));
        return window.waitFor([&](const Events& events) {
            return !events.empty() && events.back().type == Type::Motion && events.back().x == x &&
                   events.back().y == y;
        });
    }

    xcb_atom_t atom(const char* name) {
        xcb_connection_t* c = window.connection();
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    void deleteMonitor(const char* name) {
        xcb_connection_t* c = window.connection();
        std::free(
            xcb_request_check(c, xcb_randr_delete_monitor_checked(c, window.root(), atom(name))));
    }
    // Adds a virtual monitor the full height of the screen.
    void setMonitor(const char* name, int x, int width, bool primary) {
        xcb_connection_t* c = window.connection();
        // The request is put together here: libxcb-randr 1.15 miscounts its length.
        struct {
            xcb_randr_set_monitor_request_t header;
            xcb_randr_monitor_info_t info;
        } request{};
        request.header.window = window.root();
        request.info.name = atom(name);
        request.info.primary = primary;
        request.info.x = static_cast<std::int16_t>(x);
        request.info.width = static_cast<std::uint16_t>(width);
        request.info.height = 800;
        static const xcb_protocol_request_t kKind{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        iovec parts[4] = {
            {}, {}, {&request.header, sizeof request.header}, {&request.info, sizeof request.info}};
        const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kKind)};
        std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
            xcb_request_check(c, cookie), &std::free);
        ASSERT_FALSE(error) << "RandR SetMonitor failed: error " << int(error->error_code)
                            << " minor " << error->minor_code;
        ASSERT_EQ(xcb_connection_has_error(c), 0);
    }

    XvfbServer xvfb{"1280x800x24"};
    X11TestWindow window{xvfb.display()};
    OvInput input{makeX11InputSink(xvfb.display())};
};

TEST_F(X11InputTest, PointerLandsOnTheMainMonitorWithinItsLastPixel) {
    // Two monitors side by side; the right one is the main one.
    setMonitor("ORVELA-LEFT", 0, 640, false);
    setMonitor("ORVELA-RIGHT", 640, 640, true);
    EXPECT_TRUE(pointerArrives(at("move", 0, 0), 640, 0));
    EXPECT_TRUE(pointerArrives(at("move", 1, 1), 1279, 799));
    EXPECT_TRUE(pointerArrives(at("move", 0.5, 0.5), 960, 400));
    EXPECT_TRUE(pointerArrives(at("move", 1.5, -0.2), 1279, 0));
    EXPECT_TRUE(pointerArrives({{"kind", "move"}, {"x", "0.25"}, {"y", " 1"}}, 800, 0));

    // The main monitor is read anew for every event: now the left one, whose
    // right edge must not spill onto the right monitor.
    deleteMonitor("ORVELA-LEFT");
    deleteMonitor("ORVELA-RIGHT");
    setMonitor("ORVELA-LEFT", 0, 640, true);
    setMonitor("ORVELA-RIGHT", 640, 640, false);
    EXPECT_TRUE(pointerArrives(at("move", 1, 0.5), 639, 400));
}

TEST_F(X11InputTest, PressDragReleaseAndWheel) {
    const auto buttonEvent = [](const X11TestWindow::Event& e) {
        return e.type == Type::ButtonPress || e.type == Type::ButtonRelease;
    };
    window.clear();
    input.apply(
        decodeInputEvents({at("down", 0.1, 0.1), at("move", 0.2, 0.2), at("up", 0.3, 0.3)}));
    ASSERT_TRUE(window.waitFor([](const Events& events) {
        return !events.empty() && events.back().type == Type::ButtonRelease;
    }));
    const Events events = window.events();
    EXPECT_EQ(buttons(events), (Lines{"press 1 128 80", "release 1 384 240"}));
    // Motion while the button is held is the drag.
    const bool dragged = std::any_of(events.begin(), events.end(), [](const auto& e) {
        return e.type == Type::Motion && e.x == 256 && e.y == 160 && (e.state & XCB_BUTTON_MASK_1);
    });
    EXPECT_TRUE(dragged);

    EXPECT_EQ(buttons(applyAndWait({{{"kind", "down"}, {"button", "right"}},
                                    {{"kind", "up"}, {"button", "right"}},
                                    {{"kind", "down"}, {"button", "middle"}},
                                    {{"kind", "up"}, {"button", "middle"}}},
                                   4, buttonEvent)),
              (Lines{"press 3 0 0", "release 3 0 0", "press 2 0 0", "release 2 0 0"}));

    const Lines wheelUp = {"press 4 0 0",   "release 4 0 0", "press 4 0 0",
                           "release 4 0 0", "press 4 0 0",   "release 4 0 0"};
    const Lines wheelDown = {"press 5 0 0",   "release 5 0 0", "press 5 0 0",
                             "release 5 0 0", "press 5 0 0",   "release 5 0 0"};
    EXPECT_EQ(buttons(applyAndWait({{{"kind", "wheel"}, {"code", 120}}}, 6, buttonEvent)), wheelUp);
    EXPECT_EQ(buttons(applyAndWait({{{"kind", "wheel"}, {"code", 0}}}, 6, buttonEvent)), wheelDown);

    // releaseAll lets go where the pointer is now.
    EXPECT_EQ(buttons(applyAndWait(
                  {at("down", 0.5, 0.5), {{"kind", "down"}, {"button", "right"}, {"x", 0.75}}}, 2,
                  buttonEvent)),
              (Lines{"press 1 640 400", "press 3 960 0"}));
    window.clear();
    input.releaseAll();
    ASSERT_TRUE(window.waitFor([](const Events& e) { return e.size() >= 2; }));
    Lines released = buttons(window.events());
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (Lines{"release 1 960 0", "release 3 960 0"}));
}

TEST_F(X11InputTest, KeysArriveWithTheirModifiersAndNoneStaysDown) {
    // The window translates keycodes with its own mapping: with Shift down it
    // reads the shifted level, as a client does.
    EXPECT_EQ(keys(keysOf({{{"kind", "key"}, {"code", 65}, {"mods", {"ctrl", "shift"}}}}, 6)),
              (Lines{down(XK_Control_L), down(XK_Shift_L), down(XK_A), up(XK_A), up(XK_Shift_L),
                     up(XK_Control_L)}));
    const Events events = window.events();
    const auto letter =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.keysym == XK_A; });
    ASSERT_NE(letter, events.end());
    EXPECT_EQ(letter->state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT),
              XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT);

    EXPECT_EQ(keys(keysOf({{{"kind", "key"}, {"code", 13}}, {{"kind", "key"}, {"code", 49}}}, 4)),
              (Lines{down(XK_Return), up(XK_Return), down(XK_1), up(XK_1)}));
    // Shifted characters get Shift around them.
    EXPECT_EQ(keys(keysOf({{{"kind", "text"}, {"text", "H!"}}}, 8)),
              (Lines{down(XK_Shift_L), down(XK_H), up(XK_H), up(XK_Shift_L), down(XK_Shift_L),
                     down(XK_exclam), up(XK_exclam), up(XK_Shift_L)}));
    EXPECT_FALSE(window.anyKeyDown());
}

TEST_F(X11InputTest, CharactersOutsideTheKeymapArriveAndTheKeymapIsRestored) {
    const std::vector<std::uint32_t> before = window.keyboardMapping();
    const Events events = keysOf({{{"kind", "text"}, {"text", "€ß日本😀a"}}}, 12);
    // The mapping ends with its keysyms per keycode.
    const int perKeycode = static_cast<int>(before.back());
    const int minKeycode = xcb_get_setup(window.connection())->min_keycode;
    std::u32string typed;
    int onSpareKeys = 0;
    for (const auto& e : events) {
        if (e.type != Type::KeyPress) continue;
        typed += static_cast<char32_t>(xkb_keysym_to_utf32(e.keysym));
        const auto first = before.begin() + (e.detail - minKeycode) * perKeycode;
        onSpareKeys += std::all_of(first, first + perKeycode, [](auto k) { return k == 0; });
    }
    EXPECT_EQ(typed, U"€ß日本😀a");
    EXPECT_EQ(onSpareKeys, 5) << "all but the a came on keys that had no keysym";
    EXPECT_EQ(window.keyboardMapping(), before) << "a spare keycode is still bound";
    EXPECT_FALSE(window.anyKeyDown());
}

TEST_F(X11InputTest, LetterKeysFollowTheLayout) {
    const Events qwerty =
        keysOf({{{"kind", "key"}, {"code", 'A'}}, {{"kind", "key"}, {"code", 'Q'}}}, 4);
    ASSERT_EQ(keys(qwerty), (Lines{down(XK_a), up(XK_a), down(XK_q), up(XK_q)}));

    ChildProcess setxkbmap({"/usr/bin/setxkbmap", "-display", xvfb.display(), "fr"}, {},
                           "/dev/null");
    const std::optional<int> status = setxkbmap.waitExit(15s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "setxkbmap fr failed";

    // On AZERTY the letters A and Q have traded places, and the digits sit on the shifted level.
    const Events azerty = keysOf({{{"kind", "key"}, {"code", 'A'}},
                                  {{"kind", "key"}, {"code", 'Q'}},
                                  {{"kind", "text"}, {"text", "1"}}},
                                 8);
    EXPECT_EQ(keys(azerty), (Lines{down(XK_a), up(XK_a), down(XK_q), up(XK_q), down(XK_Shift_L),
                                   down(XK_1), up(XK_1), up(XK_Shift_L)}));
    ASSERT_EQ(azerty.size(), 8u);
    EXPECT_EQ(azerty[0].detail, qwerty[2].detail) << "A is typed on the key that was Q";
    EXPECT_EQ(azerty[2].detail, qwerty[0].detail) << "Q is typed on the key that was A";
}

TEST(X11InputConnectionTest, ReopensTheDisplayAfterLosingIt) {
    auto first = std::make_unique<XvfbServer>();
    auto firstWindow = std::make_unique<X11TestWindow>(first->display());
    ASSERT_TRUE(firstWindow->ok());
    setenv("DISPLAY", first->display().c_str(), 1);
    OvInput input;  // the desktop's display, as the agent makes it
    input.apply(decodeInputEvents({at("move", 0.25, 0.25)}));
    EXPECT_TRUE(firstWindow->waitFor([](const Events& e) { return !e.empty(); }));
    firstWindow.reset();
    first.reset();

    XvfbServer second;
    X11TestWindow secondWindow(second.display());
    ASSERT_TRUE(secondWindow.ok());
    setenv("DISPLAY", second.display().c_str(), 1);
    // The next batch finds the connection gone and opens a new one.
    input.apply(decodeInputEvents({at("move", 0.75, 0.75)}));
    const bool arrived = secondWindow.waitFor(
        [](const Events& e) { return !e.empty() && e.back().x == 960 && e.back().y == 600; });
    EXPECT_TRUE(arrived);
}

TEST(X11InputConnectionTest, WithoutXTestBatchesAreDroppedAndThatIsSaidOnce) {
    // Xvfb without XTEST, telling its display number through a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-extension", "XTEST",
                       "-nolisten", "tcp"},
                      {}, "/dev/null");
    close(fds[1]);
    std::string display = ":";
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 15000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(fds[0]);
    ASSERT_GT(display.size(), 1u) << "Xvfb did not start";
    X11TestWindow window(display);
    ASSERT_TRUE(window.ok());

    OvInput input(makeX11InputSink(display));
    testing::internal::CaptureStderr();
    input.apply(decodeInputEvents({at("move", 0.1, 0.1)}));
    input.apply(decodeInputEvents({at("down", 0.2, 0.2), {{"kind", "text"}, {"text", "x"}}}));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("XTEST"), std::string::npos) << said;
    EXPECT_FALSE(window.waitFor([](const Events& e) { return !e.empty(); }, 100ms));
}

}  // namespace
}  // namespace ov::test
