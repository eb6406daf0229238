#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/Json.h"

namespace ov {

// A member that must be JSON text: the WebRTC wire keys take text only, where
// the lenient `Json::str` would also turn numbers into text.
inline std::optional<std::string> textMember(const JsonObject& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace ov
