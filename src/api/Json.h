#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

using JsonObject = nlohmann::json;

// Lenient, typed reads of a JSON object received from a peer. A missing key, a
// null or a value of an unexpected type gives "", 0, false, none or an empty
// list; nothing here throws. Called from any thread.
namespace Json {

std::string str(const JsonObject& object, std::string_view key);
// A base-10 integer: from text of an optional sign and digits only, or a
// number's integer part (toward zero), or 1/0 for a boolean.
std::int64_t int_(const JsonObject& object, std::string_view key);
// Same rules as int_; used where the value is seconds since 1970.
std::int64_t long_(const JsonObject& object, std::string_view key);
bool bool_(const JsonObject& object, std::string_view key);
std::optional<JsonObject> obj(const JsonObject& object, std::string_view key);
// The same member as obj, without copying it: null when obj would give none.
// Valid as long as object is.
const JsonObject* objView(const JsonObject& object, std::string_view key);
// The list only when every element is an object.
std::vector<JsonObject> arr(const JsonObject& object, std::string_view key);

// Parses JSON from a peer; a discarded value when the text is not JSON or is
// nested deeper than kMaxJsonNesting (platform/JsonNesting.h).
JsonObject parse(std::string_view text);
// parse(), answered only when the top level is an object.
std::optional<JsonObject> parseObject(std::string_view text);

}  // namespace Json
}  // namespace ov
