#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "api/Json.h"
#include "webrtc/Clipboard.h"

namespace ov {

// The rules of the viewer's data channels, apart from the channels themselves.
// Thread: any; the clipboard is reached through its own bounded hop.
namespace ChannelMessages {

// The input events of an "input" message: the JSON text of a list of objects
// (taken whole) or of one object (a list of one). None for anything else.
std::optional<std::vector<JsonObject>> inputEvents(std::string_view message);

// The reply to a "files" request: "clip_get" and "clip_set" work on the
// clipboard while the engineer holds control (the clipboard may hold a
// password, so a view-only engineer neither reads nor replaces it; they get an
// error saying control is needed), every other "op" gets the fixed error. None
// when the message is not the JSON text of an object, or when the clipboard
// could not be reached in time (no reply is better than a wrong one).
std::optional<JsonObject> filesReply(std::string_view message, Clipboard& clipboard, bool control);

// The text message carrying `reply`, or none when it cannot be serialised.
std::optional<std::string> serialise(const JsonObject& reply);

}  // namespace ChannelMessages
}  // namespace ov
