/*
 * Tests the JSON reader and writer. parse must accept exactly one value with only JSON white space
 * around it, and must keep members in document order with duplicates and original number text. It
 * must also stop at 64 levels of nesting. parse_i64 reads integer text into 64 bits, and write and
 * Writer produce compact text.
 */
#include "util/json.h"

#include <gtest/gtest.h>

using namespace tolvaren::util::json;

TEST(JsonParse, RefusesWhatIsNotExactlyOneValue)
{
    struct Row {
        std::string_view text;
        bool parses;
    };
    Row const rows[] = {
        { "", false },
        { "  ", false },
        { "{}", true },
        { " \t\r\n{} \n", true },
        { "{} {}", false },     // a second value
        { "{}x", false },       // trailing text
        { "[1,]", false },      // no trailing commas
        { "{\"a\":1,}", false },
        { "\"\xff\"", false },  // invalid UTF-8
        { "nul", false },
        { "// c\n{}", false },  // no comments
        { "\xC2\xA0{}", false }, // only the four JSON spaces may surround the value
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << "text=\"" << row.text << '"');
        EXPECT_EQ(parse(row.text).has_value(), row.parses);
    }
}

TEST(JsonParse, KeepsMemberOrderDuplicatesAndNumberText)
{
    auto value = parse(R"({"b":1,"a":-0,"b":3.0e0,"c":18446744073709551616,"s":"x\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->members.size(), 5u);
    EXPECT_EQ(value->members[0].key, "b");
    // count sees both "b" members, and members[2] is the second "b", whose number text stays
    // "3.0e0" instead of being normalised.
    EXPECT_EQ(value->count("b"), 2u);
    EXPECT_EQ(value->find("a")->text, "-0");
    EXPECT_EQ(value->members[2].value.text, "3.0e0");
    EXPECT_EQ(value->find("c")->text, "18446744073709551616");
    EXPECT_EQ(value->find("s")->text, "x\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, RefusesNestingDeeperThan64)
{
    // 64 opening brackets parse and 65 do not, so each array level counts towards the limit of 64.
    EXPECT_TRUE(parse(std::string(64, '[') + std::string(64, ']')));
    EXPECT_FALSE(parse(std::string(65, '[') + std::string(65, ']')));
}

TEST(JsonNumbers, IntegerTextRules)
{
    struct Row {
        std::string_view text;
        std::optional<std::int64_t> expected;
    };
    // "-0" reads as 0, and "9223372036854775808" is one above INT64_MAX and refused, while its
    // negative is exactly INT64_MIN.
    Row const rows[] = {
        { "0", 0 },
        { "-0", 0 },
        { "9223372036854775807", INT64_MAX },
        { "-9223372036854775808", INT64_MIN },
        { "9223372036854775808", std::nullopt },
        { "3.0", std::nullopt },
        { "1e3", std::nullopt },
        { "", std::nullopt },
        { "-", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << "text=" << row.text);
        EXPECT_EQ(parse_i64(row.text), row.expected);
    }
}

TEST(JsonWrite, CompactEscapedAndOptionallySorted)
{
    auto value = parse(R"({ "z": [true, null, -12], "a": "q\"\\\n\u0001é" })");
    ASSERT_TRUE(value);
    // The control character U+0001 stays escaped while é is written as raw UTF-8, and all white
    // space between tokens is dropped.
    EXPECT_EQ(write(*value), R"({"z":[true,null,-12],"a":"q\"\\\n\u0001é"})");
    EXPECT_EQ(write(*value, KeyOrder::Ascending), R"({"a":"q\"\\\n\u0001é","z":[true,null,-12]})");
}

TEST(JsonWriter, PlacesCommasAndLeavesOutAbsentMembers)
{
    Writer writer;
    // optional_string with nullopt writes neither key nor value, while optional_boolean with false
    // still writes its member.
    writer.begin_object()
        .key("a")
        .integer(-1)
        .optional_string("gone", std::nullopt)
        .optional_boolean("flag", false)
        .key("list")
        .begin_array()
        .string("x")
        .null()
        .begin_object()
        .end_object()
        .end_array()
        .end_object();
    EXPECT_EQ(writer.text(), R"({"a":-1,"flag":false,"list":["x",null,{}]})");
}
