// The viewer's data-channel messages: "input" events and "files" requests,
// answered from an in-memory clipboard.
#include <optional>

#include "FuzzSupport.h"
#include "webrtc/ChannelMessages.h"

namespace {

class MemoryClipboard final : public ov::Clipboard {
  public:
    std::optional<std::string> text() override { return held; }
    bool setText(const std::string& text) override {
        held = text;
        return true;
    }
    std::string held = "clipboard text";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ov;
    const std::string_view message = fuzz::text(data, size);

    if (const auto events = ChannelMessages::inputEvents(message))
        for (const JsonObject& event : *events)
            fuzz::require(event.is_object(), "an input event that is no object");

    MemoryClipboard clipboard;
    for (const bool control : {true, false}) {
        const std::optional<JsonObject> reply =
            ChannelMessages::filesReply(message, clipboard, control);
        if (!reply) continue;
        fuzz::require(reply->is_object() && reply->contains("op") && reply->contains("ok"),
                      "a files reply without op or ok");
        fuzz::require(control || !reply->contains("text"), "clipboard text without control");
        // Text that is not UTF-8 cannot be sent: serialise answers none, never throws.
        (void)ChannelMessages::serialise(*reply);
    }
    return 0;
}
