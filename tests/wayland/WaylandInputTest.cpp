#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WaylandFixture.h"
#include "input/OvInput.h"

#include <X11/keysym.h>

// Remote input on a headless sway through the virtual pointer and keyboard,
// as a Wayland client receives it.

namespace ov {
namespace {

using Lines = std::vector<std::string>;

class WaylandInputTest : public test::WaylandFixture {
  protected:
    void SetUp() override {
        WaylandFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(startClient());
        // The first batch makes the virtual devices; the client then gets them.
        input_.apply({PointerMove{{0.5, 0.5}}});
        ASSERT_TRUE(waitForClientLine("seat pointer")) << clientOutput() << session_->logs();
        ASSERT_TRUE(waitForClientLine("seat keyboard")) << clientOutput() << session_->logs();
        ASSERT_TRUE(waitForClientLine("motion 640 400")) << clientOutput();
    }

    // The client's lines from `from` on that start with `kind`, without it.
    Lines linesOf(const std::string& kind, std::size_t from = 0) const {
        std::istringstream text(clientOutput());
        Lines lines;
        std::size_t index = 0;
        for (std::string line; std::getline(text, line); ++index) {
            if (index >= from && line.rfind(kind + " ", 0) == 0)
                lines.push_back(line.substr(kind.size() + 1));
        }
        return lines;
    }
    std::size_t lineCount() const {
        const std::string text = clientOutput();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // The text of every key press from `from` on.
    std::string typedText(std::size_t from) const {
        std::string typed;
        for (const std::string& key : linesOf("key", from)) {
            std::istringstream fields(key);
            std::string sym, state, text;
            fields >> sym >> state >> text;
            if (state == "1") typed += text;
        }
        return typed;
    }

    // True once `done` holds, within 10 s.
    static bool waitUntil(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    OvInput input_;  // the session's own sink: this is a Wayland session
};

TEST_F(WaylandInputTest, PointerPlacesButtonsAndTheWheelReachTheClient) {
    const std::size_t from = lineCount();
    input_.apply({PointerMove{{0.25, 0.75}}, ButtonChange{{1.0, 0.0}, MouseButton::left, true},
                  ButtonChange{{1.0, 0.0}, MouseButton::left, false},
                  ButtonChange{{0.5, 0.5}, MouseButton::right, true},
                  ButtonChange{{0.5, 0.5}, MouseButton::right, false}, WheelTurn{true}});
    ASSERT_TRUE(waitUntil([&] { return linesOf("axis", from).size() == 3; })) << clientOutput();
    // The far edge is the output's last pixel.
    EXPECT_EQ(linesOf("motion", from), (Lines{"320 600", "1279 0", "640 400"}));
    EXPECT_EQ(linesOf("button", from),
              (Lines{std::to_string(BTN_LEFT) + " 1", std::to_string(BTN_LEFT) + " 0",
                     std::to_string(BTN_RIGHT) + " 1", std::to_string(BTN_RIGHT) + " 0"}));
    EXPECT_EQ(linesOf("axis", from), (Lines{"-15", "-15", "-15"}));
    const std::size_t wheel = lineCount();
    input_.apply({WheelTurn{false}});
    ASSERT_TRUE(waitUntil([&] { return linesOf("axis", wheel).size() == 3; })) << clientOutput();
    EXPECT_EQ(linesOf("axis", wheel), (Lines{"15", "15", "15"}));
}

TEST_F(WaylandInputTest, TypesTextWithShiftedLevelsAndCharactersOutsideTheKeymap) {
    const std::size_t from = lineCount();
    // é and Ж are not in the default (us) layout, € not either.
    input_.apply({TypedText{"Hé€Ж!"}});
    input_.apply({TypedText{"ok"}});
    waitUntil([&] { return typedText(from) == "Hé€Ж!ok"; });
    EXPECT_EQ(typedText(from), "Hé€Ж!ok") << clientOutput();
    // Shift went down for H and !, and nothing is held after the batches.
    const Lines modifiers = linesOf("modifiers", from);
    EXPECT_NE(std::find(modifiers.begin(), modifiers.end(), "1"), modifiers.end());
    ASSERT_FALSE(modifiers.empty());
    EXPECT_EQ(modifiers.back(), "0");
}

TEST_F(WaylandInputTest, KeysCarryTheirModifiers) {
    const std::size_t from = lineCount();
    input_.apply({KeyPress{'T', {Modifier::ctrl, Modifier::alt}}});
    ASSERT_TRUE(waitUntil([&] {
        const Lines modifiers = linesOf("modifiers", from);
        return linesOf("key", from).size() >= 6 && !modifiers.empty() && modifiers.back() == "0";
    })) << clientOutput();
    std::ostringstream keys;
    for (const std::string& key : linesOf("key", from))
        keys << key.substr(0, key.find(' ', key.find(' ') + 1)) << ";";
    EXPECT_EQ(keys.str(), "ffe3 1;ffe9 1;74 1;74 0;ffe9 0;ffe3 0;");
    // Control (4) with Alt (8) held while T went down.
    const Lines modifiers = linesOf("modifiers", from);
    EXPECT_NE(std::find(modifiers.begin(), modifiers.end(), "12"), modifiers.end())
        << clientOutput();
}

}  // namespace
}  // namespace ov
