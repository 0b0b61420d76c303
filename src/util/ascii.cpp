/*
 * Validators, case folding and a strict decimal reader that the wire-format parsers build on.
 */
#include "util/ascii.h"

#include <algorithm>
#include <charconv>

namespace tolvaren::util {

bool is_http_token(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_http_field_value(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        // Tab is the only control byte let through; 0x7F is refused, and bytes above it pass
        // unchanged.
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

std::string ascii_lowercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, LeadingZeros leading_zeros)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit))
        return std::nullopt;
    // The length test lets "0" alone through while refusing "007".
    if (leading_zeros == LeadingZeros::Refused && text.size() > 1 && text[0] == '0')
        return std::nullopt;
    std::uint64_t value = 0;
    // Since only digits reach this point, from_chars can fail here only by overflow:
    // "18446744073709551616" gives result_out_of_range and so nullopt.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace tolvaren::util
