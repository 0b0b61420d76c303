/*
 * Tests the JSON member readers of util/payload against objects parsed from literal text. Each
 * table row wraps a member value in a one-member object, then checks both the optional reader,
 * which gives nullopt when the member is missing or of the wrong kind, and its _or twin, which
 * gives the supplied fallback in exactly those cases. The other tests cover exact key matching, a
 * later duplicate key overriding an earlier one, values that are not objects, and the reader that
 * refuses empty strings.
 */
#include "util/payload.h"

#include <gtest/gtest.h>

namespace {

using namespace tolvaren::util;

// A parse failure is recorded as a test failure naming the text, and a default Value is returned
// so the rest of the table still runs.
json::Value parse(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(json::Value {});
}

// Only JSON integers from INT64_MIN to INT64_MAX are taken; fractions, exponents, out-of-range
// numbers and every non-number read as missing.
TEST(PayloadReader, IntegerMemberTakesOnlyWholeNumbersInTheSigned64BitRange)
{
    struct Row {
        char const* member; // the JSON text of the member "n"
        std::optional<std::int64_t> expected;
    };
    Row const rows[] = {
        { "3", 3 },
        { "-2", -2 },
        { "0", 0 },
        { "9223372036854775807", INT64_MAX },
        { "-9223372036854775808", INT64_MIN },
        { "-0", std::nullopt }, // counts as a floating number
        { "3.0", std::nullopt },
        { "1e3", std::nullopt },
        { "1E3", std::nullopt },
        { "9223372036854775808", std::nullopt }, // an integer, but above 2^63-1
        { "18446744073709551615", std::nullopt }, // 2^64-1
        { "-9223372036854775809", std::nullopt },
        { "\"3\"", std::nullopt },
        { "true", std::nullopt },
        { "null", std::nullopt },
        { "[3]", std::nullopt },
        { "{\"n\":3}", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.member);
        // For example the row "1e3" becomes {"n":1e3}.
        auto const object = parse(std::string("{\"n\":") + row.member + "}");
        EXPECT_EQ(payload::json_opt_int(object, "n"), row.expected);
        // The fallback 77 shows that each refused value reads the same as an absent member.
        EXPECT_EQ(payload::json_int_or(object, "n", 77), row.expected.value_or(77));
    }
}

TEST(PayloadReader, TextMemberTakesOnlyStrings)
{
    struct Row {
        char const* member;
        std::optional<std::string> expected;
    };
    Row const rows[] = {
        { "\"abc\"", "abc" },
        { "\"\"", "" }, // the empty string is a text
        { "\"\\u4efb\\u52a1\"", "任务" },
        { "3", std::nullopt },
        { "null", std::nullopt },
        { "false", std::nullopt },
        { "[\"a\"]", std::nullopt },
        { "{}", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.member);
        auto const object = parse(std::string("{\"s\":") + row.member + "}");
        EXPECT_EQ(payload::json_opt_str(object, "s"), row.expected);
        EXPECT_EQ(payload::json_str_or(object, "s", "fallback"), row.expected.value_or("fallback"));
    }
}

// Lookup compares keys byte for byte, so case and a trailing space matter, and of the two "jobId"
// members the later one wins.
TEST(PayloadReader, KeysAreExactAndTheLastDuplicateCounts)
{
    auto const object = parse(R"({"jobId":"first","JobId":"case","jobId":"last"})");
    EXPECT_EQ(payload::json_opt_str(object, "jobId"), "last");
    EXPECT_EQ(payload::json_opt_str(object, "jobid"), std::nullopt);
    EXPECT_EQ(payload::json_opt_str(object, "jobId "), std::nullopt);
}

TEST(PayloadReader, AValueThatIsNoObjectHasNoMembers)
{
    // Arrays, strings, numbers, null and booleans have no members, so every lookup gives null or
    // the fallback.
    for (auto const* text : { "[\"jobId\"]", "\"jobId\"", "3", "null", "true" }) {
        SCOPED_TRACE(text);
        auto const value = parse(text);
        EXPECT_EQ(payload::member(value, "jobId"), nullptr);
        EXPECT_EQ(payload::json_str_or(value, "jobId", "d"), "d");
        EXPECT_EQ(payload::json_int_or(value, "jobId", 5), 5);
    }
}

TEST(PayloadReader, NonEmptyTextRefusesTheEmptyString)
{
    // The empty string and a non-string both read as missing.
    EXPECT_EQ(payload::json_non_empty_str(parse(R"({"id":"x"})"), "id"), "x");
    EXPECT_EQ(payload::json_non_empty_str(parse(R"({"id":""})"), "id"), std::nullopt);
    EXPECT_EQ(payload::json_non_empty_str(parse(R"({"id":7})"), "id"), std::nullopt);
}

} // namespace
