/*
 * Tests the UTF-8 helpers. decode_utf8 reads one code point from the front and decode_last_utf8
 * reads one from the back; on bad input each gives U+FFFD and the length of the ill-formed part.
 * append_utf8 encodes scalar values and replaces anything else. to_valid_utf8 replaces each
 * ill-formed subpart once. is_white_space and trim_white_space follow the Unicode White_Space
 * property.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace tolvaren::util;

namespace {

// Gives the bytes that append_utf8 adds for c to an empty string, so each expectation compares
// whole encodings.
std::string utf8(char32_t c)
{
    std::string out;
    append_utf8(out, c);
    return out;
}

} // namespace

TEST(DecodeUtf8, GivesTheCodePointOrReplacesTheMaximalSubpart)
{
    struct Row {
        std::string_view bytes;
        char32_t code_point;
        std::size_t length;
        bool valid;
    };
    // The length is the number of bytes consumed, so a caller can step past bad input. "\xE4\xB8A"
    // gives 2, stopping before the A that cannot continue the sequence, while "\xC0\x80" gives 1
    // because C0 can begin no sequence.
    Row const rows[] = {
        { "A", U'A', 1, true },
        { "\xC3\xA9x", U'\u00E9', 2, true },
        { "\xE4\xB8\xAD", U'\u4E2D', 3, true },
        { "\xF0\x9F\x98\x80", U'\U0001F600', 4, true },
        { "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true },
        { "", kReplacementCharacter, 0, false },
        { "\x80", kReplacementCharacter, 1, false }, // stray continuation byte
        { "\xC0\x80", kReplacementCharacter, 1, false }, // overlong: C0 never leads
        { "\xE0\x80\x80", kReplacementCharacter, 1, false }, // overlong: E0 needs A0..BF next
        { "\xED\xA0\x80", kReplacementCharacter, 1, false }, // a surrogate
        { "\xF4\x90\x80\x80", kReplacementCharacter, 1, false }, // above U+10FFFF
        { "\xF5\x80", kReplacementCharacter, 1, false },
        { "\xE4\xB8", kReplacementCharacter, 2, false }, // cut short: both bytes are one subpart
        { "\xE4\xB8"
          "A",
            kReplacementCharacter, 2, false },
        { "\xF0\x9F\x98", kReplacementCharacter, 3, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.bytes));
        auto decoded = decode_utf8(row.bytes);
        EXPECT_EQ(decoded.code_point, row.code_point);
        EXPECT_EQ(decoded.length, row.length);
        EXPECT_EQ(decoded.valid, row.valid);
    }
}

TEST(DecodeUtf8, LastCodePointIsFoundFromTheEnd)
{
    EXPECT_EQ(decode_last_utf8("a\xE4\xB8\xAD").code_point, U'\u4E2D');
    EXPECT_EQ(decode_last_utf8("a\xE4\xB8\xAD").length, 3u);
    EXPECT_EQ(decode_last_utf8("\xF0\x9F\x98\x80").length, 4u);
    // Read from the end, the cut sequence is counted as one byte, whereas read from the front E4
    // B8 is one subpart of length 2.
    auto cut = decode_last_utf8("a\xE4\xB8"); // no complete code point at the end
    EXPECT_FALSE(cut.valid);
    EXPECT_EQ(cut.length, 1u);
    // A run of continuation bytes with no lead byte in front is refused, however long it is.
    EXPECT_FALSE(decode_last_utf8("\x80\x80\x80\x80\x80").valid);
}

TEST(AppendUtf8, EncodesScalarValuesAndReplacesTheRest)
{
    EXPECT_EQ(utf8(U'A'), "A");
    EXPECT_EQ(utf8(U'\u00E9'), "\xC3\xA9");
    EXPECT_EQ(utf8(U'\u3000'), "\xE3\x80\x80");
    EXPECT_EQ(utf8(U'\U0010FFFF'), "\xF4\x8F\xBF\xBF");
    // 0xD800 is a surrogate and 0x110000 lies above the Unicode range; both become EF BF BD, the
    // encoding of U+FFFD.
    EXPECT_EQ(utf8(0xD800), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8(0x110000), "\xEF\xBF\xBD");
}

TEST(ToValidUtf8, ReplacesEachIllFormedSubpartOnce)
{
    EXPECT_EQ(to_valid_utf8("abc \xE4\xB8\xAD"), "abc \xE4\xB8\xAD");
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b"),
        "a\xEF\xBF\xBD"
        "b");
    EXPECT_EQ(to_valid_utf8("\xE4\xB8"), "\xEF\xBF\xBD");
    // The cut E4 B8 becomes one U+FFFD and the complete E4 B8 AD after it is kept, because a new
    // lead byte ends the bad subpart.
    EXPECT_EQ(to_valid_utf8("\xE4\xB8\xE4\xB8\xAD"), "\xEF\xBF\xBD\xE4\xB8\xAD");
    // C0 80 yields two replacements because each byte is its own subpart, unlike the cut E4 B8
    // above, which yields one.
    EXPECT_EQ(to_valid_utf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(IsWhiteSpace, IsExactlyTheUnicodeWhiteSpaceProperty)
{
    char32_t const white[] = { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
        0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000 };
    for (char32_t c : white)
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    std::size_t count = 0;
    // Counting hits across every code point up to 0x10FFFF proves that the 25 listed are the only
    // ones reported as white space.
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        count += is_white_space(c) ? 1 : 0;
    EXPECT_EQ(count, std::size(white));
    // Look-alikes that are not White_Space.
    for (char32_t c : { 0x1C, 0x1D, 0x1E, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001 })
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(TrimWhiteSpace, RemovesWhiteSpaceOfEveryKindAtBothEndsOnly)
{
    struct Row {
        std::string_view text;
        std::string_view trimmed;
    };
    Row const rows[] = {
        { "", "" },
        { " \t\r\n", "" },
        { "  a b  ", "a b" },
        { "\r\nx\r", "x" },
        { "\xE3\x80\x80\xC2\xA0x\xE2\x80\xA9\xC2\x85", "x" }, // U+3000, U+00A0 ... U+2029, U+0085
        { "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B" }, // U+200B is not white space
        { "\xEF\xBB\xBFx", "\xEF\xBB\xBFx" }, // nor is the BOM
        { "\xE4\xB8\xAD\xE3\x80\x80", "\xE4\xB8\xAD" },
        { " \xFF ", "\xFF" }, // an ill-formed byte is kept and stops the trim
        { " \xE3\x80", "\xE3\x80" }, // a cut-off U+3000 is not white space
        { "a\xE3\x80\x80"
          "b",
            "a\xE3\x80\x80"
            "b" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        // trim_white_space returns a view with only the leading and trailing white space removed;
        // inner white space, as in the U+3000 between "a" and "b", is left in place.
        EXPECT_EQ(trim_white_space(row.text), row.trimmed);
    }
}
