#include <gtest/gtest.h>

#include "api/Json.h"
#include "platform/JsonNesting.h"

namespace ov {
namespace {

// Names each table row after the key it reads.
template <typename Case>
std::string keyName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.key;
}

const JsonObject kSample = JsonObject::parse(R"({
  "text": "hello", "int": 42, "neg": -7, "float": 3.9, "negfloat": -3.9, "whole": 2.0,
  "yes": true, "no": false, "null": null, "plus12": "+12", "spaced": " 12", "lettered": "12a",
  "minus": "-5", "empty": "", "sign": "+", "huge": "99999999999999999999", "two": 2, "zero": 0,
  "obj": {"a": 1}, "list": [{"a": 1}, {"b": 2}], "mixed": [{"a": 1}, 3], "nums": [1, 2],
  "big": 18446744073709551615, "nan_text": "true"
})");

struct StrCase {
    const char* key;
    const char* expected;
};
class StrTable : public ::testing::TestWithParam<StrCase> {};
TEST_P(StrTable, ReadsTextNumbersAndBooleans) {
    EXPECT_EQ(Json::str(kSample, GetParam().key), GetParam().expected) << GetParam().key;
}
INSTANTIATE_TEST_SUITE_P(Accessors, StrTable,
                         ::testing::Values(StrCase{"text", "hello"}, StrCase{"int", "42"},
                                           StrCase{"neg", "-7"}, StrCase{"float", "3.9"},
                                           StrCase{"whole", "2"}, StrCase{"yes", "1"},
                                           StrCase{"no", "0"}, StrCase{"null", ""},
                                           StrCase{"missing", ""}, StrCase{"obj", ""},
                                           StrCase{"list", ""}),
                         keyName<StrCase>);

struct IntCase {
    const char* key;
    std::int64_t expected;
};
class IntTable : public ::testing::TestWithParam<IntCase> {};
TEST_P(IntTable, ParsesStrictDecimalTextAndTruncatesNumbers) {
    EXPECT_EQ(Json::int_(kSample, GetParam().key), GetParam().expected) << GetParam().key;
    EXPECT_EQ(Json::long_(kSample, GetParam().key), GetParam().expected) << GetParam().key;
}
INSTANTIATE_TEST_SUITE_P(Accessors, IntTable,
                         ::testing::Values(IntCase{"int", 42}, IntCase{"neg", -7},
                                           IntCase{"float", 3}, IntCase{"negfloat", -3},
                                           IntCase{"plus12", 12}, IntCase{"spaced", 0},
                                           IntCase{"lettered", 0}, IntCase{"minus", -5},
                                           IntCase{"empty", 0}, IntCase{"sign", 0},
                                           IntCase{"huge", 0}, IntCase{"yes", 1}, IntCase{"no", 0},
                                           IntCase{"null", 0}, IntCase{"missing", 0},
                                           IntCase{"obj", 0}, IntCase{"big", 0}),
                         keyName<IntCase>);

struct BoolCase {
    const char* key;
    bool expected;
};
class BoolTable : public ::testing::TestWithParam<BoolCase> {};
TEST_P(BoolTable, OnlyBooleansAndNonZeroNumbersAreTrue) {
    EXPECT_EQ(Json::bool_(kSample, GetParam().key), GetParam().expected) << GetParam().key;
}
INSTANTIATE_TEST_SUITE_P(Accessors, BoolTable,
                         ::testing::Values(BoolCase{"yes", true}, BoolCase{"no", false},
                                           BoolCase{"two", true}, BoolCase{"zero", false},
                                           BoolCase{"float", true}, BoolCase{"nan_text", false},
                                           BoolCase{"text", false}, BoolCase{"null", false},
                                           BoolCase{"missing", false}, BoolCase{"obj", false}),
                         keyName<BoolCase>);

TEST(JsonAccessors, ObjAndArrAcceptOnlyTheirShapes) {
    ASSERT_TRUE(Json::obj(kSample, "obj").has_value());
    EXPECT_EQ(Json::int_(*Json::obj(kSample, "obj"), "a"), 1);
    EXPECT_FALSE(Json::obj(kSample, "list").has_value());
    EXPECT_FALSE(Json::obj(kSample, "text").has_value());
    EXPECT_FALSE(Json::obj(kSample, "missing").has_value());

    EXPECT_EQ(Json::arr(kSample, "list").size(), 2u);
    EXPECT_TRUE(Json::arr(kSample, "mixed").empty());
    EXPECT_TRUE(Json::arr(kSample, "nums").empty());
    EXPECT_TRUE(Json::arr(kSample, "obj").empty());
    EXPECT_TRUE(Json::arr(kSample, "text").empty());
}

TEST(JsonAccessors, NonObjectReceiverReadsAsMissing) {
    const JsonObject list = JsonObject::array({1, 2});
    EXPECT_EQ(Json::str(list, "a"), "");
    EXPECT_EQ(Json::int_(list, "a"), 0);
    EXPECT_FALSE(Json::bool_(list, "a"));
}

TEST(JsonAccessors, ParseObjectRefusesOtherTopLevels) {
    EXPECT_TRUE(Json::parseObject(R"({"ok":true})").has_value());
    EXPECT_FALSE(Json::parseObject("[1,2]").has_value());
    EXPECT_FALSE(Json::parseObject("").has_value());
    EXPECT_FALSE(Json::parseObject("{\"ok\":").has_value());
    EXPECT_FALSE(Json::parseObject("\"text\"").has_value());
}

// An object whose member "deep" holds `levels` nested lists (1 for the bare object).
std::string nested(std::size_t levels, const std::string& inner = "0") {
    return R"({"ok":true,"deep":)" + std::string(levels - 1, '[') + inner +
           std::string(levels - 1, ']') + "}";
}

TEST(JsonAccessors, DocumentsNestedPastTheBoundAreRefused) {
    EXPECT_TRUE(Json::parseObject(nested(kMaxJsonNesting)).has_value());
    EXPECT_FALSE(Json::parseObject(nested(kMaxJsonNesting + 1)).has_value());
    // Far past the bound, in a few dozen kilobytes: refused without touching the stack.
    EXPECT_FALSE(Json::parseObject(nested(20000)).has_value());
    EXPECT_TRUE(Json::parse(nested(20000)).is_discarded());
    // Brackets inside strings, escaped quotes included, are text and do not nest.
    const std::string inString = "\"\\\"" + std::string(600, '[') + "\"";
    ASSERT_EQ(inString.substr(0, 4), "\"\\\"[");
    EXPECT_TRUE(jsonNestingWithin(nested(2, inString)));
    EXPECT_TRUE(Json::parseObject(nested(2, inString)).has_value());
}

TEST(JsonAccessors, ObjViewReadsTheMemberInPlace) {
    const JsonObject* view = Json::objView(kSample, "obj");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view, &kSample.at("obj"));
    EXPECT_EQ(Json::objView(kSample, "list"), nullptr);
    EXPECT_EQ(Json::objView(kSample, "missing"), nullptr);
    EXPECT_EQ(Json::objView(JsonObject::array({1}), "obj"), nullptr);
}

}  // namespace
}  // namespace ov
