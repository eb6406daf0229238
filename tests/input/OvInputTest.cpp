// The injector's rules against a recording sink: positions, buttons, wheel,
// keys, text, dropped and malformed batches, and batches from several threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "RecordingInputSink.h"
#include "input/KeyTable.h"
#include "input/OvInput.h"

#include <X11/keysym.h>

namespace ov::test {
namespace {

using Entries = std::vector<std::string>;

class OvInputTest : public testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(recording.faults(), Entries{}); }

    // The entries of one batch, without the "ready" and "end" around them.
    Entries run(const std::vector<JsonObject>& batch) {
        recording.clear();
        input.apply(decodeInputEvents(batch));
        Entries entries = recording.entries();
        if (!entries.empty() && entries.front() == "ready") entries.erase(entries.begin());
        if (!entries.empty() && entries.back() == "end") entries.pop_back();
        return entries;
    }
    Entries release() {
        recording.clear();
        input.releaseAll();
        return recording.entries();
    }

    InputRecording recording;
    OvInput input{std::make_unique<RecordingInputSink>(recording)};
};

std::string key(std::uint32_t keysym, bool down) {
    return "key " + keysymText(keysym) + (down ? " down" : " up");
}
std::string type(std::uint32_t keysym) { return "type " + keysymText(keysym); }

TEST_F(OvInputTest, PositionsAreClampedToTheLastPixelOfTheMainDisplay) {
    recording.display = {100, 50, 800, 600};
    struct Case {
        JsonObject x, y;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {0, 0, "move 100 50"},
        {1, 1, "move 899 649"},  // the right edge is inside, not on a neighbour
        {1.5, -0.2, "move 899 50"},
        {0.5, 0.25, "move 500 200"},
        {"0.25", "1", "move 300 649"},
        {" 0.25", "0.5 ", "move 100 50"},  // blanks make the text no number
        {"abc", nullptr, "move 100 50"},
        {true, JsonObject::array({1}), "move 100 50"},
        {1e300, -1e300, "move 899 50"},
    };
    for (const Case& c : cases) {
        JsonObject event{{"kind", "move"}, {"x", c.x}};
        if (!c.y.is_null()) event["y"] = c.y;
        EXPECT_EQ(run({event}), Entries{c.expected}) << event.dump();
    }
}

TEST_F(OvInputTest, PressDragReleaseTracksHeldButtons) {
    EXPECT_EQ(
        run({{{"kind", "down"}, {"x", 0.1}, {"y", 0.1}},
             {{"kind", "move"}, {"x", 0.2}, {"y", 0.2}},
             {{"kind", "up"}, {"x", 0.3}, {"y", 0.3}}}),
        (Entries{"move 100 50", "button 1 down", "move 200 100", "move 300 150", "button 1 up"}));
    EXPECT_EQ(release(), Entries{}) << "nothing held after the up";

    EXPECT_EQ(run({{{"kind", "down"}, {"button", "right"}},
                   {{"kind", "down"}, {"button", "middle"}},
                   {{"kind", "down"}, {"button", "back"}},
                   {{"kind", "down"}, {"button", ""}}}),
              (Entries{"move 0 0", "button 3 down", "move 0 0", "button 2 down", "move 0 0",
                       "button 1 down", "move 0 0", "button 1 down"}));
    // Released where the pointer is (no move), each X button once, then forgotten.
    EXPECT_EQ(release(), (Entries{"ready", "button 1 up", "button 2 up", "button 3 up", "end"}));
    EXPECT_EQ(release(), Entries{});
}

TEST_F(OvInputTest, UpOfAButtonNotHeldIsPostedAndChangesNothing) {
    run({{{"kind", "down"}, {"button", "right"}}});
    EXPECT_EQ(run({{{"kind", "up"}, {"button", "middle"}, {"x", 1}}}),
              (Entries{"move 999 0", "button 2 up"}));
    EXPECT_EQ(release(), (Entries{"ready", "button 3 up", "end"}));
}

