#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "WaylandFixture.h"
#include "webrtc/wayland/DataControlClipboard.h"

// The clipboard of a wlroots desktop through data-control, against another
// program that copies and pastes (wl-clipboard), with no window focused.

namespace ov {
namespace {

// True once `done` holds, within 5 s: a copy reaches the compositor a moment later.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class WaylandClipboardTest : public test::WaylandFixture {};

TEST_F(WaylandClipboardTest, SharesTextWithTheDesktopsOtherPrograms) {
    auto clipboard = DataControlClipboard::connect();
    ASSERT_NE(clipboard, nullptr) << session_->logs();
    EXPECT_EQ(clipboard->text(), "") << "nothing was copied yet";

    const std::string copied = "from another program: Grüße ✓";
    const auto copier = copyText(copied);
    EXPECT_TRUE(eventually([&] { return clipboard->text() == copied; }))
        << clipboard->text().value_or("(none)");

    ASSERT_TRUE(clipboard->setText("from the engineer: Ж €\nsecond line"));
    EXPECT_EQ(pasteText(), "from the engineer: Ж €\nsecond line");
    EXPECT_EQ(copier->waitExit(std::chrono::seconds(5)).has_value(), true)
        << "the other program still holds the clipboard";
    EXPECT_EQ(clipboard->text(), "from the engineer: Ж €\nsecond line");

    // A second client of ours reads it through the compositor, as any program would.
    auto other = DataControlClipboard::connect();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->text(), "from the engineer: Ж €\nsecond line");
    ASSERT_TRUE(clipboard->setText(""));
    EXPECT_TRUE(eventually([&] { return other->text() == ""; }))
        << other->text().value_or("(none)");
}

}  // namespace
}  // namespace ov
