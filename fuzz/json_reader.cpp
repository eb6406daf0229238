// Every server reply the agent reads goes through Json::parseObject and the
// lenient typed readers: any bytes must give a value or a fallback, never a
// throw or a crash.
#include "FuzzSupport.h"
#include "api/Api.h"
#include "api/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ov;
    const std::string_view input = fuzz::text(data, size);
    const JsonObject any = Json::parse(input);
    const std::optional<JsonObject> object = Json::parseObject(input);
    fuzz::require(object.has_value() == any.is_object(), "parseObject disagrees with parse");
    if (!object) return 0;

    Api::Result result{200, object, HttpFailure::none};
    const auto okMember = object->find("ok");
    fuzz::require(result.ok() == (okMember != object->end() && *okMember == true),
                  "ok() is not \"ok\": true");

    for (const auto& [key, value] : object->items()) {
        (void)Json::str(*object, key);
        const std::int64_t number = Json::int_(*object, key);
        fuzz::require(number == Json::long_(*object, key), "int_ and long_ differ");
        if (value.is_boolean())
            fuzz::require(number == (value.get<bool>() ? 1 : 0), "a boolean is not 1 or 0");
        (void)Json::bool_(*object, key);
        const JsonObject* view = Json::objView(*object, key);
        const std::optional<JsonObject> copy = Json::obj(*object, key);
        fuzz::require((view != nullptr) == copy.has_value(), "obj and objView differ");
        for (const JsonObject& element : Json::arr(*object, key))
            fuzz::require(element.is_object(), "arr answered a non-object");
        // The nested objects a reply carries ("live", "consent", "brand") are read the same way.
        if (view) {
            for (const auto& [inner, unused] : view->items()) {
                (void)Json::str(*view, inner);
                (void)Json::int_(*view, inner);
                (void)Json::bool_(*view, inner);
                (void)Json::arr(*view, inner);
            }
        }
    }
    return 0;
}
