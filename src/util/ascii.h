// ASCII helpers shared by the readers of wire forms: letter and digit classes, case folding and
// case-insensitive comparison of ASCII only (bytes above 0x7F are compared as they are), hex digits,
// and the one strict reader of unsigned decimal numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::util {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character of an HTTP token (RFC 9110): a header name, a method.
constexpr bool is_token_char(char c)
{
    if (is_ascii_alpha(c) || is_ascii_digit(c))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One or more token characters: an HTTP field name or method.
bool is_http_token(std::string_view text);

// An HTTP field value: no byte below 0x20 but the tab, and no 0x7F; empty is allowed.
bool is_http_field_value(std::string_view text);

// "A" to "Z" become "a" to "z"; every other byte stays.
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of one hex digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string ascii_lowercased(std::string_view text);

// Equal when the lengths match and each byte pair is equal after ascii_lower.
bool ascii_iequals(std::string_view a, std::string_view b);

enum class LeadingZeros {
    Allowed, // "007" is 7
    Refused, // "0" alone is 0, "007" is no number
};

// Decimal digits only: no sign, no space, at least one digit, and a value that fits in 64 bits.
// Anything else gives nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view text, LeadingZeros leading_zeros);

} // namespace tolvaren::util
