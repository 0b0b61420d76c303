// Hex and base64 as the service's wire forms use them. Decoding is strict: a text that another
// encoder could have written differently is refused, so one byte string has exactly one text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::util {

// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::span<std::uint8_t const> bytes);
std::string hex_encode(std::string_view bytes);
// Accepts both letter cases; an odd length or any other character gives nullopt.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// RFC 4648 standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/"), always padded with "=".
std::string base64_encode(std::span<std::uint8_t const> bytes);
std::string base64_encode(std::string_view bytes);
// Canonical form only: a length that is not a multiple of 4, a missing or superfluous "=", a "="
// anywhere but at the end, non-zero unused trailing bits, and any character outside the alphabet
// (white space and the URL-safe "-" and "_" included) give nullopt. The empty text is zero bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace tolvaren::util
