// UTF-8 text helpers shared by the whole program: code point decoding, the Unicode White_Space
// property and the one trim that every part of the program uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvaren::util {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

struct DecodedCodePoint {
    char32_t code_point { kReplacementCharacter };
    std::size_t length { 0 }; // bytes consumed; 0 only for empty text
    bool valid { false }; // false: an ill-formed sequence, reported as U+FFFD
};

// Decodes the code point at the start of `text`. An ill-formed sequence yields U+FFFD and consumes
// its maximal subpart (at least one byte), as the Unicode standard and the WHATWG decoder do, so
// that a loop over a text always advances. Empty text yields length 0.
DecodedCodePoint decode_utf8(std::string_view text);

// Decodes the code point that ends at the end of `text`; an ill-formed tail counts as one byte of U+FFFD.
DecodedCodePoint decode_last_utf8(std::string_view text);

// Appends the UTF-8 form of `code_point`; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// True when every sequence is well-formed (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Replaces every ill-formed sequence (maximal subpart) with U+FFFD; valid text is returned unchanged.
std::string to_valid_utf8(std::string_view bytes);

// The Unicode White_Space property: tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool is_white_space(char32_t c)
{
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Removes every White_Space character at both ends. Ill-formed bytes are not white space and stop the trim.
std::string_view trim_white_space(std::string_view text);

} // namespace tolvaren::util