TEST_F(OvInputTest, WheelScrollsThreeClicksBySignOfCode) {
    const Entries up = {"button 4 down", "button 4 up",   "button 4 down",
                        "button 4 up",   "button 4 down", "button 4 up"};
    const Entries down = {"button 5 down", "button 5 up",   "button 5 down",
                          "button 5 up",   "button 5 down", "button 5 up"};
    EXPECT_EQ(run({{{"kind", "wheel"}, {"code", 120}}}), up);
    EXPECT_EQ(run({{{"kind", "wheel"}, {"code", "7"}}}), up);
    EXPECT_EQ(run({{{"kind", "wheel"}, {"code", 0}}}), down);
    EXPECT_EQ(run({{{"kind", "wheel"}}}), down);
    EXPECT_EQ(run({{{"kind", "wheel"}, {"code", -3}}}), down);
}

TEST_F(OvInputTest, KeysHaveTheirModifiersPressedAroundThemAndReleasedInReverse) {
    const Entries ctrlShiftA = {key(XK_Control_L, true), key(XK_Shift_L, true), type(XK_a),
                                key(XK_Shift_L, false), key(XK_Control_L, false)};
    EXPECT_EQ(run({{{"kind", "key"}, {"code", 65}, {"mods", {"ctrl", "shift"}}}}), ctrlShiftA);
    // A set of modifiers, as the viewer's flags are: order and repeats do not matter.
    EXPECT_EQ(run({{{"kind", "key"}, {"code", 65}, {"mods", {"shift", "ctrl", "shift", "hyper"}}}}),
              ctrlShiftA);
    EXPECT_EQ(run({{{"kind", "key"}, {"code", "40"}, {"mods", {"alt", "win"}}}}),
              (Entries{key(XK_Alt_L, true), key(XK_Super_L, true), type(XK_Down),
                       key(XK_Super_L, false), key(XK_Alt_L, false)}));
    // "mods" that is not a list of texts means no modifiers.
    EXPECT_EQ(run({{{"kind", "key"}, {"code", 90}, {"mods", {"ctrl", 1}}}}), Entries{type(XK_z)});
    EXPECT_EQ(run({{{"kind", "key"}, {"code", 90}, {"mods", "ctrl"}}}), Entries{type(XK_z)});
    // Modifier keys and codes outside the table are ignored.
    EXPECT_EQ(run({{{"kind", "key"}, {"code", 16}, {"mods", {"ctrl"}}}}), Entries{});
    EXPECT_EQ(run({{{"kind", "key"}, {"code", 112}}}), Entries{});
}

TEST_F(OvInputTest, TextTypesEachCodePointByKeysym) {
    EXPECT_EQ(run({{{"kind", "text"}, {"text", "Hé€\n\t"}}}),
              (Entries{type('H'), type(0xe9), type(0x10020ac), type(XK_Return), type(XK_Tab)}));
    EXPECT_EQ(run({{{"kind", "text"}, {"text", 42}}}), (Entries{type('4'), type('2')}));
}

TEST_F(OvInputTest, DroppedAndMalformedBatches) {
    input.apply({});
    EXPECT_EQ(recording.entries(), Entries{}) << "an empty batch asks nothing, not even readiness";

    recording.isReady = false;
    EXPECT_EQ(run({{{"kind", "down"}}, {{"kind", "text"}, {"text", "a"}}}), Entries{});
    EXPECT_EQ(release(), Entries{}) << "the dropped down held nothing";
    recording.isReady = true;

    EXPECT_EQ(run({JsonObject(3),
                   JsonObject::array({1}),
                   nullptr,
                   {{"kind", "click"}},
                   {{"kind", 5}},
                   {{"x", 1}},
                   {{"kind", "move"}, {"x", 1}}}),
              Entries{"move 999 0"});
}

