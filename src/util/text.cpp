/*
 * Decodes, encodes, validates, repairs and trims UTF-8. decode_last_utf8, is_valid_utf8,
 * to_valid_utf8 and trim_white_space all step through text with decode_utf8, which checks each
 * sequence against what lead_info gives for its lead byte. An ill-formed sequence always consumes
 * at least one byte, so every loop over a text advances. Valid bytes are copied through as they
 * stand, while append_utf8 writes new code points.
 */
#include "util/text.h"

#include <cstdint>
#include <cstring>

namespace tolvaren::util {

namespace {

// The second byte's allowed range depends on the lead byte (Unicode Table 3-7); later bytes are 80..BF.
struct LeadInfo {
    std::uint8_t length;
    std::uint8_t second_low;
    std::uint8_t second_high;
};

// Length 0 marks bytes that never start a sequence: continuations 80..BF, the overlong leads C0
// and C1, and F5..FF. The narrower second-byte ranges for E0 and F0 shut out overlong three- and
// four-byte forms.
constexpr LeadInfo lead_info(std::uint8_t lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return { 2, 0x80, 0xBF };
    if (lead == 0xE0)
        return { 3, 0xA0, 0xBF };
    if (lead == 0xED)
        return { 3, 0x80, 0x9F }; // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF)
        return { 3, 0x80, 0xBF };
    if (lead == 0xF0)
        return { 4, 0x90, 0xBF };
    if (lead >= 0xF1 && lead <= 0xF3)
        return { 4, 0x80, 0xBF };
    if (lead == 0xF4)
        return { 4, 0x80, 0x8F }; // nothing above U+10FFFF
    return { 0, 0, 0 };
}

} // namespace

DecodedCodePoint decode_utf8(std::string_view text)
{
    if (text.empty())
        return { kReplacementCharacter, 0, false };
    auto const lead = static_cast<std::uint8_t>(text[0]);
    if (lead < 0x80)
        return { lead, 1, true };
    auto const info = lead_info(lead);
    if (info.length == 0)
        return { kReplacementCharacter, 1, false };
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    char32_t value = lead & (0xFF >> (info.length + 1));
    for (std::size_t i = 1; i < info.length; ++i) {
        // A truncated sequence reports the i bytes read so far as one ill-formed unit, so E2 82 at
        // the end of the text gives length 2.
        if (i >= text.size())
            return { kReplacementCharacter, i, false };
        auto const byte = static_cast<std::uint8_t>(text[i]);
        auto const low = i == 1 ? info.second_low : std::uint8_t { 0x80 };
        auto const high = i == 1 ? info.second_high : std::uint8_t { 0xBF };
        if (byte < low || byte > high)
            return { kReplacementCharacter, i, false };
        value = (value << 6) | (byte & 0x3F);
    }
    return { value, info.length, true };
}

DecodedCodePoint decode_last_utf8(std::string_view text)
{
    if (text.empty())
        return { kReplacementCharacter, 0, false };
    // A code point is at most four bytes: find its lead byte, then check that it decodes to the very end.
    std::size_t start = text.size() - 1;
    // At most three continuation bytes are stepped over, so the candidate never spans more than
    // four bytes; for C3 A9 the walk stops at C3.
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
        --start;
    auto decoded = decode_utf8(text.substr(start));
    if (decoded.valid && start + decoded.length == text.size())
        return decoded;
    return { kReplacementCharacter, 1, false };
}

void append_utf8(std::string& out, char32_t c)
{
    // Values that UTF-8 cannot carry become U+FFFD first, so the branches below only see encodable
    // code points; U+00E9 is written as C3 A9.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = kReplacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<std::uint8_t>(text[i]) < 0x80) {
            // Most text is ASCII: it is skipped eight bytes at a time.
            while (text.size() - i >= 8) {
                std::uint64_t word;
                // memcpy reads eight bytes without any alignment need. The mask holds each byte's
                // high bit, so one non-ASCII byte ends the fast loop and the byte loop below stops
                // at it.
                std::memcpy(&word, text.data() + i, sizeof word);
                if (word & 0x8080808080808080ull)
                    break;
                i += 8;
            }
            while (i < text.size() && static_cast<std::uint8_t>(text[i]) < 0x80)
                ++i;
            continue;
        }
        auto const decoded = decode_utf8(text.substr(i));
        if (!decoded.valid)
            return false;
        i += decoded.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto const byte = static_cast<std::uint8_t>(bytes[i]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        auto decoded = decode_utf8(bytes.substr(i));
        // A valid sequence is copied as its original bytes. An ill-formed one emits a single
        // U+FFFD for its whole maximal subpart, and i still moves on by at least one byte.
        if (decoded.valid)
            out.append(bytes.substr(i, decoded.length));
        else
            append_utf8(out, kReplacementCharacter);
        i += decoded.length;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        auto decoded = decode_utf8(text);
        if (!decoded.valid || !is_white_space(decoded.code_point))
            break;
        text.remove_prefix(decoded.length);
    }
    while (!text.empty()) {
        auto decoded = decode_last_utf8(text);
        if (!decoded.valid || !is_white_space(decoded.code_point))
            break;
        text.remove_suffix(decoded.length);
    }
    return text;
}

} // namespace tolvaren::util
