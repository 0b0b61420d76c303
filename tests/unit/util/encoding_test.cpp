#include "util/encoding.h"

#include <gtest/gtest.h>

namespace tolvaren::util {
namespace {

std::string text_of(std::vector<std::uint8_t> const& bytes)
{
    return { bytes.begin(), bytes.end() };
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase)
{
    EXPECT_EQ(hex_encode(std::string_view("\x00\x7f\xab\xff", 4)), "007fabff");
    EXPECT_EQ(hex_encode(std::string_view()), "");
    struct Row {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    Row const rows[] = {
        { "", std::string() }, { "007fabff", std::string("\x00\x7f\xab\xff", 4) },
        { "ABCDEF", std::string("\xab\xcd\xef") }, { "abc", std::nullopt }, // odd length
        { "0g", std::nullopt }, // not a digit
        { " 00", std::nullopt }, // no white space
        { "0x00", std::nullopt }, // no prefix
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto decoded = hex_decode(row.text);
        ASSERT_EQ(decoded.has_value(), row.bytes.has_value());
        if (decoded) {
            EXPECT_EQ(text_of(*decoded), *row.bytes);
        }
    }
}

TEST(Base64, EncodesTheRfcVectorsWithPadding)
{
    // RFC 4648 section 10.
    std::pair<std::string_view, std::string_view> const rows[] = { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" },
        { "foo", "Zm9v" }, { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" } };
    for (auto const& [plain, encoded] : rows) {
        EXPECT_EQ(base64_encode(plain), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(text_of(*decoded), plain);
    }
    EXPECT_EQ(base64_encode(std::string(32, '\0')).size(), 44u);
    EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
}

TEST(Base64, DecodesOnlyTheCanonicalForm)
{
    std::string_view const refused[] = {
        "Zg", // missing padding
        "Zg=", // padding short by one
        "Zg===", // superfluous padding
        "Zm9v====", // a whole group of padding
        "Zh==", // unused trailing bits not zero
        "Zm9=", // unused trailing bits not zero (two-byte group)
        "Zm=v", // "=" inside the text
        "=Zm9", // "=" at the start
        "Zm9v\n", // line feed
        " Zm9v", // leading space
        "Zm 9v", // inner space
        "Zm9v\r\n", // CR LF
        "-_8=", // URL-safe alphabet
        "Zm9", // length not a multiple of four
        "A===", // one character of data cannot make a byte
        "Zg==Zg==", // padding in the middle
        "Zm9v\xc3\xa4", // non-ASCII
    };
    for (auto text : refused)
        EXPECT_FALSE(base64_decode(text)) << '"' << text << '"';

    auto decoded = base64_decode("+/8=");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(text_of(*decoded), std::string("\xfb\xff"));
}

TEST(Base64, RoundTripsEveryLengthAndByte)
{
    std::vector<std::uint8_t> bytes;
    for (int length = 0; length < 70; ++length) {
        auto encoded = base64_encode(bytes);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, bytes);
        bytes.push_back(static_cast<std::uint8_t>(length * 37 + 255));
    }
}

} // namespace
} // namespace tolvaren::util
