#include "webrtc/ChannelMessages.h"

#include "webrtc/TextMember.h"

namespace ov::ChannelMessages {

namespace {

constexpr const char* kNotAvailable = "Not available in Orvela yet.";
constexpr const char* kControlNeeded =
    "The clipboard is shared only while you control this computer. Switch control on first.";

JsonObject parse(std::string_view message) { return Json::parse(message); }

}  // namespace

std::optional<std::vector<JsonObject>> inputEvents(std::string_view message) {
    JsonObject value = parse(message);
    if (value.is_object()) return std::vector<JsonObject>{std::move(value)};
    if (!value.is_array()) return std::nullopt;
    std::vector<JsonObject> events;
    events.reserve(value.size());
    for (auto& element : value) {
        if (!element.is_object()) return std::nullopt;
        events.push_back(std::move(element));
    }
    return events;
}

std::optional<JsonObject> filesReply(std::string_view message, Clipboard& clipboard, bool control) {
    const JsonObject request = parse(message);
    if (!request.is_object()) return std::nullopt;
    const std::string op = textMember(request, "op").value_or("");
    JsonObject reply = {{"op", op}};
    if (auto id = request.find("id"); id != request.end()) reply["id"] = *id;
    const bool clipboardOp = op == "clip_get" || op == "clip_set";
    if (clipboardOp && !control) {
        reply["ok"] = false;
        reply["error"] = kControlNeeded;
    } else if (op == "clip_get") {
        std::optional<std::string> text = clipboard.text();
        if (!text) return std::nullopt;
        reply["ok"] = true;
        reply["text"] = std::move(*text);
    } else if (op == "clip_set") {
        if (!clipboard.setText(textMember(request, "text").value_or(""))) return std::nullopt;
        reply["ok"] = true;
    } else {
        reply["ok"] = false;
        reply["error"] = kNotAvailable;
    }
    return reply;
}

std::optional<std::string> serialise(const JsonObject& reply) {
    try {
        return reply.dump();
    } catch (const JsonObject::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

}  // namespace ov::ChannelMessages
