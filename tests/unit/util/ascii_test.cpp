#include "util/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

using namespace tolvaren::util;

// Each row is one promise of the one decimal reader that the release identity, the version numbers,
// the service status and the JSON reader share.
TEST(ParseDecimal, AcceptsDigitsOnlyWithinSixtyFourBits)
{
    struct Row {
        std::string_view text;
        LeadingZeros leading_zeros;
        std::optional<std::uint64_t> expected; // nullopt: refused
    };
    Row const rows[] = {
        { "0", LeadingZeros::Refused, 0 }, { "42", LeadingZeros::Refused, 42 },
        { "18446744073709551615", LeadingZeros::Refused, UINT64_MAX },
        { "18446744073709551616", LeadingZeros::Refused, std::nullopt }, // one above the maximum
        { "007", LeadingZeros::Refused, std::nullopt }, { "007", LeadingZeros::Allowed, 7 },
        { "000000000000000000000000000080", LeadingZeros::Allowed, 80 }, // zeros do not count towards the range
        { "", LeadingZeros::Allowed, std::nullopt }, { "+1", LeadingZeros::Allowed, std::nullopt },
        { "-1", LeadingZeros::Allowed, std::nullopt }, { " 1", LeadingZeros::Allowed, std::nullopt },
        { "1 ", LeadingZeros::Allowed, std::nullopt }, { "1e3", LeadingZeros::Allowed, std::nullopt },
        { "\xd9\xa3", LeadingZeros::Allowed, std::nullopt }, // ARABIC-INDIC DIGIT THREE is no ASCII digit
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << "text=\"" << row.text << '"');
        EXPECT_EQ(parse_decimal(row.text, row.leading_zeros), row.expected);
    }
}

TEST(AsciiIequals, FoldsOnlyAsciiLetters)
{
    struct Row {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    Row const rows[] = {
        { "Content-Length", "content-length", true }, { "%2E", "%2e", true }, { "", "", true },
        { "abc", "abcd", false }, { "[", "{", false }, // 0x5B and 0x7B differ by the case bit but are not letters
        { "@", "`", false }, { "\xc3\x84", "\xc3\xa4", false }, // "Ä" and "ä": only ASCII is folded
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << '"' << row.a << "\" vs \"" << row.b << '"');
        EXPECT_EQ(ascii_iequals(row.a, row.b), row.equal);
        EXPECT_EQ(ascii_iequals(row.b, row.a), row.equal);
    }
    EXPECT_EQ(ascii_lowercased("HeLLo-World_[Z]\xc3\x84"), "hello-world_[z]\xc3\x84");
}

TEST(HexDigitValue, GivesTheValueOfEitherCaseAndMinusOneOtherwise)
{
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(hex_digit_value(kLowerHexDigits[i]), i);
        EXPECT_EQ(hex_digit_value(kUpperHexDigits[i]), i);
    }
    for (char c : std::string_view("gG/:@`xX \0", 10))
        EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
}

TEST(IsTokenChar, AcceptsTheHttpTokenSetOnly)
{
    std::string_view const token = "!#$%&'*+-.^_`|~09AZaz";
    for (char c : token)
        EXPECT_TRUE(is_token_char(c)) << c;
    std::string_view const separators = "\"(),/:;<=>?@[\\]{} \t\x7f\x80";
    for (char c : separators)
        EXPECT_FALSE(is_token_char(c)) << static_cast<int>(c);
}