TEST_F(OvInputTest, BatchesFromSeveralThreadsDoNotInterleave) {
    constexpr int kBatches = 200;
    auto sender = [this](double x) {
        const JsonObject move{{"kind", "move"}, {"x", x}};
        for (int i = 0; i < kBatches; ++i) {
            input.apply(
                decodeInputEvents({move, {{"kind", "down"}}, move, {{"kind", "up"}}, move}));
        }
    };
    std::jthread first(sender, 0.1);
    std::jthread second(sender, 0.2);
    std::jthread session([this] {
        for (int i = 0; i < kBatches; ++i) input.releaseAll();
    });
    first.join();
    second.join();
    session.join();

    // Every batch is whole: ready, its own five moves and two buttons, end.
    const Entries entries = recording.entries();
    int batches = 0;
    for (std::size_t i = 0; i < entries.size();) {
        ASSERT_EQ(entries[i], "ready") << i;
        if (entries[i + 1] == "button 1 up") {  // a release that caught a held left button
            ASSERT_EQ(entries[i + 2], "end");
            i += 3;
            continue;
        }
        const std::string move = entries[i + 1];
        ASSERT_TRUE(move == "move 100 0" || move == "move 200 0") << move;
        const Entries expected = {"ready",         move, "move 0 0",
                                  "button 1 down", move, "move 0 0",
                                  "button 1 up",   move, "end"};
        ASSERT_LE(i + expected.size(), entries.size());
        ASSERT_EQ(Entries(entries.begin() + i, entries.begin() + i + expected.size()), expected);
        i += expected.size();
        ++batches;
    }
    EXPECT_EQ(batches, 2 * kBatches);
}

TEST(KeyTableTest, ViewerCodesAndText) {
    EXPECT_EQ(KeyTable::keysymForViewerKey('A'), XK_a);
    EXPECT_EQ(KeyTable::keysymForViewerKey('Z'), XK_z);
    EXPECT_EQ(KeyTable::keysymForViewerKey('0'), XK_0);
    EXPECT_EQ(KeyTable::keysymForViewerKey('9'), XK_9);
    EXPECT_EQ(KeyTable::keysymForViewerKey(8), XK_BackSpace);
    EXPECT_EQ(KeyTable::keysymForViewerKey(46), XK_Delete);
    int known = 0;
    for (int code = -1; code < 300; ++code) known += KeyTable::keysymForViewerKey(code) ? 1 : 0;
    EXPECT_EQ(known, 50);

    using Keysyms = std::vector<std::uint32_t>;
    EXPECT_EQ(KeyTable::keysymsForText("a\r\nb\rc"),
              (Keysyms{'a', XK_Return, 'b', XK_Return, 'c'}));
    // ß is Latin-1; 日, 本 and the emoji (two UTF-16 units, one code point) are Unicode keysyms;
    // a flag is two code points typed in order.
    EXPECT_EQ(KeyTable::keysymsForText("ß日本😀🇫🇷"),
              (Keysyms{0xdf, 0x10065e5, 0x100672c, 0x101f600, 0x101f1eb, 0x101f1f7}));
    // Control characters, stray continuation bytes, overlong forms, surrogates and
    // cut sequences type nothing.
    EXPECT_EQ(KeyTable::keysymsForText(std::string("\x01x\x80y\xc0\xafz\xed\xa0\x80\xe2\x82", 12)),
              (Keysyms{'x', 'y', 'z'}));
}

}  // namespace
}  // namespace ov::test

namespace ov::test {
namespace {

TEST_F(OvInputTest, TextBeyondTheLimitOfABatchIsNotTyped) {
    const std::string many(OvInput::kLongestTypedText + 900, 'a');
    input.apply(decodeInputEvents({{{"kind", "text"}, {"text", many}},
                                   {{"kind", "text"}, {"text", "more"}},
                                   {{"kind", "move"}, {"x", 0}, {"y", 0}}}));
    EXPECT_EQ(recording.count("type "), OvInput::kLongestTypedText);
    EXPECT_EQ(recording.count("move "), 1u) << "events after the text still count";
    recording.clear();
    input.apply({TypedText{"next"}});
    EXPECT_EQ(recording.count("type "), 4u) << "the limit is per batch";
}

TEST_F(OvInputTest, ReleaseCutsABatchInProgressShort) {
    recording.typeCost = std::chrono::milliseconds(2);
    const std::string text(2000, 'a');  // four seconds of typing at that cost
    std::thread engineer([&] {
        input.apply({ButtonChange{{0.5, 0.5}, MouseButton::left, true}, TypedText{text}});
    });
    while (recording.count("type ") < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    input.releaseAll();
    engineer.join();
    const Entries entries = recording.entries();
    EXPECT_LT(recording.count("type "), 100u) << "the batch went on after the release";
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], "button 1 up") << "the held button is let go";
}

}  // namespace
}  // namespace ov::test
