// The rules of the "input" and "files" channels, with a fake clipboard.
#include <gtest/gtest.h>

#include "webrtc/ChannelMessages.h"

namespace ov {
namespace {

// A clipboard in memory; `reachable` false plays a stuck main thread.
class FakeClipboard : public Clipboard {
  public:
    std::optional<std::string> text() override {
        ++reads;
        if (!reachable) return std::nullopt;
        return content;
    }
    bool setText(const std::string& text) override {
        ++writes;
        if (!reachable) return false;
        content = text;
        return true;
    }
    std::string content;
    bool reachable = true;
    int reads = 0;
    int writes = 0;
};

TEST(InputMessage, ListsAndSingleEvents) {
    struct Case {
        const char* message;
        std::optional<std::vector<JsonObject>> expected;
    };
    const JsonObject move = {{"kind", "move"}, {"x", 0.5}, {"y", 0.25}};
    const Case cases[] = {
        {R"([{"kind":"move","x":0.5,"y":0.25},{"kind":"down"}])",
         std::vector<JsonObject>{move, {{"kind", "down"}}}},
        {R"({"kind":"move","x":0.5,"y":0.25})", std::vector<JsonObject>{move}},
        {"[]", std::vector<JsonObject>{}},
        {R"([{"kind":"down"}, 3])", std::nullopt},
        {"42", std::nullopt},
        {R"("move")", std::nullopt},
        {"{not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChannelMessages::inputEvents(c.message), c.expected) << c.message;
}

TEST(InputMessage, DeepNestingIsRejectedWithoutHarm) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(ChannelMessages::inputEvents(deep), std::nullopt);
}

TEST(FilesRequest, RepliesByOperation) {
    struct Case {
        const char* request;
        std::optional<JsonObject> reply;
        std::string clipboardAfter;
    };
    const Case cases[] = {
        {R"({"op":"clip_get","id":7})",
         JsonObject{{"op", "clip_get"}, {"id", 7}, {"ok", true}, {"text", "før"}}, "før"},
        {R"({"op":"clip_set","id":"a","text":"new text"})",
         JsonObject{{"op", "clip_set"}, {"id", "a"}, {"ok", true}}, "new text"},
        {R"({"op":"clip_set"})", JsonObject{{"op", "clip_set"}, {"ok", true}}, ""},
        {R"({"op":"clip_set","text":12})", JsonObject{{"op", "clip_set"}, {"ok", true}}, ""},
        {R"({"op":"put_file","id":null})",
         JsonObject{{"op", "put_file"},
                    {"id", nullptr},
                    {"ok", false},
                    {"error", "Not available in Orvela yet."}},
         "før"},
        {R"({"id":{"n":1}})",
         JsonObject{{"op", ""},
                    {"id", {{"n", 1}}},
                    {"ok", false},
                    {"error", "Not available in Orvela yet."}},
         "før"},
        {R"({"op":5})",
         JsonObject{{"op", ""}, {"ok", false}, {"error", "Not available in Orvela yet."}}, "før"},
        {R"(["clip_get"])", std::nullopt, "før"},
        {"clip_get", std::nullopt, "før"},
    };
    for (const auto& c : cases) {
        FakeClipboard clipboard;
        clipboard.content = "før";
        EXPECT_EQ(ChannelMessages::filesReply(c.request, clipboard, true), c.reply) << c.request;
        EXPECT_EQ(clipboard.content, c.clipboardAfter) << c.request;
    }
}

TEST(FilesRequest, TheClipboardNeedsControl) {
    const JsonObject refused{{"ok", false},
                             {"error",
                              "The clipboard is shared only while you control this computer. "
                              "Switch control on first."}};
    FakeClipboard clipboard;
    clipboard.content = "hunter2";
    for (const char* op : {"clip_get", "clip_set"}) {
        JsonObject expected = refused;
        expected["op"] = op;
        expected["id"] = 3;
        const std::string request = JsonObject{{"op", op}, {"id", 3}, {"text", "replaced"}}.dump();
        EXPECT_EQ(ChannelMessages::filesReply(request, clipboard, false), expected) << op;
    }
    EXPECT_EQ(clipboard.content, "hunter2");
    EXPECT_EQ(clipboard.reads + clipboard.writes, 0) << "the clipboard was touched without control";
    // Other operations keep their own error.
    EXPECT_EQ(ChannelMessages::filesReply(R"({"op":"ls"})", clipboard, false).value()["error"],
              "Not available in Orvela yet.");
}

TEST(FilesRequest, UnreachableClipboardGivesNoReply) {
    FakeClipboard clipboard;
    clipboard.reachable = false;
    EXPECT_EQ(ChannelMessages::filesReply(R"({"op":"clip_get","id":1})", clipboard, true),
              std::nullopt);
    EXPECT_EQ(ChannelMessages::filesReply(R"({"op":"clip_set","text":"x"})", clipboard, true),
              std::nullopt);
    EXPECT_EQ(clipboard.reads, 1);
    EXPECT_EQ(clipboard.writes, 1);
    // Other operations need no clipboard and still get their error.
    EXPECT_TRUE(ChannelMessages::filesReply(R"({"op":"ls"})", clipboard, true).has_value());
}

TEST(FilesReply, SerialisedCompactOrDroppedWhenNotUtf8) {
    EXPECT_EQ(ChannelMessages::serialise({{"ok", true}, {"op", "clip_set"}}),
              R"({"ok":true,"op":"clip_set"})");
    EXPECT_EQ(ChannelMessages::serialise({{"text", std::string("\xff\xfe")}}), std::nullopt);
}

}  // namespace
}  // namespace ov
