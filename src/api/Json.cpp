#include "api/Json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/JsonNesting.h"

namespace ov::Json {
namespace {

const JsonObject* find(const JsonObject& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::int64_t integerFromText(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    // Parse with the sign attached so that the most negative value still fits.
    std::string signedDigits;
    if (negative) signedDigits.push_back('-');
    signedDigits.append(digits);
    std::int64_t value = 0;
    auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return 0;
    return value;
}

std::int64_t integerFromFloat(double value) {
    if (!std::isfinite(value)) return 0;
    const double truncated = std::trunc(value);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(truncated);
}

}  // namespace

std::string str(const JsonObject& object, std::string_view key) {
    const JsonObject* value = find(object, key);
    if (!value) return "";
    if (value->is_string()) return value->get<std::string>();
    if (value->is_boolean()) return value->get<bool>() ? "1" : "0";
    if (value->is_number_integer()) return value->dump();
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e15)
            return std::to_string(static_cast<std::int64_t>(number));
        return value->dump();
    }
    return "";
}

std::int64_t int_(const JsonObject& object, std::string_view key) {
    const JsonObject* value = find(object, key);
    if (!value) return 0;
    if (value->is_string()) return integerFromText(value->get<std::string>());
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) return integerFromFloat(value->get<double>());
    return 0;
}

std::int64_t long_(const JsonObject& object, std::string_view key) { return int_(object, key); }

bool bool_(const JsonObject& object, std::string_view key) {
    const JsonObject* value = find(object, key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_float()) return value->get<double>() != 0.0;
    if (value->is_number()) return value->get<std::int64_t>() != 0;
    return false;
}

std::optional<JsonObject> obj(const JsonObject& object, std::string_view key) {
    const JsonObject* value = objView(object, key);
    if (!value) return std::nullopt;
    return *value;
}

const JsonObject* objView(const JsonObject& object, std::string_view key) {
    const JsonObject* value = find(object, key);
    return value && value->is_object() ? value : nullptr;
}

std::vector<JsonObject> arr(const JsonObject& object, std::string_view key) {
    const JsonObject* value = find(object, key);
    if (!value || !value->is_array()) return {};
    std::vector<JsonObject> objects;
    objects.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_object()) return {};
        objects.push_back(element);
    }
    return objects;
}

JsonObject parse(std::string_view text) {
    if (!jsonNestingWithin(text)) return JsonObject(JsonObject::value_t::discarded);
    return JsonObject::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::optional<JsonObject> parseObject(std::string_view text) {
    JsonObject parsed = parse(text);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace ov::Json
